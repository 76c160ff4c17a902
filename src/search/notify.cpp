#include "search/notify.hpp"

#include "common/log.hpp"
#include "search/index.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarvelin::search {
namespace {

// Several services run in one test process, each with its own root: the registry maps roots to
// indexes rather than holding one global index. Each note holds the registry's lock while it
// runs, so an index can't be unregistered (and destroyed) under it.
std::mutex registry_mutex;
std::vector<std::pair<std::string, Index*>> registry;

// The path below the root, or none when `path` doesn't lie under it.
std::optional<std::string> relative_to(const std::string& root, const std::string& path) {
    if (path == root) return std::string();
    if (path.size() <= root.size() || !path.starts_with(root) || path[root.size()] != '/') {
        return std::nullopt;
    }
    return path.substr(root.size() + 1);
}

template <class Note>
void notify(const std::filesystem::path& video_root, const std::filesystem::path& path, Note note) {
    try {
        const std::string root = video_root.lexically_normal().string();
        const std::string target = path.lexically_normal().string();
        std::lock_guard lock(registry_mutex);
        for (auto& [indexed_root, index] : registry) {
            if (indexed_root != root) continue;
            if (auto relative = relative_to(root, target)) note(*index, *relative);
        }
    } catch (const std::exception& error) {
        // The index is a convenience: a failure here must not fail the change itself, and
        // inotify will bring the index up to date anyway.
        logger().warn("搜索索引未能更新: {}", log_cut(error.what()));
    }
}

}  // namespace

void note_added(const std::filesystem::path& video_root, const std::filesystem::path& path) {
    notify(video_root, path,
           [](Index& index, const std::string& relative) { index.note_added(relative); });
}

void note_removed(const std::filesystem::path& video_root, const std::filesystem::path& path) {
    notify(video_root, path,
           [](Index& index, const std::string& relative) { index.note_removed(relative); });
}

void register_index(const std::filesystem::path& video_root, Index* index) {
    std::lock_guard lock(registry_mutex);
    registry.emplace_back(video_root.lexically_normal().string(), index);
}

void unregister_index(Index* index) {
    std::lock_guard lock(registry_mutex);
    std::erase_if(registry, [index](const auto& entry) { return entry.second == index; });
}

}  // namespace tarvelin::search
