#pragma once

#include "http/reply.hpp"
#include "http/request.hpp"
#include "protection/password_store.hpp"

#include <filesystem>

namespace tarvelin::library {

// GET /api/media?subdir=...
http::Reply get_media(const std::filesystem::path& video_root,
                      const protection::PasswordStore& store, const http::Request& request);

}  // namespace tarvelin::library
