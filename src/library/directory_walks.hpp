#pragma once

#include "http/reply.hpp"
#include "protection/password_store.hpp"

#include <filesystem>

namespace tarvelin::library {

// GET /api/directories: the nested tree.
http::Reply get_directories(const std::filesystem::path& video_root,
                            const protection::PasswordStore& store);
// GET /api/all-directories: the flat list, root first.
http::Reply get_all_directories(const std::filesystem::path& video_root,
                                const protection::PasswordStore& store);

}  // namespace tarvelin::library
