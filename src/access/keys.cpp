/*
 * Finds the key that governs a place and decides whether a request satisfies it, both from the one
 * password snapshot and held root fixed at construction.
 */
#include "access/keys.hpp"

#include "library/media_access.hpp"

namespace tarvelin::access {

Keys::Keys(const library::MediaRoot& root, std::shared_ptr<const library::HeldRoot> held,
           std::shared_ptr<const protection::StoreSnapshot> passwords)
    : root_(&root), held_(std::move(held)), passwords_(std::move(passwords)) {}

Keys Keys::read(const library::MediaRoot& root, const protection::PasswordStore& store) {
    // A statement of its own, so a throw here comes before the root is asked for.
    auto passwords = store.snapshot();
    return Keys(root, root.held(), std::move(passwords));
}

const protection::KeyPlaces& Keys::places() const {
    // Filled without a lock though the method is const: one Keys object serves one thread at a
    // time.
    if (!places_) {
        places_.emplace(library::key_places(*root_, held_.get(), passwords_->keys()));
    }
    return *places_;
}

std::optional<std::string> Keys::governing(int directory, std::string_view relative,
                                           bool skip_first) const {
    if (!any()) return std::nullopt;
    std::vector<DirIdentity> ancestry;
    // Without a held root or descriptor the ancestry stays empty, and only the relative text can
    // match.
    if (held_ && directory >= 0) {
        ancestry = library::ancestry_below_root(directory, *held_);
        // The ancestry starts at the directory itself: for a/b, dropping b leaves a to decide.
        if (skip_first && !ancestry.empty()) ancestry.erase(ancestry.begin());
    }
    return places().governing(ancestry, relative);
}

bool Keys::opens(const std::optional<std::string>& key, const http::Request& request) const {
    return protection::check_access(*passwords_, key, request);
}

bool Keys::admits(const std::optional<std::string>& key, const http::Request& request,
                  std::string_view path) const {
    return protection::verify_access(*passwords_, request, path, key);
}

}  // namespace tarvelin::access
