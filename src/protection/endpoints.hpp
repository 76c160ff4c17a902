#pragma once

#include "http/reply.hpp"
#include "http/request.hpp"
#include "protection/password_store.hpp"
#include "protection/unlock_throttle.hpp"

#include <boost/asio/awaitable.hpp>

namespace tarvelin::protection {

// POST /api/verify-dir-password (form: dir_path, password). An address that keeps failing
// at a folder waits on a timer before its attempt is checked (see UnlockThrottle).
boost::asio::awaitable<http::Reply> verify_dir_password(const PasswordStore& store,
                                                        UnlockThrottle& throttle,
                                                        const http::Request& request);
// POST /api/clear-dir-auth (form: dir_path)
http::Reply clear_dir_auth(const PasswordStore& store, const http::Request& request);
// GET /api/protected-directories
http::Reply get_protected_dirs(const PasswordStore& store);

}  // namespace tarvelin::protection
