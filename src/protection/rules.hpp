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

// A name in the form names are compared in on a file system that ignores letter case: each
// character by its simple upper-case mapping after canonical decomposition, composed again.
// exFAT compares names through such an upper-case table, so "ı", "i" and "I" are one there.
// Bytes that aren't valid UTF-8 are compared as they are (ASCII letters upper-cased).
std::string fold_name_case(std::string_view name);

// A protected key and the identity of the directory it names, when it names one.
struct KeyPlace {
    std::string key;                       // as stored
    std::optional<DirIdentity> directory;  // none: the key's directory doesn't exist
    // Set when the key's directory lies on a file system that ignores letter case but gives
    // each spelling of a name its own inode (exFAT through FUSE): there an identity can't tell
    // that "movies" is "Movies", and the names decide too. The directory's path below the root
    // as the file system holds it (each component as its parent lists it), in fold_name_case
    // form.
    std::optional<std::string> folded_name{};
};

// The protection rule, the one implementation of it, over one reading of the keys with the
// identity of each key's directory. A key whose directory exists covers a place when that
// directory is the place's directory or one of its ancestors; a key whose directory doesn't
// exist covers by the text rule on the place's relative path. Every spelling of a path (a link,
// a bind mount, another letter case where the file system gives all spellings one inode) thus
// reaches the same decision. A key decided by name (KeyPlace::folded_name) covers besides a
// place whose relative path, links replaced by their targets, lies at or below the key's path
// compared in fold_name_case form. Built once per request; the walks ask it for thousands of
// directories.
class KeyPlaces {
  public:
    KeyPlaces() = default;
    explicit KeyPlaces(std::vector<KeyPlace> places);

    bool empty() const { return places_.empty(); }
    const std::vector<KeyPlace>& places() const { return places_; }

    // The governing key of a place: `ancestry` is the place's deepest existing directory and
    // its ancestors up to the root without it; `relative` its relative path text. The
    // shallowest covering key, as shallowest_covering_key picks it.
    std::optional<std::string> governing(const std::vector<DirIdentity>& ancestry,
                                         std::string_view relative) const;
    // Whether a key names this very directory.
    bool names(const DirIdentity& directory) const;
    // Whether a key whose directory doesn't exist covers `relative` by the text rule.
    bool covers_by_text(std::string_view relative) const;
    // Whether a key decided by name covers `relative` (links replaced by their targets).
    bool covers_by_name(std::string_view relative) const;
    // Whether a key decided by name could name a folder called `name`: one of its path's
    // components is `name` compared case-blind. A cheap test ahead of governing() for a road
    // (search) that has a folder's name at hand.
    bool may_name(std::string_view name) const;
    // Whether any key is decided by name.
    bool any_by_name() const { return by_name_; }

  private:
    std::vector<KeyPlace> places_;
    std::vector<DirIdentity> directories_;  // sorted, for names()
    bool by_name_ = false;
};

// The shallowest protected key covering the path (fewest "/", then file order), as stored.
std::optional<std::string> get_top_protected_directory(const PasswordStore& store,
                                                       std::string_view path);

// The two checks for a governing key decided already (by identity): `top` none allows. A
// request decides on one reading of the password file: pass the snapshot its key came from.
bool check_access(const StoreSnapshot& passwords, const std::optional<std::string>& top,
                  const http::Request& request);
// `path` is the text the log lines name.
bool verify_access(const StoreSnapshot& passwords, const http::Request& request,
                   std::string_view path, const std::optional<std::string>& top);

}  // namespace tarvelin::protection
