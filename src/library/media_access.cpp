#include "library/media_access.hpp"

#include "common/descriptor_link.hpp"
#include "common/log.hpp"
#include "common/openat2.hpp"
#include "common/text.hpp"
#include "http/http_error.hpp"
#include "http/percent.hpp"
#include "library/formats.hpp"
#include "library/paths.hpp"
#include "protection/rules.hpp"

#include <boost/json/object.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace tarvelin::library {
namespace {

namespace fs = std::filesystem;

// A file time in nanoseconds since the epoch. Times past the year 2262 (or before 1677) don't
// fit and saturate; no real file carries them, but anyone can set them.
std::int64_t nanoseconds(const timespec& time) {
    std::int64_t result = 0;
    if (__builtin_mul_overflow(std::int64_t(time.tv_sec), std::int64_t(1'000'000'000), &result) ||
        __builtin_add_overflow(result, std::int64_t(time.tv_nsec), &result)) {
        return time.tv_sec < 0 ? std::numeric_limits<std::int64_t>::min()
                               : std::numeric_limits<std::int64_t>::max();
    }
    return result;
}

[[noreturn]] void not_found(const fs::path& full) {
    logger().warn("Media file not found: {}", log_cut(full));
    throw MediaLookupError(404, "Media file not found");
}

}  // namespace

http::Reply MediaLookupError::reply() const {
    boost::json::object body;
    body["error"] = what();
    return http::Reply::json(body, status_);
}

std::vector<protection::KeyPlace> key_places(const MediaRoot& root, const HeldRoot* held,
                                             const std::vector<std::string>& keys) {
    std::vector<protection::KeyPlace> places;
    places.reserve(keys.size());
    for (const auto& key : keys) {
        std::optional<DirIdentity> identity;
        if (held != nullptr) identity = directory_identity_beneath(*held, root.path(), key);
        places.push_back({key, identity});
    }
    return places;
}

std::optional<std::string> governing_key(const MediaRoot& root, const HeldRoot* held,
                                         const protection::StoreSnapshot& passwords, int directory,
                                         std::string_view relative, bool skip_first) {
    const std::vector<std::string>& keys = passwords.keys();
    if (keys.empty()) return std::nullopt;
    std::vector<DirIdentity> ancestry;
    if (held != nullptr && directory >= 0) {
        ancestry = ancestry_below_root(directory, *held);
        if (skip_first && !ancestry.empty()) ancestry.erase(ancestry.begin());
    }
    return protection::top_key_by_identity(key_places(root, held, keys), ancestry, relative);
}

OpenedMedia open_media_file(const MediaRoot& root, const protection::PasswordStore& store,
                            const http::Request& request, std::string_view media_path) {
    const std::string decoded = http::percent_decode(media_path);
    ResolvedPath place = resolve_beneath(root, decoded);
    const fs::path& full = place.resolved;

    // The directory that holds the file: its relative path, or its full path when the file is
    // the root itself. Its identity is the held directory's, or that directory's parent when the
    // place is itself a directory.
    const std::string directory_text = path_relative_to(full.parent_path(), root.path());
    const bool place_is_directory = place.is_directory();
    const auto passwords = store.snapshot();
    const auto top = governing_key(root, place.root.get(), *passwords,
                                   place.directory ? place.directory.get() : -1, directory_text,
                                   place_is_directory);
    if (top && !protection::verify_access(*passwords, request, directory_text, top)) {
        throw http::HttpError(403, "需要密码访问");
    }

    if (place.rest.size() != 1 || !place.directory) not_found(full);
    // The entry the walk found and held, not looked up again by its name; when the walk could
    // not open it, asking again tells why.
    UniqueFd pinned;
    struct stat status {};
    if (place.leaf) {
        pinned = std::move(place.leaf->fd);
        status = place.leaf->status;
    } else {
        pinned = UniqueFd(::openat(place.directory.get(), place.rest.front().c_str(),
                                   O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!pinned) {
            const int error = errno;
            if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP) {
                not_found(full);
            }
            throw std::system_error(error, std::generic_category(),
                                    "Cannot examine " + full.string());
        }
        if (::fstat(pinned.get(), &status) != 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "Cannot examine " + full.string());
        }
    }
    if (!S_ISREG(status.st_mode)) not_found(full);

    std::string extension = extension_of(full.string());
    if (!is_supported(extension)) {
        throw MediaLookupError(400, "Unsupported format: " + extension);
    }

    // Opened for reading through the pinned descriptor's own link: the very inode examined,
    // whatever was renamed or linked into its name since.
    const DescriptorLink link = descriptor_link(pinned.get());
    OpenedMedia opened;
    opened.fd = UniqueFd(::open(link.path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!opened.fd) opened.open_error = errno;
    opened.device = status.st_dev;
    opened.inode = status.st_ino;
    opened.size = static_cast<std::uint64_t>(status.st_size);
    opened.mtime_ns = nanoseconds(status.st_mtim);
    opened.full = full;
    opened.relative = path_relative_to(full, root.path());
    opened.extension = std::move(extension);
    opened.in_protected_folder = top.has_value();
    opened.directory = std::move(place.directory);
    return opened;
}

std::optional<CachedMediaLookup> find_media_file_if_cached(const MediaRoot& root,
                                                           const protection::PasswordStore& store,
                                                           std::string_view media_path) {
    // Escapes would be decoded again on the usual road; a path without them reads the same.
    if (media_path.empty() ||
        media_path.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos) {
        return std::nullopt;
    }
    const auto slash = media_path.rfind('/');
    const std::string_view leaf =
        slash == std::string_view::npos ? media_path : media_path.substr(slash + 1);
    for (const std::string_view name : path_names(media_path)) {
        if (name == "." || name == "..") return std::nullopt;
    }
    if (leaf.empty() || media_path.front() == '/' ||
        media_path.find("//") != std::string_view::npos) {
        return std::nullopt;
    }
    std::string extension = extension_of(leaf);
    if (!is_supported(extension)) return std::nullopt;
    const auto passwords = store.snapshot_if_still_held();
    if (!passwords || !passwords->keys().empty()) return std::nullopt;
    const auto held = root.held_if_checked_lately();
    if (!held) return std::nullopt;

    // No link anywhere on the way, the file's own name included.
    constexpr std::uint64_t rules =
        RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_CACHED;
    const UniqueFd file(openat2_fd(held->fd.get(), std::string(media_path).c_str(),
                                   O_PATH | O_NOFOLLOW | O_CLOEXEC, rules));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return CachedMediaLookup{status.st_dev, status.st_ino,
                             static_cast<std::uint64_t>(status.st_size),
                             nanoseconds(status.st_mtim), std::move(extension)};
}

UniqueFd create_held_directory(const HeldDirectory& held) {
    const std::string target = held.place.resolved.string();
    auto fail = [&target](int error) {
        throw std::system_error(error, std::generic_category(), target);
    };
    if (!held.place.directory) fail(ENOENT);
    UniqueFd current(::openat(held.place.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) fail(errno);
    for (const auto& name : held.place.rest) {
        if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) fail(errno);
        UniqueFd next(
            ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) fail(errno == ELOOP ? ENOTDIR : errno);
        current = std::move(next);
    }
    return current;
}

std::size_t depth_below_root(std::string_view relative) {
    std::size_t depth = 0;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view part = relative.substr(start, end - start);
        if (!part.empty() && part != ".") ++depth;
        start = end + 1;
    }
    return depth;
}

std::string too_deep_message(std::size_t max_depth) {
    return "目录层级过深（最多 " + std::to_string(max_depth) + " 层）";
}

HeldDirectory resolve_directory(const MediaRoot& root, const protection::PasswordStore& store,
                                std::string_view target, bool quiet) {
    const std::string_view trimmed = trim_unicode(target);
    HeldDirectory held;
    held.place = resolve_beneath(root, trimmed, quiet);
    held.relative =
        trimmed.empty() ? std::string() : path_relative_to(held.place.resolved, root.path());
    // The root is never protected: the file isn't read for it, so a damaged one can't keep the
    // root from listing.
    if (held.relative.empty()) {
        held.passwords = std::make_shared<const protection::StoreSnapshot>();
    } else {
        held.passwords = store.snapshot();
        held.top_protected =
            governing_key(root, held.place.root.get(), *held.passwords,
                          held.place.directory ? held.place.directory.get() : -1, held.relative);
    }
    return held;
}

}  // namespace tarvelin::library
