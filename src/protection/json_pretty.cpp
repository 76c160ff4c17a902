#include "protection/json_pretty.hpp"

#include "http/json_text.hpp"

#include <boost/json/string.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace tarvelin::protection {
namespace {

void append_u_escape(std::string& out, unsigned unit) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
    out += buffer;
}

// The text is valid UTF-8: the JSON reader refuses anything else.
void append_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (std::string_view escape = http::json_short_escape(c); !escape.empty()) {
                out += escape;
            } else if (c < 0x20 || c == 0x7f) {
                append_u_escape(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        std::uint32_t code = c & (length == 4 ? 0x07 : length == 3 ? 0x0F : 0x1F);
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (code > 0xFFFF) {
            code -= 0x10000;
            append_u_escape(out, 0xD800 + (code >> 10));
            append_u_escape(out, 0xDC00 + (code & 0x3FF));
        } else {
            append_u_escape(out, code);
        }
        i += length;
    }
    out += '"';
}

// Shortest round-trip digits, laid out as a float: fixed notation for exponents from -4 to 15
// with at least one digit after the point, scientific ("1e+16", "1.5e-07") beyond.
void append_double(std::string& out, double number) {
    if (std::isinf(number)) {
        // The reader turns an overflowing literal into infinity; this one reads back the same.
        out += number < 0 ? "-1e999" : "1e999";
        return;
    }
    char buffer[64];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    std::size_t e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    int exponent = std::stoi(std::string(sci.substr(e + 1)));
    bool negative = !mantissa.empty() && mantissa.front() == '-';
    if (negative) mantissa.remove_prefix(1);
    std::string digits;
    for (char ch : mantissa) {
        if (ch != '.') digits += ch;
    }
    if (negative) out += '-';
    if (exponent < -4 || exponent >= 16) {
        out += digits.front();
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        char exp_text[16];
        std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+',
                      exponent < 0 ? -exponent : exponent);
        out += exp_text;
    } else if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        auto integer_digits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= integer_digits) {
            out += digits;
            out.append(integer_digits - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, integer_digits);
            out += '.';
            out.append(digits, integer_digits);
        }
    }
}

void append_value(std::string& out, const boost::json::value& value, std::size_t depth) {
    auto newline = [&](std::size_t level) {
        out += '\n';
        out.append(level * 2, ' ');
    };
    switch (value.kind()) {
        case boost::json::kind::object: {
            const auto& object = value.get_object();
            if (object.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& member : object) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                append_string(out, member.key());
                out += ": ";
                append_value(out, member.value(), depth + 1);
            }
            newline(depth);
            out += '}';
            return;
        }
        case boost::json::kind::array: {
            const auto& array = value.get_array();
            if (array.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& element : array) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                append_value(out, element, depth + 1);
            }
            newline(depth);
            out += ']';
            return;
        }
        case boost::json::kind::string:
            append_string(out, value.get_string());
            return;
        case boost::json::kind::int64:
            out += std::to_string(value.get_int64());
            return;
        case boost::json::kind::uint64:
            out += std::to_string(value.get_uint64());
            return;
        case boost::json::kind::double_:
            append_double(out, value.get_double());
            return;
        case boost::json::kind::bool_:
            out += value.get_bool() ? "true" : "false";
            return;
        case boost::json::kind::null:
            out += "null";
            return;
    }
}

}  // namespace

std::string to_pretty_ascii_json(const boost::json::value& value) {
    std::string out;
    append_value(out, value, 0);
    return out;
}

}  // namespace tarvelin::protection
