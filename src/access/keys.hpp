#pragma once

#include "http/request.hpp"
#include "library/media_root.hpp"
#include "protection/password_store.hpp"
#include "protection/rules.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelin::access {

// One request's view of the locked folders: one reading of the password file, the held root
// each key's directory is found beneath, and the decision made on them. Every road that
// decides a locked folder decides here: the access phase for a path, the walks and search for
// the folders they show.
class Keys {
  public:
    Keys(const library::MediaRoot& root, std::shared_ptr<const library::HeldRoot> held,
         std::shared_ptr<const protection::StoreSnapshot> passwords);
    // The password file read now (throws as the store's snapshot does), beneath the root held now.
    static Keys read(const library::MediaRoot& root, const protection::PasswordStore& store);

    const protection::StoreSnapshot& passwords() const { return *passwords_; }
    const std::shared_ptr<const protection::StoreSnapshot>& passwords_held() const {
        return passwords_;
    }
    const std::shared_ptr<const library::HeldRoot>& held_root() const { return held_; }
    bool any() const { return !passwords_->keys().empty(); }

    // Each key with the identity of the directory it names (found on first use). A key whose
    // directory lies on a file system that folds case with an inode per spelling (exFAT through
    // FUSE) is decided by its on-disk name too: a road that picks folders by name before asking
    // governing() (search) asks places().may_name(name) as well.
    const protection::KeyPlaces& places() const;

    // The key governing a place: `directory` is the deepest existing directory at or above it
    // (an O_PATH or open descriptor; -1 for none), `relative` the place's relative path text,
    // used for keys whose directory doesn't exist. `skip_first`: `directory` is the place itself
    // and only its ancestors count (the folder holding a file named as a directory).
    std::optional<std::string> governing(int directory, std::string_view relative,
                                         bool skip_first = false) const;

    // The decision for a governing key: none opens; otherwise the request must carry the key's
    // cookie holding its stored hash. Silent.
    bool opens(const std::optional<std::string>& key, const http::Request& request) const;
    // The same, logging INFO on success and WARNING on refusal; `path` is the text the lines name.
    bool admits(const std::optional<std::string>& key, const http::Request& request,
                std::string_view path) const;

  private:
    const library::MediaRoot* root_;
    std::shared_ptr<const library::HeldRoot> held_;
    std::shared_ptr<const protection::StoreSnapshot> passwords_;
    mutable std::optional<protection::KeyPlaces> places_;
};

}  // namespace tarvelin::access
