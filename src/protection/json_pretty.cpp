/*
 * Re-lays out JSON text in one forward pass and turns its strings into ASCII, without building a
 * document tree. The main loop skips whitespace, looks at one character and either emits
 * punctuation, hands a whole string token to copy_string or copies a number or literal. Strings
 * already in JSON form and plain text share the same escaping helpers, so a character is spelled
 * alike by either route. Nesting is just a counter, which relies on the brackets being balanced;
 * the input must be validated first.
 */
#include "protection/json_pretty.hpp"

#include "http/json_text.hpp"

#include <cstdint>
#include <cstdio>

namespace tarvelin::protection {
namespace {

void append_u_escape(std::string& out, unsigned unit) {
    // Room for backslash, "u", four digits and the terminator, 7 bytes in all; callers pass at
    // most 0xFFFF.
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
    out += buffer;
}

void append_ascii(std::string& out, unsigned char c) {
    // Short escapes are tried first because characters such as newline also fall in the control
    // range below.
    if (std::string_view escape = http::json_short_escape(c); !escape.empty()) {
        out += escape;
    } else if (c < 0x20 || c == 0x7f) {
        append_u_escape(out, c);
    } else {
        out += static_cast<char>(c);
    }
}

// One UTF-8 sequence of valid text at `i` as "\u" escapes; returns its length.
std::size_t append_non_ascii(std::string& out, std::string_view text, std::size_t i) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    std::uint32_t code = c & (length == 4 ? 0x07 : length == 3 ? 0x0F : 0x1F);
    // The bound on i + k keeps a sequence cut off at the end from being read past the text.
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
        code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    // Example: U+1F600 minus 0x10000 is 0xF600; its high bits 0x3D give d83d and its low ten bits
    // 0x200 give de00.
    if (code > 0xFFFF) {
        code -= 0x10000;
        append_u_escape(out, 0xD800 + (code >> 10));
        append_u_escape(out, 0xDC00 + (code & 0x3FF));
    } else {
        append_u_escape(out, code);
    }
    return length;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Re-writes the JSON string token starting at text[i] (the opening quote) in the escaped ASCII
// form; returns the position after its closing quote.
std::size_t copy_string(std::string& out, std::string_view text, std::size_t i) {
    out += '"';
    ++i;
    // Escapes are consumed whole below, so an escaped quote can't be taken for the closing one.
    while (i < text.size() && text[i] != '"') {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\' && i + 1 < text.size()) {
            char kind = text[i + 1];
            if (kind == 'u' && i + 5 < text.size()) {
                unsigned unit = 0;
                // The digits 00E9 accumulate as 0, 0, 14, 233, then come out as 00e9.
                for (std::size_t k = 2; k < 6; ++k) unit = unit * 16 + hex_value(text[i + k]);
                if (unit < 0x80) {
                    append_ascii(out, static_cast<unsigned char>(unit));
                } else {
                    append_u_escape(out, unit);  // surrogate pairs stay pairs
                }
                i += 6;
                continue;
            }
            static constexpr std::string_view SHORT = "\"\\/bfnrt";
            static constexpr std::string_view MEANS = "\"\\/\b\f\n\r\t";
            std::size_t which = SHORT.find(kind);
            // The escape is decoded and then escaped again by append_ascii, so equal characters
            // get equal spelling.
            append_ascii(out, static_cast<unsigned char>(
                                  which == std::string_view::npos ? kind : MEANS[which]));
            i += 2;
        } else if (c < 0x80) {
            append_ascii(out, c);
            ++i;
        } else {
            i += append_non_ascii(out, text, i);
        }
    }
    out += '"';
    return i + 1;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

// Takes plain text, not a JSON token: a backslash here is a character to escape, unlike in
// copy_string.
void append_ascii_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            append_ascii(out, c);
            ++i;
        } else {
            i += append_non_ascii(out, text, i);
        }
    }
    out += '"';
}

std::string to_pretty_ascii_json(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    std::size_t depth = 0;
    auto newline = [&] {
        out += '\n';
        out.append(depth * 2, ' ');
    };
    auto next_token = [&](std::size_t i) {
        while (i < text.size() && is_space(text[i])) ++i;
        return i;
    };
    for (std::size_t i = next_token(0); i < text.size(); i = next_token(i)) {
        const char c = text[i];
        switch (c) {
            case '{':
            case '[': {
                // Looks past whitespace, so "{ }" becomes "{}" and leaves depth untouched.
                const std::size_t after = next_token(i + 1);
                const char close = c == '{' ? '}' : ']';
                if (after < text.size() && text[after] == close) {
                    out += c;
                    out += close;
                    i = after + 1;
                } else {
                    out += c;
                    ++depth;
                    newline();
                    ++i;
                }
                break;
            }
            case '}':
            case ']':
                // Lowered before the line break, so the closing bracket lines up with the line
                // that opened it.
                --depth;
                newline();
                out += c;
                ++i;
                break;
            case ',':
                out += ',';
                newline();
                ++i;
                break;
            case ':':
                out += ": ";
                ++i;
                break;
            case '"':
                i = copy_string(out, text, i);
                break;
            default: {
                // A number or a literal, copied as written.
                std::size_t end = i;
                // The first character is never one of these stops, so the loop always advances.
                while (end < text.size() && !is_space(text[end]) && text[end] != ',' &&
                       text[end] != '}' && text[end] != ']' && text[end] != ':') {
                    ++end;
                }
                out.append(text, i, end - i);
                i = end;
                break;
            }
        }
    }
    return out;
}

}  // namespace tarvelin::protection
