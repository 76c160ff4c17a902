/*
 * Decodes percent escapes, and splits form text at its separators before decoding each part, so
 * that an escaped `%26` or `%3D` stays inside its name or value.
 */
#include "http/percent.hpp"

#include "common/text.hpp"

#include <cstdint>

namespace tarvelin::http {
std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    std::string run;  // decoded bytes of the current run of escapes
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
            hex_digit_value(text[i + 2]) >= 0) {
            // Bytes are collected rather than decoded one by one because a character can span
            // several escapes: `%E7%94%B5` is three bytes but one character. An escaped `%2B`
            // lands here too, so it stays a plus.
            run +=
                static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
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
        // Only the first `=` splits: `a=b=c` gives the name `a` and the value `b=c`.
        std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        pairs.emplace_back(percent_decode(name, true), percent_decode(value, true));
    }
    return pairs;
}

}  // namespace tarvelin::http
