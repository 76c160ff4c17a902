#include "access/gate.hpp"

#include "common/descriptor_link.hpp"
#include "common/log.hpp"
#include "common/openat2.hpp"
#include "common/text.hpp"
#include "http/event_loop.hpp"
#include "http/http_error.hpp"
#include "http/percent.hpp"
#include "library/formats.hpp"
#include "library/media_access.hpp"
#include "library/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace tarvelin::access {
namespace {

namespace fs = std::filesystem;
using Target = http::Access::Target;

constexpr std::string_view SERVICE_PREFIX = ".tarvelin-";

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
    throw library::MediaLookupError(404, "Media file not found");
}

// The service's own folders are refused as targets wherever they appear in a resolved path, as a
// path outside the library is (the line written where the refusal is answered).
void refuse_service_folders(const fs::path& resolved, const fs::path& root) {
    const std::string relative = library::path_relative_to(resolved, root);
    for (const std::string_view name : library::path_names(relative)) {
        if (is_service_folder(name)) {
            throw library::PathRefusal(
                "无效路径（越权访问）", "Path security check failed: reserved: {}",
                fmt::format("Path security check failed: reserved for the service: {}",
                            log_cut(resolved)));
        }
    }
}

library::ResolvedPath resolve(const library::MediaRoot& root, std::string_view text, bool quiet) {
    library::ResolvedPath place = library::resolve_beneath(root, text, quiet);
    refuse_service_folders(place.resolved, root.path());
    return place;
}

// A named directory resolved, with the key that governs it (the text trimmed; empty names the
// root, which is never protected: the password file isn't read for it, so a damaged one can't
// keep the root from listing).
Place locate(const library::MediaRoot& root, const protection::PasswordStore& store,
             std::string_view text, bool quiet) {
    const std::string_view trimmed = trim_unicode(text);
    Place held;
    held.place = resolve(root, trimmed, quiet);
    held.relative = trimmed.empty() ? std::string()
                                    : library::path_relative_to(held.place.resolved, root.path());
    if (held.relative.empty()) {
        held.passwords = std::make_shared<const protection::StoreSnapshot>();
        return held;
    }
    const Keys keys(root, held.place.root, store.snapshot());
    held.passwords = keys.passwords_held();
    held.key =
        keys.governing(held.place.directory ? held.place.directory.get() : -1, held.relative);
    return held;
}

void off_the_loop() {
    if (http::on_event_loop()) {
        throw std::logic_error("the access phase blocks: run it on a pool, not the event loop");
    }
}

}  // namespace

bool is_service_folder(std::string_view name) {
    return name.size() >= SERVICE_PREFIX.size() &&
           iequals_ascii(name.substr(0, SERVICE_PREFIX.size()), SERVICE_PREFIX);
}

Gate::Gate(const library::MediaRoot& root, const protection::PasswordStore& store,
           const http::Access& declared, const http::Request& request)
    : root_(root), store_(store), declared_(declared), request_(request) {}

void Gate::ask(Target target) {
    if (declared_.target != target) {
        throw std::logic_error(
            "a handler asked the access phase for a target its route "
            "doesn't declare");
    }
    asked_ = true;
}

