#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvelin::http {

// Compact JSON text, UTF-8 kept as it is. Doubles are written the way a person writes them,
// in plain decimal notation with the shortest digits that read back the same
// (1714558830.123456, never 1.714558830123456E9).
std::string to_json_text(const boost::json::value& value);

// The pieces to_json_text is made of, for replies too large to build as a tree first. Each
// appends exactly what to_json_text writes for the same value.

// `text` as a JSON string, quotes included. Bytes that are not valid UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view text);
// The inside of a JSON string without its quotes, for a string written in several parts
// (a path as its directory and its name). Each part must end on a character boundary.
void append_json_string_part(std::string& out, std::string_view text);
// A finite double in plain decimal; null otherwise, as JSON has no infinity or NaN.
void append_json_number(std::string& out, double value);
void append_json_number(std::string& out, std::int64_t value);

// The two-character escape JSON has for `c` ("\\n" for a line feed, ...), or empty when it
// has none.
std::string_view json_short_escape(unsigned char c);

}  // namespace tarvelin::http
