#pragma once

#include "http/reply.hpp"
#include "http/request.hpp"
#include "library/opened_media.hpp"

#include <functional>
#include "protection/password_store.hpp"

#include <filesystem>

namespace tarvelin::delivery {

// GET /api/media/{path}; request.rest holds the path after "/api/media/", decoded once.
// The file's bytes are sent by the HTTP layer from the reply's FileBody.
// Blocking: run it on the worker pool.
// `open` is the access phase's media_file(): its refusals are answered as this route answers them.
http::Reply serve_media(const std::function<library::OpenedMedia()>& open,
                        const http::Request& request);

}  // namespace tarvelin::delivery
