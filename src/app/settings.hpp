#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarvelin::app {

namespace fs = std::filesystem;

struct Settings {
    // As read from the environment.
    std::string video_dir = "/mnt";
    int port = 8800;
    std::string app_dir = "/opt/tarvelin";
    std::string log_file = "/opt/tarvelin/tarvelin.log";
    std::string cache_dir = "/opt/tarvelin/cache";  // TARVELIN_CACHE_DIR: derived data

    // Derived once at start.
    fs::path video_root;     // VIDEO_ROOT
    fs::path password_file;  // PASSWORD_FILE
    fs::path static_dir;

    // Internal limits; tests shorten the timeouts.
    std::chrono::milliseconds keep_alive_timeout{30'000};
    std::chrono::milliseconds request_timeout{30'000};  // header or body stalled this long
    std::size_t max_connections = 1024;
    std::size_t worker_threads = 4;
    // The search index: directories it may watch (0: as many as the system allows; tests
    // lower it), and searches allowed per second with their burst.
    std::size_t search_watch_limit = 0;
    double search_rate_per_second = 20;
    double search_burst = 40;
};

using Environment = std::function<std::optional<std::string>(const char* name)>;

// Reads TARVELIN_VIDEO_DIR, TARVELIN_PORT, TARVELIN_APP_DIR, TARVELIN_LOG_FILE and
// TARVELIN_CACHE_DIR (a variable
// that is present is used even when empty) and derives the paths. Throws std::runtime_error
// with a message for the operator when a value is unusable.
Settings load_settings(const Environment& environment);

// The process environment.
Environment process_environment();

}  // namespace tarvelin::app
