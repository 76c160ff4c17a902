/*
 * Decides which protected key, if any, governs a path and whether a request's cookie opens it.
 * Coverage goes by text, by directory identity or by case-folded name, and both searches for a
 * governing key end in shallowest_covering_key, which takes the coverage test as a callback.
 * KeyPlaces sorts and trims its data once in its constructor, and its const queries rely on that
 * form. The chosen key then goes to check_access or verify_access, which share cookie_opens: the
 * key as stored names the cookie and looks up the hash, so its spelling must come through
 * unchanged.
 */
#include "protection/rules.hpp"

#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/repeated_warnings.hpp"
#include "common/text.hpp"

#include <openssl/crypto.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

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
    // The key "a/b" covers "a/b/c" but not "a/bc", because the character at index 3 must be "/".
    // The size test comes first so that this index stays inside the path.
    return p == k || (p.size() > k.size() && p.starts_with(k) && p[k.size()] == '/');
}

// A strict order by device, then by inode, since inode numbers repeat between devices. The sort in
// the KeyPlaces constructor and the binary search in names() must use the same one.
bool identity_before(const DirIdentity& a, const DirIdentity& b) {
    return a.device != b.device ? a.device < b.device : a.inode < b.inode;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. It reads a.size() bytes from both
// sides, so the lengths must be found equal first.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_plain_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Whether the folded `path` lies at or below the folded `key` (both without trailing "/").
bool folded_covers(std::string_view key, std::string_view path) {
    return !path.empty() && normalized_covers(key, path);
}

}  // namespace

std::string fold_name_case(std::string_view name) {
    // Plain ASCII would come out of the full route the same, so ICU is skipped. Bytes that aren't
    // UTF-8 can't take that route: fromUTF8 would replace them with U+FFFD and make different
    // names equal.
    if (is_plain_ascii(name) || !is_valid_utf8(name)) return upper_ascii(name);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return upper_ascii(name);
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    const icu::UnicodeString decomposed = nfd->normalize(text, status);
    icu::UnicodeString upper;
    // Steps by code point, not by UTF-16 unit, because a character above U+FFFF takes two units.
    // For "é" the decomposed text is "e" plus U+0301; the "e" becomes "E" and composing gives "É",
    // whichever way the input was written.
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        upper.append(u_toupper(c));
        i += U16_LENGTH(c);
    }
    const icu::UnicodeString composed = nfc->normalize(upper, status);
    if (U_FAILURE(status)) return upper_ascii(name);
    std::string out;
    composed.toUTF8String(out);
    return out;
}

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
        // Depth is counted without trailing "/", so "a/" and "a" both have depth 0 and win over
        // "a/b" with depth 1.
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
    for (auto& place : places_) {
        if (place.directory) directories_.push_back(*place.directory);
        if (place.folded_name) {
            // The name comparison expects both sides without trailing "/"; the key's side is
            // trimmed here once, the path's side in each query.
            place.folded_name = std::string(normalized(*place.folded_name));
            by_name_ = true;
        }
    }
    std::sort(directories_.begin(), directories_.end(), identity_before);
}

std::optional<std::string> KeyPlaces::governing(const std::vector<DirIdentity>& ancestry,
                                                std::string_view relative) const {
    if (places_.empty()) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(places_.size());
    // texts[i] belongs to places_[i], so the index passed to the callback serves both lists.
    for (const auto& place : places_) texts.push_back(place.key);
    std::optional<std::string> folded;  // the place's path folded, made for the first key by name
    return shallowest_covering_key(texts, [&](std::size_t i) {
        const KeyPlace& place = places_[i];
        // Without a directory the text rule alone decides, even if folded_name is set.
        if (!place.directory) return key_covers(place.key, relative);
        if (std::find(ancestry.begin(), ancestry.end(), *place.directory) != ancestry.end()) {
            return true;
        }
        if (!place.folded_name) return false;
        // The path is folded at most once per call, and not at all when no key gets as far as the
        // name comparison.
        if (!folded) folded = fold_name_case(normalized(relative));
        return folded_covers(*place.folded_name, *folded);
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

bool KeyPlaces::covers_by_name(std::string_view relative) const {
    if (!by_name_ || normalized(relative).empty()) return false;
    const std::string folded = fold_name_case(normalized(relative));
    return std::any_of(places_.begin(), places_.end(), [&folded](const KeyPlace& place) {
        return place.folded_name && folded_covers(*place.folded_name, folded);
    });
}

bool KeyPlaces::may_name(std::string_view name) const {
    if (!by_name_ || name.empty()) return false;
    const std::string folded = fold_name_case(name);
    return std::any_of(places_.begin(), places_.end(), [&folded](const KeyPlace& place) {
        if (!place.folded_name) return false;
        std::size_t start = 0;
        const std::string& path = *place.folded_name;
        // Compares whole components: for "A/B" first "A" (0 to 1), then "B" (2 to 3), and the loop
        // ends when start becomes 4. A folder "A" therefore doesn't match a component "AB".
        while (start <= path.size()) {
            std::size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            if (std::string_view(path).substr(start, end - start) == folded) return true;
            start = end + 1;
        }
        return false;
    });
}

namespace {

// The decision shared by both checks, for a path governed by `top`.
bool cookie_opens(const StoreSnapshot& passwords, const std::string& top,
                  const http::Request& request) {
    auto cookie = request.cookie(get_safe_cookie_key(top));
    // An empty cookie is refused before the lookup, so it can't match an empty stored value. A key
    // without a stored hash refuses too.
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
    // Decides as check_access does, but logs the outcome of the cookie check. A path with no
    // governing key is allowed without a log line.
    if (!top) return true;
    if (cookie_opens(passwords, *top, request)) {
        logger().info("目录访问验证通过: {} (Cookie认证)", log_cut(path));
        return true;
    }
    warn_from(request.client_address, "目录访问验证失败: {} (缺少有效Cookie)", log_cut(path));
    return false;
}

}  // namespace tarvelin::protection
