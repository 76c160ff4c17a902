#pragma once

#include "http/reply.hpp"
#include "http/request.hpp"
#include "protection/password_store.hpp"

#include <filesystem>

namespace tarvelin::changes {

// POST /api/create-directory (form: target_path, new_dir, dir_password)
http::Reply create_directory(const std::filesystem::path& video_root,
                             const protection::PasswordStore& store, const http::Request& request);

}  // namespace tarvelin::changes
