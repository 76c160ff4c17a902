#include "protection/rules.hpp"

#include "common/digest.hpp"
#include "common/log.hpp"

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

bool covers(std::string_view key, std::string_view path) {
    std::string_view k = normalized(key);
    std::string_view p = normalized(path);
    return p == k || (p.size() > k.size() && p.starts_with(k) && p[k.size()] == '/');
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string get_safe_cookie_key(std::string_view key) {
    return "auth_" + md5_hex(key);
}

bool is_protected_directory(const PasswordStore& store, std::string_view path) {
    if (path.empty()) return false;
    auto keys = store.get_protected_directories();
    return std::any_of(keys.begin(), keys.end(),
                       [&](const std::string& key) { return covers(key, path); });
}

std::optional<std::string> get_top_protected_directory(const PasswordStore& store,
                                                       std::string_view path) {
    if (path.empty()) return std::nullopt;
    std::optional<std::string> top;
    std::ptrdiff_t top_depth = 0;
    for (auto& key : store.get_protected_directories()) {
        if (!covers(key, path)) continue;
        std::string_view k = normalized(key);
        auto depth = std::count(k.begin(), k.end(), '/');
        if (!top || depth < top_depth) {  // strictly fewer: the first in file order wins ties
            top = std::move(key);
            top_depth = depth;
        }
    }
    return top;
}

namespace {

// The decision shared by both checks, for a path governed by `top`.
bool cookie_opens(const PasswordStore& store, const std::string& top,
                  const http::Request& request) {
    auto cookie = request.cookie(get_safe_cookie_key(top));
    if (!cookie || cookie->empty()) return false;
    auto stored = store.get_directory_password(top);
    return stored && equal_in_constant_time(*cookie, *stored);
}

}  // namespace

bool check_dir_access(const PasswordStore& store, std::string_view path,
                      const http::Request& request) {
    auto top = get_top_protected_directory(store, path);
    return !top || cookie_opens(store, *top, request);
}

bool verify_dir_access(const PasswordStore& store, const http::Request& request,
                       std::string_view path) {
    auto top = get_top_protected_directory(store, path);
    if (!top) return true;
    if (cookie_opens(store, *top, request)) {
        logger().info("目录访问验证通过: {} (Cookie认证)", path);
        return true;
    }
    logger().warn("目录访问验证失败: {} (缺少有效Cookie)", path);
    return false;
}

}  // namespace tarvelin::protection
