#include "protection/rules.hpp"

#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/repeated_warnings.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>

namespace tarvelin::protection {
namespace {

// Trailing "/" characters are forgiven; nothing else about a path or key is changed.
std::string_view normalized(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// Both sides already without trailing "/".
bool normalized_covers(std::string_view k, std::string_view p) {
    return p == k || (p.size() > k.size() && p.starts_with(k) && p[k.size()] == '/');
}

bool identity_before(const DirIdentity& a, const DirIdentity& b) {
    return a.device != b.device ? a.device < b.device : a.inode < b.inode;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string get_safe_cookie_key(std::string_view key) {
    return "auth_" + md5_hex(key);
}

bool key_covers(std::string_view key, std::string_view path) {
    if (path.empty()) return false;
    return normalized_covers(normalized(key), normalized(path));
}

std::optional<std::string> shallowest_covering_key(const std::vector<std::string>& keys,
                                                   const std::function<bool(std::size_t)>& covers) {
    const std::string* top = nullptr;
    std::ptrdiff_t top_depth = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string& key = keys[i];
        if (!covers(i)) continue;
        std::string_view k = normalized(key);
        auto depth = std::count(k.begin(), k.end(), '/');
        if (!top || depth < top_depth) {  // strictly fewer: the first in file order wins ties
            top = &key;
            top_depth = depth;
        }
    }
    if (!top) return std::nullopt;
    return *top;
}

KeyPlaces::KeyPlaces(std::vector<KeyPlace> places) : places_(std::move(places)) {
    for (const auto& place : places_) {
        if (place.directory) directories_.push_back(*place.directory);
    }
    std::sort(directories_.begin(), directories_.end(), identity_before);
}

std::optional<std::string> KeyPlaces::governing(const std::vector<DirIdentity>& ancestry,
                                                std::string_view relative) const {
    if (places_.empty()) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(places_.size());
    for (const auto& place : places_) texts.push_back(place.key);
    return shallowest_covering_key(texts, [&](std::size_t i) {
        const KeyPlace& place = places_[i];
        if (!place.directory) return key_covers(place.key, relative);
        return std::find(ancestry.begin(), ancestry.end(), *place.directory) != ancestry.end();
    });
}

bool KeyPlaces::names(const DirIdentity& directory) const {
    return std::binary_search(directories_.begin(), directories_.end(), directory, identity_before);
}

bool KeyPlaces::covers_by_text(std::string_view relative) const {
    if (relative.empty()) return false;
    return std::any_of(places_.begin(), places_.end(), [relative](const KeyPlace& place) {
        return !place.directory && key_covers(place.key, relative);
    });
}

namespace {

// The decision shared by both checks, for a path governed by `top`.
bool cookie_opens(const StoreSnapshot& passwords, const std::string& top,
                  const http::Request& request) {
    auto cookie = request.cookie(get_safe_cookie_key(top));
    if (!cookie || cookie->empty()) return false;
    auto stored = passwords.password_hash(top);
    return stored && equal_in_constant_time(*cookie, *stored);
}

// The text rule's governing key, on one reading of the file.
std::optional<std::string> top_key_in(const StoreSnapshot& passwords, std::string_view path) {
    if (path.empty()) return std::nullopt;
    const auto& keys = passwords.keys();
    return shallowest_covering_key(keys, [&](std::size_t i) { return key_covers(keys[i], path); });
}

}  // namespace

std::optional<std::string> get_top_protected_directory(const PasswordStore& store,
                                                       std::string_view path) {
    if (path.empty()) return std::nullopt;
    return top_key_in(*store.snapshot(), path);
}

bool check_access(const StoreSnapshot& passwords, const std::optional<std::string>& top,
                  const http::Request& request) {
    return !top || cookie_opens(passwords, *top, request);
}

bool verify_access(const StoreSnapshot& passwords, const http::Request& request,
                   std::string_view path, const std::optional<std::string>& top) {
    if (!top) return true;
    if (cookie_opens(passwords, *top, request)) {
        logger().info("目录访问验证通过: {} (Cookie认证)", log_cut(path));
        return true;
    }
    warn_from(request.client_address, "目录访问验证失败: {} (缺少有效Cookie)", log_cut(path));
    return false;
}

}  // namespace tarvelin::protection
