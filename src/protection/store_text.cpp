/*
 * Checks the text of a password file as JSON and splits an object into members without building a
 * document. is_valid_store_json has to accept the text first: the scanners behind object_members
 * and decode_json_string look for token ends only and don't check the grammar again.
 * object_members decodes the keys but leaves each value as a view into the input, so that text
 * must outlive the members. A nested value can be passed on to the same functions when it is
 * needed.
 */
#include "protection/store_text.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cstdint>
#include <unordered_map>

namespace tarvelin::protection {
namespace json = boost::json;
namespace {

// Accepts every event: the parser itself checks the grammar and the depth.
struct Validator {
    // -1 converts to the largest std::size_t, so the handler sets no size limits of its own; the
    // one limit is the depth given to the parser.
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;
    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_array_begin(json::error_code&) { return true; }
    bool on_array_end(std::size_t, json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) { return true; }
    bool on_object_end(std::size_t, json::error_code&) { return true; }
    bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
    bool on_double(double, json::string_view, json::error_code&) { return true; }
    bool on_bool(bool, json::error_code&) { return true; }
    bool on_null(json::error_code&) { return true; }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t i) {
    while (i < text.size() && is_space(text[i])) ++i;
    return i;
}

// The position after the string token that starts at text[i].
std::size_t skip_string(std::string_view text, std::size_t i) {
    // A backslash takes the next character with it, so an escaped quote doesn't end the string. In
    // "a\\" the second backslash is the one skipped, and the quote after it closes the token.
    for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return i;
}

// The position after the value that starts at text[i]; iterative, so any depth is fine.
std::size_t skip_value(std::string_view text, std::size_t i) {
    std::size_t depth = 0;
    // Each pass consumes one token. The body runs at least once, so a plain scalar ends after one
    // pass at depth 0. For [1,{"a":2}] the depth goes 1, 2, 1, 0 and the result is 11, just past
    // the last bracket. Brackets inside strings don't count, because strings are skipped whole.
    do {
        i = skip_space(text, i);
        if (i >= text.size()) return i;
        const char c = text[i];
        if (c == '"') {
            i = skip_string(text, i);
        } else if (c == '{' || c == '[') {
            ++depth;
            ++i;
        } else if (c == '}' || c == ']') {
            --depth;
            ++i;
        } else if (c == ',' || c == ':') {
            ++i;
        } else {
            while (i < text.size() && !is_space(text[i]) && text[i] != ',' && text[i] != '}' &&
                   text[i] != ']') {
                ++i;
            }
        }
    } while (depth > 0);
    return i;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Takes a whole code point, with surrogates already joined. U+20AC falls in the three-byte range
// and gives E2 82 AC: the top 4 bits, then 6, then 6.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::uint32_t read_unit(std::string_view raw, std::size_t i) {
    std::uint32_t unit = 0;
    for (std::size_t k = 0; k < 4 && i + k < raw.size(); ++k) {
        unit = unit * 16 + static_cast<std::uint32_t>(hex_value(raw[i + k]));
    }
    return unit;
}

}  // namespace

bool is_valid_store_json(std::string_view text) {
    json::parse_options options;
    // Replaces Boost.JSON's much lower default depth, which would refuse files that the store
    // accepts.
    options.max_depth = MAX_STORE_DEPTH;
    json::basic_parser<Validator> parser(options);
    json::error_code error;
    // The false says that no more input follows, so a value cut off in the middle is an error. The
    // parser stops after one complete value without an error, and comparing the count catches the
    // rest: "{}x" consumes 2 of 3 characters and is refused.
    std::size_t used = parser.write_some(false, text.data(), text.size(), error);
    return !error && used == text.size();
}

std::string decode_json_string(std::string_view raw) {
    std::string out;
    // Starts at 1 to step over the opening quote and stops at the closing one; an escaped quote is
    // consumed below and never reaches this test.
    for (std::size_t i = 1; i < raw.size() && raw[i] != '"';) {
        if (raw[i] != '\\') {
            out += raw[i++];
            continue;
        }
        const char kind = i + 1 < raw.size() ? raw[i + 1] : '\\';
        if (kind != 'u') {
            static constexpr std::string_view SHORT = "\"\\/bfnrt";
            static constexpr std::string_view MEANS = "\"\\/\b\f\n\r\t";
            // The two tables run in parallel: "n" is at index 5 in SHORT, and MEANS holds the line
            // feed at index 5.
            std::size_t which = SHORT.find(kind);
            out += which == std::string_view::npos ? kind : MEANS[which];
            i += 2;
            continue;
        }
        std::uint32_t code = read_unit(raw, i + 2);
        i += 6;
        // The reader refused lone surrogates, so a high one is followed by its low one.
        if (code >= 0xD800 && code <= 0xDBFF && i + 5 < raw.size() && raw[i] == '\\') {
            code = 0x10000 + ((code - 0xD800) << 10) + (read_unit(raw, i + 2) - 0xDC00);
            i += 6;
        }
        append_utf8(out, code);
    }
    return out;
}

std::optional<std::vector<RawMember>> object_members(std::string_view text) {
    std::size_t i = skip_space(text, 0);
    // None means "not an object"; an empty object gives an empty list instead.
    if (i >= text.size() || text[i] != '{') return std::nullopt;
    std::vector<RawMember> members;
    std::unordered_map<std::string, std::size_t> places;
    i = skip_space(text, i + 1);
    while (i < text.size() && text[i] == '"') {
        const std::size_t key_end = skip_string(text, i);
        std::string key = decode_json_string(text.substr(i, key_end - i));
        i = skip_space(text, key_end);
        i = skip_space(text, i + 1);  // the ":"
        const std::size_t value_end = skip_value(text, i);
        std::string_view value = text.substr(i, value_end - i);
        if (auto [place, added] = places.try_emplace(key, members.size()); added) {
            members.push_back({std::move(key), value});
        } else {
            members[place->second].value = value;
        }
        i = skip_space(text, value_end);
        // After the last member i stands on "}", which is no quote, and that ends the loop.
        if (i < text.size() && text[i] == ',') i = skip_space(text, i + 1);
    }
    return members;
}

}  // namespace tarvelin::protection
