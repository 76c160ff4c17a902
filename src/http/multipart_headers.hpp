#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvelin::http {

// A header value of the form `main; name=value; name="quoted value"`, as Content-Type and
// Content-Disposition use it. Parameter names are lower-cased; values are unquoted.
struct ParameterizedValue {
    std::string main;
    std::vector<std::pair<std::string, std::string>> params;

    // The first parameter of that (lower-case) name.
    std::optional<std::string_view> param(std::string_view name) const;
};

// None when the parameters are malformed: a parameter without "=", an empty name, an unclosed
// quoted string or text after one. In a quoted string a backslash escapes only `"` and `\`;
// any other backslash is kept, because browsers send Windows paths ("C:\dir\a.mp4") without
// escaping them.
std::optional<ParameterizedValue> parse_parameterized(std::string_view value);

// An RFC 5987 ext-value (`UTF-8''%E7%94%B5.mp4`) decoded to UTF-8; none for a malformed value
// or a charset other than UTF-8 and ISO-8859-1.
std::optional<std::string> decode_ext_value(std::string_view value);

}  // namespace tarvelin::http
