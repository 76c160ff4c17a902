#pragma once

#include "http/request.hpp"

#include <string>
#include <string_view>

namespace tarvelin::http {

// Cookies of one Cookie header ("a=1; b=2"), in order. Values in double quotes are unquoted;
// pieces without "=" are skipped.
void parse_cookie_header(std::string_view header, Pairs& cookies);

struct CookieOptions {
    std::optional<long> max_age;  // seconds
    std::string path = "/";
    bool http_only = false;
    bool secure = false;
    std::string same_site = "lax";
    bool expire = false;  // tells the client to delete the cookie
};

// A Set-Cookie header value.
std::string set_cookie_value(std::string_view name, std::string_view value,
                             const CookieOptions& options);

}  // namespace tarvelin::http
