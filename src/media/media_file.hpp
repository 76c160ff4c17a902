#pragma once

// A route's media file through the access phase, ready to be handed to a worker.

#include "access/gate.hpp"
#include "library/opened_media.hpp"
#include "media/derived_cache.hpp"

namespace tarvelin::media {

// The file the route's path names (Gate::media_file), with its refusals as http::HttpError in
// the media route's order: 403 path refusals (logged as there), 403 "需要密码访问", 404 "Media
// file not found" (WARNING logged as there), 400 "Unsupported format: {ext}". A file that
// exists but can't be read throws std::system_error. Blocking: call it on a pool.
library::OpenedMedia open_media(access::Gate& gate);

// The file's identity as the cache directory keys it.
FileIdentity identity_of(const library::OpenedMedia& file);

}  // namespace tarvelin::media
