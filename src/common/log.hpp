#pragma once

#include <spdlog/logger.h>

#include <memory>

namespace tarvelin {

inline constexpr const char* LOGGER_NAME = "tarvelin";

// The one logger every module writes to. Until the service installs its sinks (and in unit
// tests) this is a logger without sinks, so records go nowhere.
spdlog::logger& logger();

// Replaces the logger; used once at start-up and by tests that capture log lines.
void set_logger(std::shared_ptr<spdlog::logger> logger);

}  // namespace tarvelin
