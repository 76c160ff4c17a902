#pragma once

#include "http/reply.hpp"
#include "http/request.hpp"
#include "library/media_root.hpp"
#include "protection/password_store.hpp"

#include <filesystem>

namespace tarvelin::library {

// GET /api/media?subdir=...
// Blocking: run it on the worker pool.
http::Reply get_media(const MediaRoot& root, const protection::PasswordStore& store,
                      const http::Request& request);

}  // namespace tarvelin::library
