#pragma once

#include <spdlog/logger.h>

#include <concepts>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tarvelin {

inline constexpr const char* LOGGER_NAME = "tarvelin";

// The one logger every module writes to. Until the service installs its sinks (and in unit
// tests) this is a logger without sinks, so records go nowhere.
spdlog::logger& logger();

// A value from a client or the disk is cut to this many bytes in a log line.
inline constexpr std::size_t LOG_VALUE_LIMIT = 512;

// A value cut for a log line: at most LOG_VALUE_LIMIT bytes, ending at a character's edge,
// followed by "…" when something was cut. Escaping control characters is left to the log's
// formatter, which does it for every record.
std::string log_cut(std::string_view text);
template <typename Path>
requires std::same_as<Path, std::filesystem::path> std::string log_cut(const Path& path) {
    return log_cut(std::string_view(path.native()));
}

// Replaces the logger; used once at start-up and by tests that capture log lines.
void set_logger(std::shared_ptr<spdlog::logger> logger);

}  // namespace tarvelin
