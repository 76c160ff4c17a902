#include "http/percent.hpp"

#include <cstdint>

namespace tarvelin::http {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Appends `bytes` as UTF-8, replacing each maximal ill-formed subpart with U+FFFD
// (the Unicode standard's "maximal subpart" practice, as Python's decoder does).
void append_utf8_replacing(std::string& out, std::string_view bytes) {
    std::size_t i = 0;
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    while (i < bytes.size()) {
        std::uint8_t c0 = b(i);
        if (c0 < 0x80) {
            out += static_cast<char>(c0);
            ++i;
            continue;
        }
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
            out += REPLACEMENT;
            ++i;
            continue;
        }
        std::size_t j = 1;
        for (; j <= need && i + j < bytes.size(); ++j) {
            std::uint8_t c = b(i + j);
            std::uint8_t min = j == 1 ? lo : 0x80, max = j == 1 ? hi : 0xBF;
            if (c < min || c > max) break;
        }
        if (j == need + 1) {
            out.append(bytes.substr(i, need + 1));
        } else {
            out += REPLACEMENT;  // the valid prefix [i, i+j) is one maximal subpart
        }
        i += j;
    }
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    std::string run;  // decoded bytes of the current run of escapes
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '%' && i + 2 < text.size() + 0 && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            run += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 3;
            continue;
        }
        if (!run.empty()) {
            append_utf8_replacing(out, run);
            run.clear();
        }
        out += (plus_is_space && text[i] == '+') ? ' ' : text[i];
        ++i;
    }
    if (!run.empty()) append_utf8_replacing(out, run);
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_url_encoded(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        std::size_t amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        pairs.emplace_back(percent_decode(name, true), percent_decode(value, true));
    }
    return pairs;
}

}  // namespace tarvelin::http
