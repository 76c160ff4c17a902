#pragma once

#include "common/log.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tarvelin::testing {

// Installs a logger that writes "<level>: <message>" lines into memory, for as long as it lives.
class LogCapture {
  public:
    LogCapture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink->set_pattern("%l: %v");
        auto capture = std::make_shared<spdlog::logger>(LOGGER_NAME, sink);
        capture->set_level(spdlog::level::info);
        set_logger(capture);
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
