#pragma once

#include "common/dir_identity.hpp"
#include "http/request.hpp"
#include "protection/password_store.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::protection {

// "auth_" followed by the MD5 of the key's UTF-8 bytes as 32 lower-case hexadecimal digits.
std::string get_safe_cookie_key(std::string_view key);

// The text rule, the one implementation of it: false for "", otherwise true when the path
// without trailing "/" equals the key without trailing "/", or begins with it followed by "/".
bool key_covers(std::string_view key, std::string_view path);

// The shallowest of the keys for which `covers(index)` holds (fewest "/" in its form without
// trailing
// "/"; among equals the first in file order), as stored. None when no key covers.
std::optional<std::string> shallowest_covering_key(const std::vector<std::string>& keys,
                                                   const std::function<bool(std::size_t)>& covers);

// The text rule for many paths against one read of the password file's keys. The walks mark
// thousands of directories per request; reading the file once per request keeps them fast while
// still seeing every hand edit on the next request.
class ProtectionMarks {
  public:
    explicit ProtectionMarks(const std::vector<std::string>& keys);
    bool covers(std::string_view path) const;

  private:
    std::vector<std::string> normalized_keys_;
};

// A protected key and the identity of the directory it names, when it names one.
struct KeyPlace {
    std::string key;                       // as stored
    std::optional<DirIdentity> directory;  // none: the key's directory doesn't exist
};

// The decision by identity. A key whose directory exists covers a place when that directory is
// the place's directory or one of its ancestors (`ancestry`: the place's deepest existing
// directory and its ancestors, up to the root without it); a key whose directory doesn't exist
// covers by the text rule on `relative`. Every spelling of a path (another letter case on a
// file system that ignores case, a link, a bind mount) thus reaches the same decision.
// Returns the governing key as shallowest_covering_key picks it.
std::optional<std::string> top_key_by_identity(const std::vector<KeyPlace>& keys,
                                               const std::vector<DirIdentity>& ancestry,
                                               std::string_view relative);

// Whether a relative path lies in a protected directory (false for ""), by the text rule.
bool is_protected_directory(const PasswordStore& store, std::string_view path);

// The shallowest protected key covering the path (fewest "/", then file order), as stored.
std::optional<std::string> get_top_protected_directory(const PasswordStore& store,
                                                       std::string_view path);

// Silent access check: allowed when the path has no top protected directory, or the request
// carries that directory's cookie holding its stored hash.
bool check_dir_access(const PasswordStore& store, std::string_view path,
                      const http::Request& request);

// The same decision, logging INFO on success and WARNING on refusal for a protected path.
bool verify_dir_access(const PasswordStore& store, const http::Request& request,
                       std::string_view path);

// The two checks for a governing key decided already (by identity): `top` none allows. A
// request decides on one reading of the password file: pass the snapshot its key came from.
bool check_access(const StoreSnapshot& passwords, const std::optional<std::string>& top,
                  const http::Request& request);
// `path` is the text the log lines name.
bool verify_access(const StoreSnapshot& passwords, const http::Request& request,
                   std::string_view path, const std::optional<std::string>& top);

}  // namespace tarvelin::protection
