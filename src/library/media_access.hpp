#pragma once

// Resolving a client's path and deciding whether the request may use it, once, on held
// descriptors. Every route that reads or writes under the media root goes through here, so
// that they all decode, confine, protect and refuse alike:
//
//   - open_media_file: a media file as GET /api/media/{path} finds it, opened for reading;
//   - resolve_directory: a directory a client names (a listing's "subdir", an upload's
//     "target_dir", a parent for a new directory), held, with its protection decision.
//
// Both block on the disk: call them from the worker pool (run_blocking), never on the loop.

#include "common/dir_identity.hpp"
#include "common/unique_fd.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "library/media_root.hpp"
#include "protection/password_store.hpp"
#include "protection/rules.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::library {

// A media file found, checked and opened.
struct OpenedMedia {
    // O_RDONLY | O_NONBLOCK | O_CLOEXEC: the very file that was checked. Closed when the file
    // exists but may not be read (its mode, say); `open_error` then holds the errno, and the
    // caller fails as it would on a read error.
    UniqueFd fd;
    int open_error = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;         // modification time in nanoseconds since the epoch
    std::filesystem::path full;        // its resolved path, for log lines ("Serving video: {full}")
    std::string relative;              // its relative path below the root ("movies/a.mp4")
    std::string extension;             // lower case with its dot, a supported one
    bool in_protected_folder = false;  // a protected key governs its folder (the cookie opened it)
    // O_PATH descriptor of the folder holding the file, as resolved (for what lies beside it).
    UniqueFd directory;
};

// A file the media route answers with a JSON {"error": ...} rather than an HTTP error:
// 404 "Media file not found" (logged at WARNING as "Media file not found: {full}" before this
// is thrown) and 400 "Unsupported format: {ext}" (not logged).
class MediaLookupError : public std::runtime_error {
  public:
    MediaLookupError(unsigned status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    unsigned status() const { return status_; }
    // The reply the media route sends: {"error": what()} with status().
    http::Reply reply() const;

  private:
    unsigned status_;
};

// `media_path` is the text after the route's prefix as the HTTP layer decoded it (Request::rest).
// It is percent-decoded once more and resolved by safe_join's rules beneath the held root; the
// directory holding the file must be open to the request (its protection decided by identity,
// logged as the access check logs); the file must be an existing regular file (a link counts as
// what it points to) with a supported extension. Throws, in this order:
//   PathRefusal 403 "无效路径（越权访问）" / "Invalid path"      (path refusal, its line not
//                                                                yet written: log_path_refusal)
//   http::HttpError 403 "需要密码访问"                           (WARNING logged)
//   MediaLookupError 404 / 400                                   (see above)
//   std::exception for anything else (the file can't be examined or opened)
OpenedMedia open_media_file(const MediaRoot& root, const protection::PasswordStore& store,
                            const http::Request& request, std::string_view media_path);

// What the event loop may learn of a media file without waiting for a disk.
struct CachedMediaLookup {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string extension;  // as OpenedMedia::extension
};

// The file open_media_file would find for `media_path`, looked up on the event loop: only when
// the path is plain (no escapes, no ".", ".." or empty names, no links on the way), every step
// below the root is answered from the kernel's caches (openat2 with RESOLVE_CACHED, so a
// sleeping media disk is never woken here), no folder is protected at all (as
// PasswordStore::snapshot_if_still_held tells it, with the root from
// MediaRoot::held_if_checked_lately), and the file is a regular one with a supported extension.
// open_media_file would then find the same file, refuse nothing and log nothing. Otherwise none:
// the caller takes open_media_file's road on the pool, which answers as it always does.
std::optional<CachedMediaLookup> find_media_file_if_cached(const MediaRoot& root,
                                                           const protection::PasswordStore& store,
                                                           std::string_view media_path);

// A directory a client named, resolved and held.
struct HeldDirectory {
    ResolvedPath place;  // place.resolved: the path; place.is_directory(): it exists
    // Its relative path as the protection rules and replies take it: "" when the client named
    // nothing (the root by default), otherwise path_relative_to(resolved, root) ("." for the
    // root named explicitly, "movies/kids").
    std::string relative;
    // The protected key that governs it (decided by identity), none when it isn't protected.
    std::optional<std::string> top_protected;
    // The reading of the password file that decision was made on: the access check that
    // follows uses the same one.
    std::shared_ptr<const protection::StoreSnapshot> passwords;

    bool is_protected() const { return top_protected.has_value(); }
};

// `target` is the client's text as the route received it (a query or form value); it is
// trimmed of white space, and an empty result names the root. A path refusal throws
// PathRefusal as safe_join does. The access decision is left to the caller:
//   protection::check_access(*held.passwords, held.top_protected, request)           (silent)
//   protection::verify_access(*held.passwords, request, held.relative, held.top_protected)
//   (logged)
// `quiet` as resolve_beneath takes it.
HeldDirectory resolve_directory(const MediaRoot& root, const protection::PasswordStore& store,
                                std::string_view target, bool quiet = false);

// Creates the directories of `held.place.rest` below its held directory, one at a time
// (mkdirat, then opened with O_NOFOLLOW so that nothing swapped in meanwhile is followed), and
// returns the target opened for reading (O_RDONLY | O_DIRECTORY). An existing directory is
// fine; an existing file among them fails with the system's error. Throws std::system_error
// naming the target path.
UniqueFd create_held_directory(const HeldDirectory& held);

// How many levels below the root a relative path lies ("" and "." are 0, "a/b" is 2).
std::size_t depth_below_root(std::string_view relative);

// The refusal of a directory that would lie deeper than `max_depth` levels below the root.
std::string too_deep_message(std::size_t max_depth);

// Each protected key with the identity of the directory it names beneath the held root (none
// when it names no existing directory, or when there is no held root).
std::vector<protection::KeyPlace> key_places(const MediaRoot& root, const HeldRoot* held,
                                             const std::vector<std::string>& keys);

// The protected key governing a place, by identity: `directory` is the deepest existing
// directory at or above the place (an O_PATH or open descriptor, -1 for none), `relative` the
// place's relative path text, used for keys whose directory doesn't exist.
std::optional<std::string> governing_key(const MediaRoot& root, const HeldRoot* held,
                                         const protection::StoreSnapshot& passwords, int directory,
                                         std::string_view relative, bool skip_first = false);

}  // namespace tarvelin::library
