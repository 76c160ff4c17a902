#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvelin {

// Removes leading and trailing white space in the Unicode sense (U+0009..U+000D,
// U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) from UTF-8 text. Bytes that are not valid UTF-8 are never trimmed.
std::string_view trim_unicode(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Appends `bytes` as UTF-8, replacing each maximal ill-formed subpart with one U+FFFD (the
// Unicode standard's practice: "\xE4\xB8" gives one, "\xFF\xFE" two).
void append_utf8_replacing(std::string& out, std::string_view bytes);

// Number of code points in valid UTF-8 text (each invalid byte counts as one).
std::size_t utf8_length(std::string_view text);

// HTTP's optional white space (space and tab).
inline bool is_ows(char c) {
    return c == ' ' || c == '\t';
}
// Removes optional white space from both ends of a header value or piece of one.
std::string_view trim_ows(std::string_view text);
// The value of a hexadecimal digit, or -1.
int hex_digit_value(char c);

bool iequals_ascii(std::string_view a, std::string_view b);
std::string to_lower_ascii(std::string_view text);

}  // namespace tarvelin
