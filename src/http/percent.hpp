#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvelin::http {

// The service's one percent decoder. Every "%" followed by two hexadecimal digits stands for
// one byte; each run of such bytes is decoded as UTF-8, with every maximal ill-formed
// subsequence replaced by one U+FFFD ("%E4%B8" gives one, "%FF%FE" two). A "%" not followed by
// two hexadecimal digits stays as it is, and so does every other byte. With `plus_is_space`
// (query strings and url-encoded forms) "+" outside the escapes becomes a space; paths keep it.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// Decodes "a=1&b=x+y" into pairs, in order. Empty pieces are skipped; a piece without "="
// is a name with an empty value.
std::vector<std::pair<std::string, std::string>> parse_url_encoded(std::string_view text);

}  // namespace tarvelin::http
