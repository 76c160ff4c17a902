#pragma once

#include "http/reply.hpp"
#include "http/request.hpp"
#include "library/held_directory.hpp"

#include <filesystem>
#include <functional>

namespace tarvelin::library {

// GET /api/media?subdir=...
// Blocking: run it on the worker pool.
// `resolve` is the access phase's directory(): the "subdir" resolved and decided (silently).
http::Reply get_media(const std::function<HeldDirectory()>& resolve, const http::Request& request);

}  // namespace tarvelin::library
