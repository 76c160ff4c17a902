#pragma once

#include "common/log.hpp"

#include <spdlog/pattern_formatter.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin {

// However a line is put together, its message is cut to this many bytes once escaped.
inline constexpr std::size_t LOG_MESSAGE_LIMIT = 4096;

// `text` as the log writes it: a line break as the two characters "\n", every other control
// character (C0, DEL, C1), U+2028, U+2029 and every byte that isn't part of well-formed UTF-8 as
// "\xNN" per byte. When the result would pass `limit` bytes it is cut there, at a character's
// edge, and "…" is added.
void append_escaped_for_log(std::string& out, std::string_view text,
                            std::size_t limit = static_cast<std::size_t>(-1));
std::string escape_for_log(std::string_view text);

// The "%v" of every sink's pattern: the message with escape_for_log applied and cut to
// LOG_MESSAGE_LIMIT, so that nothing a client sends can start a line of its own. Lines of
// diagnostic detail given to log_error_with_detail follow the message, each escaped the same way.
class EscapedMessageFlag : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& message, const std::tm& time,
                spdlog::memory_buf_t& dest) override;
    std::unique_ptr<custom_flag_formatter> clone() const override;
};

// A pattern formatter whose "%v" is EscapedMessageFlag.
std::unique_ptr<spdlog::pattern_formatter> make_escaping_formatter(const std::string& pattern);

// Logs an ERROR record whose message is followed by further lines of diagnostic detail; each of
// those lines is escaped like a message, so only the breaks between them are line breaks.
void log_error_with_detail(std::string_view message, const std::vector<std::string>& detail);

}  // namespace tarvelin
