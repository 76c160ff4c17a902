/*
 * Looks names up in a request's parsed pairs by linear scan; an absent name gives nullopt, a
 * present but empty value an empty view.
 */
#include "http/request.hpp"

#include "common/text.hpp"

namespace tarvelin::http {
namespace {

// Names match case-sensitively and the first duplicate wins. The view points into `pairs`, so it
// dangles once that list changes.
std::optional<std::string_view> find(const Pairs& pairs, std::string_view name) {
    for (const auto& [key, value] : pairs) {
        if (key == name) return std::string_view(value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals_ascii(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::optional<std::string_view> Request::query_param(std::string_view name) const {
    return find(query, name);
}

std::optional<std::string_view> Request::form_field(std::string_view name) const {
    return find(form, name);
}

std::optional<std::string_view> Request::cookie(std::string_view name) const {
    return find(cookies, name);
}

}  // namespace tarvelin::http
