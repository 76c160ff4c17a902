#pragma once

#include "library/media_root.hpp"
#include "protection/password_store.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tarvelin::library {

// A directory a client named, resolved, held and decided by the access phase (src/access/).
struct HeldDirectory {
    ResolvedPath place;  // place.resolved: the path; place.is_directory(): it exists
    // Its relative path as the protection rules and replies take it: "" when the client named
    // nothing (the root by default), otherwise its path below the root ("." for the root named
    // explicitly, "movies/kids").
    std::string relative;
    // The protected key that governs it, none when it isn't protected.
    std::optional<std::string> key;
    // The reading of the password file the decision was made on.
    std::shared_ptr<const protection::StoreSnapshot> passwords;
    // False when the request may not use it: then `place` holds no descriptor at all.
    bool allowed = true;

    bool is_protected() const { return key.has_value(); }
};

}  // namespace tarvelin::library
