#pragma once

#include "common/unique_fd.hpp"
#include "http/request.hpp"
#include "library/media_root.hpp"
#include "protection/password_store.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace tarvelin::media::playback {

// A media file named by a client path, found and checked as GET /api/media/{path} finds and
// checks it, and opened for reading.
struct MediaTarget {
    std::filesystem::path full;            // resolved, under the media root
    std::string name;                      // the last component
    std::string extension;                 // lower case, with the dot
    std::shared_ptr<const UniqueFd> file;  // O_RDONLY, the very file that was checked
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Resolves `client_path` (the route's rest, decoded once by the HTTP layer) under the media
// root: percent-decoded once more, confined by safe_join's rules, the folder's protection
// asked. Refusals are HttpErrors in the one error form: the path refusals of safe_join (403),
// 403 "需要密码访问" for a locked folder without its cookie, 404 "Media file not found" for
// no regular file there, 400 "Unsupported format: {ext}". Blocking: run it off the loop.
MediaTarget resolve_media_target(const library::MediaRoot& root,
                                 const protection::PasswordStore& store,
                                 const http::Request& request, std::string_view client_path);

// The file's identity as a short token (size, time, device and inode hashed): it changes when
// the file is replaced or rewritten. 16 hexadecimal digits.
std::string identity_token(const MediaTarget& target);

}  // namespace tarvelin::media::playback
