#pragma once

// A client's media path resolved as GET /api/media/{path} resolves it — confinement, folder
// protection, existence, supported extension — and the file opened read-only for a worker.

#include "common/unique_fd.hpp"
#include "http/request.hpp"
#include "library/media_root.hpp"
#include "media/derived_cache.hpp"
#include "protection/password_store.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvelin::media {

struct MediaFile {
    UniqueFd fd;  // O_RDONLY, the very file checked
    FileIdentity identity;
    std::filesystem::path full;        // resolved, for log lines
    std::string extension;             // ".mp4"
    UniqueFd directory;                // O_RDONLY|O_DIRECTORY: the folder holding it (its sidecars)
    bool in_protected_folder = false;  // a password governs its folder
};

// Blocking: call it on the worker pool. Refusals are http::HttpError in the media route's
// order: 403 path refusals (logged as there), 403 "需要密码访问", 404 "Media file not found"
// (WARNING logged as there), 400 "Unsupported format: {ext}".
MediaFile open_media_file(const library::MediaRoot& root, const protection::PasswordStore& store,
                          const http::Request& request, std::string_view rest);

}  // namespace tarvelin::media
