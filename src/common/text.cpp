#include "common/text.hpp"

#include <cstdint>

namespace tarvelin {
namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one well-formed UTF-8 sequence at `pos`; returns its length, or 0 when ill-formed.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& out) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t c0 = b(pos);
    if (c0 < 0x80) {
        out = c0;
        return 1;
    }
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1;
        out = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2;
        out = c0 & 0x0F;
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3;
        out = c0 & 0x07;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (pos + need >= s.size()) {
        return 0;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        std::uint8_t c = b(pos + i);
        std::uint8_t min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
        if (c < min || c > max) {
            return 0;
        }
        out = (out << 6) | (c & 0x3F);
    }
    return need + 1;
}

// True when `bytes` (2 or 3 of them) can begin a well-formed sequence.
bool is_valid_prefix(std::string_view bytes) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::uint8_t c0 = b(0);
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2;
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        return false;
    }
    if (bytes.size() > need) return false;
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        std::uint8_t min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
        if (b(i) < min || b(i) > max) return false;
    }
    return true;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c;
        std::size_t n = decode_at(text, begin, c);
        if (n == 0 || !is_unicode_space(c)) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last sequence (at most 4 bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        char32_t c;
        std::size_t n = decode_at(text, start, c);
        if (n != end - start || !is_unicode_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c;
        std::size_t n = decode_at(text, pos, c);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

void append_utf8_replacing(std::string& out, std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    for (std::size_t pos = 0; pos < bytes.size();) {
        char32_t c;
        std::size_t n = decode_at(bytes, pos, c);
        if (n > 0) {
            out.append(bytes.substr(pos, n));
            pos += n;
            continue;
        }
        // The maximal subpart: the longest prefix of a well-formed sequence (at least one byte).
        std::size_t length = 1;
        for (std::size_t k = 2; k <= 3 && pos + k <= bytes.size(); ++k) {
            if (!is_valid_prefix(bytes.substr(pos, k))) break;
            length = k;
        }
        out += REPLACEMENT;
        pos += length;
    }
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        char32_t c;
        std::size_t n = decode_at(text, pos, c);
        pos += n == 0 ? 1 : n;
    }
    return count;
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && is_ows(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ows(text.back())) text.remove_suffix(1);
    return text;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace tarvelin
