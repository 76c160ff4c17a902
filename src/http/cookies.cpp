#include "http/cookies.hpp"

#include "common/text.hpp"
namespace tarvelin::http {
void parse_cookie_header(std::string_view header, Pairs& cookies) {
    while (!header.empty()) {
        std::size_t semi = header.find(';');
        std::string_view piece = trim_ows(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = trim_ows(piece.substr(0, eq));
        std::string_view value = trim_ows(piece.substr(eq + 1));
        if (name.empty()) continue;
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        cookies.emplace_back(std::string(name), std::string(value));
    }
}

std::string set_cookie_value(std::string_view name, std::string_view value,
                             const CookieOptions& options) {
    std::string out;
    out.append(name).append("=");
    if (options.expire) {
        out += "\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
    } else {
        out.append(value);
        if (options.max_age) out += "; Max-Age=" + std::to_string(*options.max_age);
    }
    if (options.http_only) out += "; HttpOnly";
    out += "; Path=" + options.path;
    if (!options.same_site.empty()) out += "; SameSite=" + options.same_site;
    if (options.secure) out += "; Secure";
    return out;
}

}  // namespace tarvelin::http
