#pragma once

#include <spdlog/sinks/sink.h>

#include <memory>
#include <string>
#include <vector>

namespace tarvelin::app {

// The one line layout: "2024-05-01 10:20:30,123 - tarvelin - INFO - message".
void apply_log_format(spdlog::sinks::sink& sink);

// Creates the log file's directory, then installs the "tarvelin" logger at INFO with two sinks:
// the file (appended) and standard error. Throws when the file can't be opened.
void setup_logging(const std::string& log_file);

}  // namespace tarvelin::app
