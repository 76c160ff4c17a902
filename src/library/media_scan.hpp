#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::library {

// One media file of a listing. Kept small and free of its own allocations: a listing can hold
// tens of thousands of them, so the names live together in MediaScan::names.
struct MediaItem {
    std::size_t name_offset;    // where the name starts in MediaScan::names
    std::int64_t size;          // bytes
    double modified;            // seconds since the epoch, with the fraction
    std::uint32_t name_length;  // code points, the first sort key
    std::uint16_t name_size;    // bytes; a directory entry's name is shorter than 64 KiB
    std::uint8_t format;        // its index in SUPPORTED_FORMATS
};

struct MediaScan {
    std::string prefix;  // what goes before every name to make its path: the directory and "/"
    std::string names;   // the items' names, one after another
    std::vector<MediaItem> items;  // shortest name first, as media_name_less orders them

    std::string_view name_of(const MediaItem& item) const {
        return std::string_view(names).substr(item.name_offset, item.name_size);
    }
};

// The supported regular files of `directory` (links count as what they point to, a link that
// leads nowhere is left out), sorted. A file whose path isn't valid UTF-8 can't be carried in a
// JSON reply; it is left out with a warning rather than spoiling the listing of its neighbours.
// Throws std::filesystem::filesystem_error when the directory can't be read or one of its files
// can't be examined (it vanished after the directory was read, say).
MediaScan scan_media(const std::filesystem::path& directory);
// The same for a directory held by a descriptor (O_PATH will do); `directory` is its path, used
// for the items' paths and in messages.
MediaScan scan_media(int held, const std::filesystem::path& directory);

}  // namespace tarvelin::library
