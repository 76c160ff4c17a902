/*
 * Turns JSON values into compact text appended to a caller's string. to_json_text walks the tree
 * through write, which hands strings, doubles and signed integers to the same append functions
 * that piecewise callers use, so both routes give the same bytes. A string is copied if it is
 * plain ASCII, escaped if it is valid UTF-8, and otherwise repaired before it is escaped.
 */
#include "http/json_text.hpp"

#include "common/text.hpp"

#include <boost/json/serialize.hpp>

#include <charconv>
#include <cmath>

namespace tarvelin::http {
namespace {

// Copies each run that needs no escape with one append. In a"b the quote at index 1 sends out a,
// moves plain to 2, and the final append adds b. Bytes from 0x80 up pass through untouched, so the
// text must already be valid UTF-8.
void write_escaped(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        if (std::string_view escape = json_short_escape(c); !escape.empty()) {
            out += escape;
        } else {
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    out.append(text.substr(plain));
}

// Printable ASCII other than '"' and '\\' goes out as it is, and is valid UTF-8 without decoding.
bool is_plain(std::string_view text) {
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    }
    return true;
}

}  // namespace

// Strings reach replies from file names and client text; JSON text must stay valid UTF-8.
void append_json_string_part(std::string& out, std::string_view text) {
    if (is_plain(text)) {  // most names: nothing to check or escape
        out.append(text);
        return;
    }
    if (is_valid_utf8(text)) {
        write_escaped(out, text);
        return;
    }
    std::string repaired;
    append_utf8_replacing(repaired, text);
    write_escaped(out, repaired);
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    append_json_string_part(out, text);
    out += '"';
}

void append_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[400];  // room for the largest double in fixed notation
    // Without a precision, to_chars gives the shortest digits that read back the same, and the
    // fixed format rules out an exponent. A whole value such as 2.0 comes out as 2. Tiny values
    // fit the buffer too: 5e-324 takes 326 characters. No terminating null is written, so
    // result.ptr marks the end.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    out.append(buffer, result.ptr);
}

void append_json_number(std::string& out, std::int64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

namespace {

// Recurses once for each level of nesting, so stack use grows with the depth of the value.
void write(std::string& out, const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& member : value.get_object()) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, member.key());
                out += ':';
                write(out, member.value());
            }
            out += '}';
            break;
        }
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value.get_array()) {
                if (!first) out += ',';
                first = false;
                write(out, element);
            }
            out += ']';
            break;
        }
        case boost::json::kind::double_:
            append_json_number(out, value.get_double());
            break;
        case boost::json::kind::int64:
            append_json_number(out, value.get_int64());
            break;
        case boost::json::kind::string: {
            const auto& text = value.get_string();
            append_json_string(out, std::string_view(text.data(), text.size()));
            break;
        }
        // Null, booleans and unsigned 64-bit integers are left.
        default:
            out += boost::json::serialize(value);
    }
}

}  // namespace

std::string to_json_text(const boost::json::value& value) {
    std::string out;
    out.reserve(256);
    write(out, value);
    return out;
}

std::string_view json_short_escape(unsigned char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return {};
    }
}

}  // namespace tarvelin::http
