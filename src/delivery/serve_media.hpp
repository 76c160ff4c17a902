#pragma once

#include "http/reply.hpp"
#include "http/request.hpp"
#include "library/media_root.hpp"
#include "protection/password_store.hpp"

#include <filesystem>

namespace tarvelin::delivery {

// GET /api/media/{path}; request.rest holds the path after "/api/media/", decoded once.
// The file's bytes are sent by the HTTP layer from the reply's FileBody.
// Blocking: run it on the worker pool.
http::Reply serve_media(const library::MediaRoot& root, const protection::PasswordStore& store,
                        const http::Request& request);

}  // namespace tarvelin::delivery
