/*
 * Parses the header values of resumable uploads, and makes and checks upload ids. The parsers work
 * on views of the caller's text and answer none for malformed input, so a handler can refuse the
 * request before doing any work. Metadata is split into pairs first, and each value then goes
 * through the base64 decoder, whose refusal fails the whole header. Ids come from the kernel's
 * random source, and the test accepts exactly the form the generator writes.
 */
#include "uploads/tus_headers.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace tarvelin::uploads {
namespace {

// '=' yields -1 like any foreign character, so padding in a wrong place fails the decode.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::uint64_t> parse_upload_number(std::string_view text) {
    text = trim_spaces(text);
    // INT64_MAX has 19 digits, and the largest 19-digit number, 9999999999999999999, still fits 64
    // unsigned bits, so the later comparison is what enforces the 63-bit limit.
    if (text.empty() || text.size() > 19) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return value;
}

std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::array<int, 4> v{};
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            // Padding counts only as the third or fourth character of the last group.
            if (c == '=' && last && k >= 2) {
                v[static_cast<std::size_t>(k)] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return std::nullopt;  // a character after padding
            v[static_cast<std::size_t>(k)] = base64_value(c);
            if (v[static_cast<std::size_t>(k)] < 0) return std::nullopt;
        }
        // Four 6-bit values make 24 bits, high byte first. "TQ==" gives 0x4D0000 and so the single
        // byte 0x4D, while "TR==" gives 0x4D1000, whose dropped bits are not zero, and is refused.
        const std::uint32_t bits =
            (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        // Canonical form: the bits that padding drops must be zero.
        if (padding == 2 && (bits & 0xFFFF) != 0) return std::nullopt;
        if (padding == 1 && (bits & 0xFF) != 0) return std::nullopt;
        out += static_cast<char>((bits >> 16) & 0xFF);
        if (padding < 2) out += static_cast<char>((bits >> 8) & 0xFF);
        if (padding < 1) out += static_cast<char>(bits & 0xFF);
    }
    return out;
}

std::optional<std::map<std::string, std::string>> parse_upload_metadata(std::string_view text) {
    std::map<std::string, std::string> pairs;
    if (trim_spaces(text).empty()) return pairs;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view item = trim_spaces(text.substr(0, comma));
        const auto space = item.find(' ');
        const std::string_view key = item.substr(0, space);
        // A trailing comma leaves an empty last item, which fails here.
        if (key.empty()) return std::nullopt;
        std::string value;
        if (space != std::string_view::npos) {
            const std::string_view encoded = item.substr(space + 1);
            // Two spaces between key and value fail too, as the second stays in the encoded part.
            if (encoded.find(' ') != std::string_view::npos) return std::nullopt;
            auto decoded = decode_base64(encoded);
            if (!decoded) return std::nullopt;
            value = std::move(*decoded);
        }
        if (!pairs.emplace(std::string(key), std::move(value)).second) return std::nullopt;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return pairs;
}

std::string new_upload_id() {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        // A signal can interrupt the call and it may return fewer bytes than asked, so got tracks
        // how many are filled.
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += HEX[b >> 4];
        id += HEX[b & 0xF];
    }
    return id;
}

bool is_upload_id(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace tarvelin::uploads
