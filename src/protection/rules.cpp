#include "protection/rules.hpp"

#include "common/log.hpp"
#include "common/repeated_warnings.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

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
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(key.data(), key.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 计算失败");
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string name = "auth_";
    for (unsigned i = 0; i < length; ++i) {
        name += DIGITS[digest[i] >> 4];
        name += DIGITS[digest[i] & 0x0F];
    }
    return name;
}

bool is_protected_directory(const StoreSnapshot& store, std::string_view path) {
    if (path.empty()) return false;
    const auto& keys = store.keys();
    return std::any_of(keys.begin(), keys.end(),
                       [&](const std::string& key) { return covers(key, path); });
}

bool is_protected_directory(const PasswordStore& store, std::string_view path) {
    if (path.empty()) return false;  // the root never reads the store
    return is_protected_directory(*store.snapshot(), path);
}

std::optional<std::string> get_top_protected_directory(const StoreSnapshot& store,
                                                       std::string_view path) {
    if (path.empty()) return std::nullopt;
    std::optional<std::string> top;
    std::ptrdiff_t top_depth = 0;
    for (const auto& key : store.keys()) {
        if (!covers(key, path)) continue;
        std::string_view k = normalized(key);
        auto depth = std::count(k.begin(), k.end(), '/');
        if (!top || depth < top_depth) {  // strictly fewer: the first in file order wins ties
            top = key;
            top_depth = depth;
        }
    }
    return top;
}

std::optional<std::string> get_top_protected_directory(const PasswordStore& store,
                                                       std::string_view path) {
    if (path.empty()) return std::nullopt;
    return get_top_protected_directory(*store.snapshot(), path);
}

namespace {

// The decision shared by both checks, for a path governed by `top`.
bool cookie_opens(const StoreSnapshot& store, const std::string& top,
                  const http::Request& request) {
    auto cookie = request.cookie(get_safe_cookie_key(top));
    if (!cookie || cookie->empty()) return false;
    auto stored = store.password_hash(top);
    return stored && equal_in_constant_time(*cookie, *stored);
}

}  // namespace

bool check_dir_access(const StoreSnapshot& store, std::string_view path,
                      const http::Request& request) {
    auto top = get_top_protected_directory(store, path);
    return !top || cookie_opens(store, *top, request);
}

bool check_dir_access(const PasswordStore& store, std::string_view path,
                      const http::Request& request) {
    if (path.empty()) return true;
    return check_dir_access(*store.snapshot(), path, request);
}

bool verify_dir_access(const PasswordStore& store, const http::Request& request,
                       std::string_view path) {
    if (path.empty()) return true;
    const auto snapshot = store.snapshot();
    auto top = get_top_protected_directory(*snapshot, path);
    if (!top) return true;
    if (cookie_opens(*snapshot, *top, request)) {
        logger().info("目录访问验证通过: {} (Cookie认证)", log_cut(path));
        return true;
    }
    warn_from(request.client_address, "目录访问验证失败: {} (缺少有效Cookie)", log_cut(path));
    return false;
}

}  // namespace tarvelin::protection
