#pragma once

#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tarvelin::app {

// The log file is rotated by size: when it would pass `max_bytes` it becomes "<name>.1.<ext>"
// (older ones move up one number) and a new file is started; `backups` rotated files are kept.
struct LogRotation {
    std::size_t max_bytes = 50 * 1024 * 1024;
    std::size_t backups = 5;
};

// The one line layout: "2024-05-01 10:20:30,123 - tarvelin - INFO - message", the message
// escaped (see EscapedMessageFlag).
void apply_log_format(spdlog::sinks::sink& sink);

// Creates the log file's directory, then installs the "tarvelin" logger at INFO with two sinks:
// the file (appended, rotated by size) and standard error. Throws when the file can't be opened.
void setup_logging(const std::string& log_file, LogRotation rotation = {});

}  // namespace tarvelin::app
