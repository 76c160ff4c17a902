#pragma once

#include "http/request.hpp"

#include <string_view>

namespace tarvelin::http {

// Cookies of one Cookie header ("a=1; b=2"), in order. Values in double quotes are unquoted;
// pieces without "=" are skipped.
void parse_cookie_header(std::string_view header, Pairs& cookies);

}  // namespace tarvelin::http
