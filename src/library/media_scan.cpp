#include "library/media_scan.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "library/directory_reader.hpp"
#include "library/formats.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace tarvelin::library {
namespace {

// status_following_links for a name in an open directory: the kernel resolves one name instead
// of the whole path for each of thousands of files. The same rules: a link that leads nowhere is
// none, anything else that can't be examined throws with the file's full path.
std::optional<struct stat> status_at(int directory, const char* name, const std::string& prefix) {
    struct stat status;
    if (::fstatat(directory, name, &status, 0) == 0) return status;
    int error = errno;
    if (error == ENOENT || error == ELOOP || error == ENOTDIR) {
        struct stat link;
        if (::fstatat(directory, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
            return std::nullopt;
        }
    }
    fail_on_path("cannot examine", prefix + name, error);
}

// The index of a supported extension in SUPPORTED_FORMATS, or none.
std::optional<std::uint8_t> format_index(std::string_view extension) {
    for (std::size_t i = 0; i < SUPPORTED_FORMATS.size(); ++i) {
        if (SUPPORTED_FORMATS[i].extension == extension) return static_cast<std::uint8_t>(i);
    }
    return std::nullopt;
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint64_t big_endian_at(const char* bytes) {
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return __builtin_bswap64(value);
}

// a < b by unsigned bytes, as string_view compares them, eight bytes to a step: the sort
// compares names many thousands of times, and most are short enough that a call to memcmp
// costs more than the comparison itself.
bool bytes_less(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t i = 0;
    for (; i + 8 <= common; i += 8) {
        std::uint64_t x = big_endian_at(a.data() + i), y = big_endian_at(b.data() + i);
        if (x != y) return x < y;
    }
    for (; i < common; ++i) {
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
}

double seconds_since_epoch(const struct timespec& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// Adds the entry `name` of the open `directory` when it is a supported file.
void consider(MediaScan& scan, int directory, bool prefix_is_utf8, const char* name,
              unsigned char type) {
    if (type != DT_REG && type != DT_LNK && type != DT_UNKNOWN) return;
    const std::string_view text = name;
    auto format = format_index(extension_of(text));
    if (!format) return;
    auto status = status_at(directory, name, scan.prefix);
    if (!status || !S_ISREG(status->st_mode)) return;
    const bool ascii = is_ascii(text);
    if (!prefix_is_utf8 || !(ascii || is_valid_utf8(text))) {
        logger().warn("Skipping media file whose name is not valid UTF-8: {}",
                      log_cut(printable_name(scan.prefix + name)));
        return;
    }
    scan.items.push_back({scan.names.size(), static_cast<std::int64_t>(status->st_size),
                          seconds_since_epoch(status->st_mtim),
                          static_cast<std::uint32_t>(ascii ? text.size() : utf8_length(text)),
                          static_cast<std::uint16_t>(text.size()), *format});
    scan.names += text;
}

}  // namespace

MediaScan scan_media(const std::filesystem::path& directory) {
    const std::string path = directory.string();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) fail_on_path("cannot open directory", path, errno);
    return scan_media(fd.get(), directory);
}

MediaScan scan_media(int held, const std::filesystem::path& directory) {
    MediaScan scan;
    // The path an item's name is appended to, as std::filesystem's `directory / name` spells it.
    scan.prefix = (directory / "").string();
    const bool prefix_is_utf8 = is_valid_utf8(scan.prefix);

    const std::string path = directory.string();
    // Opened from the held descriptor (an O_PATH one can't be read): the directory resolved,
    // whatever its path names by now.
    UniqueFd fd(::openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) fail_on_path("cannot open directory", path, errno);
    // getdents64 straight into a buffer: the names are looked at once, and only the media
    // files' names are kept.
    visit_entries(fd.get(), path, [&](const char* name, unsigned char type) {
        consider(scan, fd.get(), prefix_is_utf8, name, type);
    });

    // media_name_less's order, with each name's length counted once instead of per comparison.
    const std::string_view names = scan.names;
    std::sort(scan.items.begin(), scan.items.end(),
              [names](const MediaItem& a, const MediaItem& b) {
                  if (a.name_length != b.name_length) return a.name_length < b.name_length;
                  return bytes_less(names.substr(a.name_offset, a.name_size),
                                    names.substr(b.name_offset, b.name_size));
              });
    return scan;
}

}  // namespace tarvelin::library
