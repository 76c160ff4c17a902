/*
 * Splits a Cookie header at its semicolons and appends the pairs to the caller's list, so several
 * headers add up and repeated names are kept.
 */
#include "http/cookies.hpp"

#include "common/text.hpp"

namespace tarvelin::http {
void parse_cookie_header(std::string_view header, Pairs& cookies) {
    while (!header.empty()) {
        std::size_t semi = header.find(';');
        std::string_view piece = trim_ows(header.substr(0, semi));
        // Without the npos case, semi + 1 would wrap to 0 and the loop would never end.
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        // Only the first "=" splits: "a=b=c" gives "a" and "b=c".
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = trim_ows(piece.substr(0, eq));
        std::string_view value = trim_ows(piece.substr(eq + 1));
        if (name.empty()) continue;
        // The size check keeps a lone quote from counting as both ends.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        cookies.emplace_back(std::string(name), std::string(value));
    }
}

}  // namespace tarvelin::http
