#pragma once

#include "http/request.hpp"
#include "protection/password_store.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarvelin::protection {

// "auth_" followed by the MD5 of the key's UTF-8 bytes as 32 lower-case hexadecimal digits.
std::string get_safe_cookie_key(std::string_view key);

// Whether a relative path lies in a protected directory (false for "").
bool is_protected_directory(const StoreSnapshot& store, std::string_view path);
bool is_protected_directory(const PasswordStore& store, std::string_view path);

// The shallowest protected key covering the path (fewest "/", then file order), as stored.
std::optional<std::string> get_top_protected_directory(const StoreSnapshot& store,
                                                       std::string_view path);
std::optional<std::string> get_top_protected_directory(const PasswordStore& store,
                                                       std::string_view path);

// Silent access check: allowed when the path has no top protected directory, or the request
// carries that directory's cookie holding its stored hash.
bool check_dir_access(const StoreSnapshot& store, std::string_view path,
                      const http::Request& request);
bool check_dir_access(const PasswordStore& store, std::string_view path,
                      const http::Request& request);

// The same decision, logging INFO on success and WARNING on refusal for a protected path.
// Each decision looks at one snapshot of the store.
bool verify_dir_access(const PasswordStore& store, const http::Request& request,
                       std::string_view path);

}  // namespace tarvelin::protection
