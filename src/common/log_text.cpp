#include "common/log_text.hpp"

#include "common/log.hpp"

#include <cstdint>

namespace tarvelin {
namespace {

constexpr std::string_view ELLIPSIS = "…";

// Length of the well-formed UTF-8 sequence at `pos` and its code point, or 0 when ill-formed.
std::size_t sequence_at(std::string_view s, std::size_t pos, char32_t& code) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t c0 = byte(pos);
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c0 < 0x80) {
        code = c0;
        return 1;
    } else if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1;
        code = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2;
        code = c0 & 0x0F;
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3;
        code = c0 & 0x07;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (pos + need >= s.size()) return 0;
    for (std::size_t i = 1; i <= need; ++i) {
        std::uint8_t c = byte(pos + i);
        if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return 0;
        code = (code << 6) | (c & 0x3F);
    }
    return need + 1;
}

bool shown_escaped(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
}

void append_hex_bytes(std::string& out, std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (char ch : bytes) {
        auto c = static_cast<std::uint8_t>(ch);
        out += "\\x";
        out += DIGITS[c >> 4];
        out += DIGITS[c & 0x0F];
    }
}

// Where a cut at `limit` bytes ends without splitting a character.
std::size_t character_edge(std::string_view text, std::size_t limit) {
    std::size_t end = limit;
    while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

thread_local const std::vector<std::string>* pending_detail = nullptr;

}  // namespace

void append_escaped_for_log(std::string& out, std::string_view text, std::size_t limit) {
    const std::size_t start = out.size();
    std::string piece;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t code = 0;
        std::size_t length = sequence_at(text, pos, code);
        piece.clear();
        if (length == 0) {
            append_hex_bytes(piece, text.substr(pos, 1));
            length = 1;
        } else if (code == '\n') {
            piece = "\\n";
        } else if (shown_escaped(code)) {
            append_hex_bytes(piece, text.substr(pos, length));
        } else {
            piece.assign(text.substr(pos, length));
        }
        if (out.size() - start + piece.size() > limit) {
            out += ELLIPSIS;
            return;
        }
        out += piece;
        pos += length;
    }
}

std::string escape_for_log(std::string_view text) {
    std::string out;
    append_escaped_for_log(out, text);
    return out;
}

std::string log_cut(std::string_view text) {
    if (text.size() <= LOG_VALUE_LIMIT) return std::string(text);
    std::string out(text.substr(0, character_edge(text, LOG_VALUE_LIMIT)));
    out += ELLIPSIS;
    return out;
}

void EscapedMessageFlag::format(const spdlog::details::log_msg& message, const std::tm&,
                                spdlog::memory_buf_t& dest) {
    std::string text;
    append_escaped_for_log(text, std::string_view(message.payload.data(), message.payload.size()),
                           LOG_MESSAGE_LIMIT);
    if (pending_detail != nullptr) {
        for (const std::string& line : *pending_detail) {
            text += '\n';
            append_escaped_for_log(text, line, LOG_MESSAGE_LIMIT);
        }
    }
    dest.append(text.data(), text.data() + text.size());
}

std::unique_ptr<spdlog::custom_flag_formatter> EscapedMessageFlag::clone() const {
    return std::make_unique<EscapedMessageFlag>();
}

std::unique_ptr<spdlog::pattern_formatter> make_escaping_formatter(const std::string& pattern) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<EscapedMessageFlag>('v');
    formatter->set_pattern(pattern);
    return formatter;
}

void log_error_with_detail(std::string_view message, const std::vector<std::string>& detail) {
    // Sinks format on the thread that logs, so the detail travels beside the record.
    struct Pending {
        explicit Pending(const std::vector<std::string>& lines) { pending_detail = &lines; }
        ~Pending() { pending_detail = nullptr; }
    } pending(detail);
    logger().error("{}", message);
}

}  // namespace tarvelin
