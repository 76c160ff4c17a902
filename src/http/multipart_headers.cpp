/*
 * Parses header values made of a main value and parameters separated by semicolons, such as
 * form-data; name="a". parse_parameterized splits the value and lowers the parameter names,
 * param() looks one up, and decode_ext_value decodes the charset'language'text form. Both parsing
 * functions return nullopt for a value they can't read.
 */
#include "http/multipart_headers.hpp"

#include "common/text.hpp"
#include "http/percent.hpp"

#include <cstdint>

namespace tarvelin::http {
namespace {

// ISO-8859-1 maps each byte to the code point of the same number.
std::string latin1_percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<std::uint8_t>(text[i]);
        // An escape that is cut short or has a non-hex digit stays in the text as a literal
        // percent sign.
        if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
            hex_digit_value(text[i + 2]) >= 0) {
            byte = static_cast<std::uint8_t>(hex_digit_value(text[i + 1]) * 16 +
                                             hex_digit_value(text[i + 2]));
            i += 2;
        }
        if (byte < 0x80) {
            out += static_cast<char>(byte);
        } else {
            // 0x80 to 0xFF need two bytes in UTF-8: %E9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

}  // namespace

// The comparison is exact and stored names are lower case, so ask in lower case. The first of
// several equal names wins. The view lives no longer than this object.
std::optional<std::string_view> ParameterizedValue::param(std::string_view name) const {
    for (const auto& [key, value] : params) {
        if (key == name) return value;
    }
    return std::nullopt;
}

std::optional<ParameterizedValue> parse_parameterized(std::string_view value) {
    ParameterizedValue out;
    std::size_t i = value.find(';');
    out.main = trim_ows(value.substr(0, i));
    // Each round starts with i on a semicolon; without one, i is npos and the loop is skipped.
    while (i < value.size()) {
        ++i;  // past ';'
        while (i < value.size() && is_ows(value[i])) ++i;
        if (i == value.size()) break;  // a trailing ';' is harmless
        std::size_t eq = value.find_first_of("=;", i);
        // A parameter without an equals sign fails the whole value, as b does in a; b; c=1.
        if (eq == std::string_view::npos || value[eq] != '=') return std::nullopt;
        std::string name = to_lower_ascii(trim_ows(value.substr(i, eq - i)));
        if (name.empty()) return std::nullopt;
        i = eq + 1;
        while (i < value.size() && is_ows(value[i])) ++i;
        std::string param;
        if (i < value.size() && value[i] == '"') {
            ++i;
            bool closed = false;
            while (i < value.size()) {
                char c = value[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // Only an escaped quote or backslash loses its backslash, so C:\dir\a.txt in
                // quotes comes through unchanged.
                if (c == '\\' && i < value.size() && (value[i] == '"' || value[i] == '\\')) {
                    c = value[i++];
                }
                param += c;
            }
            if (!closed) return std::nullopt;
            while (i < value.size() && is_ows(value[i])) ++i;
            if (i < value.size() && value[i] != ';') return std::nullopt;
        } else {
            std::size_t end = value.find(';', i);
            if (end == std::string_view::npos) end = value.size();
            param = trim_ows(value.substr(i, end - i));
            i = end;
        }
        out.params.emplace_back(std::move(name), std::move(param));
    }
    return out;
}

std::optional<std::string> decode_ext_value(std::string_view value) {
    std::size_t first = value.find('\'');
    if (first == std::string_view::npos) return std::nullopt;
    // What lies between the two quotes, the language tag, is skipped: UTF-8'en'a%20b gives the
    // charset UTF-8 and the text a%20b.
    std::size_t second = value.find('\'', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view charset = value.substr(0, first);
    std::string_view encoded = value.substr(second + 1);
    if (iequals_ascii(charset, "UTF-8")) return percent_decode(encoded, false);
    if (iequals_ascii(charset, "ISO-8859-1")) return latin1_percent_decode(encoded);
    return std::nullopt;
}

}  // namespace tarvelin::http
