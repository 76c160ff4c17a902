#pragma once

#include "common/library_changes.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "library/media_root.hpp"
#include "protection/password_store.hpp"

#include <filesystem>

namespace tarvelin::changes {

// POST /api/create-directory (form: target_path, new_dir, dir_password)
// Blocking (the directory, the password file's lock and syncs): run it on the worker pool.
http::Reply create_directory(const library::MediaRoot& root, const protection::PasswordStore& store,
                             const http::Request& request, std::size_t max_depth,
                             LibraryChanges& changes);

}  // namespace tarvelin::changes
