/*
 * Keeps recently used pictures within a byte bound. The list holds the entries in order of use,
 * the map leads from a key to its place in the list, and bytes_ is the summed cost of what the
 * list holds; the three change together under one mutex. Readers get shared pointers, so a picture
 * dropped meanwhile stays valid for them.
 */
#include "media/picture_memory.hpp"

namespace tarvelin::media {

namespace {

std::size_t cost_of(const std::string& key, const Picture& picture) {
    // The entry's own bookkeeping counts too, so that a flood of tiny pictures stays bounded.
    return key.size() + picture.content_type.size() + picture.bytes.size() + picture.etag.size() +
           128;
}

}  // namespace

PictureMemory::Key PictureMemory::key_of(const FileIdentity& file, std::string_view variant) {
    Key key;
    key.reserve(4 * sizeof(std::uint64_t) + variant.size());
    for (const std::uint64_t number :
         {file.device, file.inode, file.size, static_cast<std::uint64_t>(file.mtime_ns)}) {
        // Four raw numbers of 8 bytes each, so the variant starts at byte 32 and needs no
        // separator: "thumb-320" makes a key of 41 bytes.
        key.append(reinterpret_cast<const char*>(&number), sizeof number);
    }
    key.append(variant);
    return key;
}

std::shared_ptr<const Picture> PictureMemory::find(const FileIdentity& file,
                                                   std::string_view variant) {
    const Key key = key_of(file, variant);
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return nullptr;
    // Relinks the node without moving it, so the iterator in the map stays valid.
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
}

void PictureMemory::keep(const FileIdentity& file, std::string_view variant, Picture picture) {
    Key key = key_of(file, variant);
    const std::size_t cost = cost_of(key, picture);
    if (cost > max_bytes_ / 8) return;
    auto shared = std::make_shared<const Picture>(std::move(picture));
    std::lock_guard lock(mutex_);
    if (const auto found = entries_.find(key); found != entries_.end()) {
        // The old entry's cost comes off first, or a replaced picture would be counted twice.
        bytes_ -= cost_of(found->first, *found->second->second);
        order_.erase(found->second);
        entries_.erase(found);
    }
    order_.emplace_front(key, std::move(shared));
    entries_.emplace(std::move(key), order_.begin());
    bytes_ += cost;
    while (bytes_ > max_bytes_ && !order_.empty()) {
        auto& [oldest_key, oldest] = order_.back();
        bytes_ -= cost_of(oldest_key, *oldest);
        // The key is a reference into the list's node, so the map entry goes before the node does.
        entries_.erase(oldest_key);
        order_.pop_back();
    }
}

std::size_t PictureMemory::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace tarvelin::media
