#pragma once

#include "common/log.hpp"
#include "common/log_text.hpp"
#include "common/repeated_warnings.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tarvelin::testing {

// Installs a logger that writes "<level>: <message>" lines into memory (the message escaped
// as the service's sinks escape it), for as long as it lives.
class LogCapture {
  public:
    LogCapture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink->set_formatter(make_escaping_formatter("%l: %v"));
        auto capture = std::make_shared<spdlog::logger>(LOGGER_NAME, sink);
        capture->set_level(spdlog::level::info);
        set_logger(capture);
        // Warnings held back for an earlier test don't hold back this one's.
        configure_repeated_warnings(5, std::chrono::seconds(60));
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() { set_logger(std::make_shared<spdlog::logger>(LOGGER_NAME)); }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(stream_.str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    void clear() { stream_.str(""); }

  private:
    std::ostringstream stream_;
};

}  // namespace tarvelin::testing
