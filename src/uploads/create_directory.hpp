#pragma once

#include "access/gate.hpp"
#include "common/library_changes.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "protection/password_store.hpp"

#include <filesystem>

namespace tarvelin::uploads {

// POST /api/create-directory (form: target_path, new_dir, dir_password)
// Blocking (the directory, the password file's lock and syncs): run it on the worker pool.
http::Reply create_directory(access::Gate& gate, const protection::PasswordStore& store,
                             const http::Request& request, std::size_t max_depth,
                             LibraryChanges& changes);

}  // namespace tarvelin::uploads
