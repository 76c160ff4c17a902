/*
 * Decides by plain text comparison whether a path is a protected folder or lies below one. The
 * constructor trims the keys once and covers trims each path the same way, so "movies/" and
 * "movies" match.
 */
#include "library/protection_marks.hpp"

namespace tarvelin::library {
namespace {

std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

}  // namespace

ProtectionMarks::ProtectionMarks(const std::vector<std::string>& keys) {
    normalized_keys_.reserve(keys.size());
    for (const auto& key : keys) normalized_keys_.emplace_back(without_trailing_slashes(key));
}

bool ProtectionMarks::covers(std::string_view path) const {
    if (path.empty()) return false;
    std::string_view normalized = without_trailing_slashes(path);
    for (const auto& key : normalized_keys_) {
        // With the key "movies", "movies/a" has "/" at index 6 and is covered; "movies2" has "2"
        // there and isn't.
        if (normalized.size() == key.size()) {
            if (normalized == key) return true;
        } else if (normalized.size() > key.size() && normalized[key.size()] == '/' &&
                   normalized.starts_with(key)) {
            return true;
        }
    }
    return false;
}

bool is_protected_by(const std::vector<std::string>& keys, std::string_view path) {
    return ProtectionMarks(keys).covers(path);
}

}  // namespace tarvelin::library