library::OpenedMedia Gate::media_file() {
    ask(Target::path);
    off_the_loop();
    const std::string decoded = http::percent_decode(request_.rest);
    library::ResolvedPath place = resolve(root_, decoded, false);
    const fs::path& full = place.resolved;

    // The directory that holds the file: its relative path, or its full path when the file is
    // the root itself. Its identity is the held directory's, or that directory's parent when the
    // place is itself a directory.
    const std::string directory_text = library::path_relative_to(full.parent_path(), root_.path());
    const Keys keys(root_, place.root, store_.snapshot());
    const auto key = keys.governing(place.directory ? place.directory.get() : -1, directory_text,
                                    place.is_directory());
    if (key && !keys.admits(key, request_, directory_text)) {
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

    std::string extension = library::extension_of(full.string());
    if (!library::is_supported(extension)) {
        throw library::MediaLookupError(400, "Unsupported format: " + extension);
    }

    // Opened for reading through the pinned descriptor's own link: the very inode examined,
    // whatever was renamed or linked into its name since.
    const DescriptorLink link = descriptor_link(pinned.get());
    library::OpenedMedia opened;
    opened.fd = UniqueFd(::open(link.path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!opened.fd) opened.open_error = errno;
    opened.device = status.st_dev;
    opened.inode = status.st_ino;
    opened.size = static_cast<std::uint64_t>(status.st_size);
    opened.mtime_ns = nanoseconds(status.st_mtim);
    opened.full = full;
    opened.relative = library::path_relative_to(full, root_.path());
    opened.extension = std::move(extension);
    opened.in_protected_folder = key.has_value();
    // The folder that was resolved and checked, opened for reading beneath its held descriptor:
    // what lies beside the file is found there, never by the folder's path.
    opened.directory.reset(
        ::openat(place.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return opened;
}

std::optional<library::OpenedMedia> Gate::media_file_if_cached() {
    ask(Target::path);
    const std::string_view media_path = request_.rest;
    // Escapes would be decoded again on the usual road; a path without them reads the same.
    if (media_path.empty() ||
        media_path.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos) {
        return std::nullopt;
    }
    const auto slash = media_path.rfind('/');
    const std::string_view leaf =
        slash == std::string_view::npos ? media_path : media_path.substr(slash + 1);
    for (const std::string_view name : library::path_names(media_path)) {
        if (name == "." || name == ".." || is_service_folder(name)) return std::nullopt;
    }
    if (leaf.empty() || media_path.front() == '/' ||
        media_path.find("//") != std::string_view::npos) {
        return std::nullopt;
    }
    std::string extension = library::extension_of(leaf);
    if (!library::is_supported(extension)) return std::nullopt;
    const auto passwords = store_.snapshot_if_still_held();
    if (!passwords || !passwords->keys().empty()) return std::nullopt;
    const auto held = root_.held_if_checked_lately();
    if (!held) return std::nullopt;

    // No link anywhere on the way, the file's own name included.
    constexpr std::uint64_t rules =
        RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_CACHED;
    UniqueFd file(openat2_fd(held->fd.get(), std::string(media_path).c_str(),
                             O_PATH | O_NOFOLLOW | O_CLOEXEC, rules));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    library::OpenedMedia opened;
    opened.fd = std::move(file);
    opened.device = status.st_dev;
    opened.inode = status.st_ino;
    opened.size = static_cast<std::uint64_t>(status.st_size);
    opened.mtime_ns = nanoseconds(status.st_mtim);
    opened.full = root_.path() / media_path;
    opened.relative = std::string(media_path);
    opened.extension = std::move(extension);
    return opened;
}

Place Gate::directory(Report report) {
    const Target target = declared_.target;
    if (target != Target::query && target != Target::form && target != Target::upload) {
        throw std::logic_error("a handler asked for a directory its route doesn't declare");
    }
    ask(target);
    const auto text = target == Target::query ? request_.query_param(declared_.field)
                                              : request_.form_field(declared_.field);
    return decide_directory(text.value_or(""), report);
}

bool Gate::declared_field_present() const {
    return (declared_.target == Target::query ? request_.query_param(declared_.field)
                                              : request_.form_field(declared_.field))
        .has_value();
}

Place Gate::directory_named(std::string_view text, Report report) {
    ask(Target::own);
    return decide_directory(text, report);
}

Place Gate::decide_directory(std::string_view text, Report report) {
    off_the_loop();
    const bool quiet = report == Report::quiet;
    Place held = locate(root_, store_, text, quiet);
    if (!held.key) return held;
    // A listing tells a locked folder in its reply and logs nothing; a route that reads or
    // writes logs the decision.
    const bool silent = quiet || declared_.need == http::Access::Need::list;
    const Keys keys(root_, held.place.root, held.passwords);
    held.allowed =
        silent ? keys.opens(held.key, request_) : keys.admits(held.key, request_, held.relative);
    if (held.allowed) return held;
    // Nothing beneath a refused place leaves the phase.
    held.place.directory.reset();
    held.place.leaf.reset();
    held.place.root.reset();
    if (report == Report::refuse) throw http::HttpError(403, "需要密码访问");
    return held;
}

Place recorded_directory(const library::MediaRoot& root, const protection::PasswordStore& store,
                         std::string_view text) {
    off_the_loop();
    return locate(root, store, text, false);
}

Keys Gate::keys() {
    ask(Target::walk);
    off_the_loop();
    return Keys::read(root_, store_);
}

}  // namespace tarvelin::access
