#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "uploads/tus_uploads.hpp"

namespace tarvelin::app {

namespace fs = std::filesystem;

struct Settings {
    // As read from the environment.
    std::string video_dir = "/mnt";
    int port = 8800;
    std::string app_dir = "/opt/tarvelin";
    std::string log_file = "/opt/tarvelin/tarvelin.log";
    // The log file's rotation and the password file's capacity (TARVELIN_LOG_MAX_BYTES,
    // TARVELIN_LOG_BACKUPS, TARVELIN_PASSWORD_MAX_KEYS, TARVELIN_PASSWORD_MAX_BYTES).
    std::size_t log_max_bytes = 50 * 1024 * 1024;
    std::size_t log_backups = 5;
    std::size_t password_max_keys = 10'000;
    std::size_t password_max_bytes = 8 * 1024 * 1024;
    std::string cache_dir = "/opt/tarvelin/cache";  // TARVELIN_CACHE_DIR: derived data

    // Derived once at start.
    fs::path video_root;     // VIDEO_ROOT
    fs::path password_file;  // PASSWORD_FILE
    fs::path static_dir;

    // The cache directory's bound: TARVELIN_CACHE_MAX_MB (default 2048).
    std::uint64_t cache_max_bytes = std::uint64_t(2048) << 20;
    // In-memory reply bodies waiting for slow clients: TARVELIN_REPLY_MEMORY_MB (default 64).
    // Past it they are moved into unnamed files in the cache directory (up to cache_max_bytes
    // of them), and past that refused with 503.
    std::uint64_t reply_memory_bytes = std::uint64_t(64) << 20;
    // The media worker binary (default: tarvelin-media-worker beside the running program) and
    // how many run at once.
    fs::path media_worker;
    std::size_t media_workers = 2;
    bool media_test_jobs = false;  // tests: the worker also serves its test jobs
    // Video transcoding for playback: jobs at once (TARVELIN_TRANSCODE_JOBS, default 1) and
    // the tallest picture it makes (TARVELIN_TRANSCODE_MAX_HEIGHT, default 720). A request
    // that finds every job taken waits this long for one before it is told to try later.
    std::size_t transcode_jobs = 1;
    std::size_t transcode_max_height = 720;
    std::chrono::milliseconds transcode_wait{5'000};

    // Internal limits; tests shorten the timeouts.
    std::chrono::milliseconds keep_alive_timeout{30'000};
    std::chrono::milliseconds request_timeout{30'000};  // header or body stalled this long
    std::size_t max_connections = 1024;
    std::size_t max_connections_per_client = 256;  // open connections from one client address
    std::size_t worker_threads = 4;
    // Failed unlocks of one folder from one client address: this many go unhindered, then each
    // further failure's reply waits unlock_delay_base, doubled per failure up to unlock_delay_max.
    // A success, or unlock_failure_memory without failures, forgets the count.
    unsigned unlock_free_failures = 5;
    std::chrono::milliseconds unlock_delay_base{1'000};
    std::chrono::milliseconds unlock_delay_max{30'000};
    std::chrono::milliseconds unlock_failure_memory{15 * 60'000};
    // A warning that one client repeats: the first few in a window are written, the rest counted
    // and summed up in one line when the window ends.
    unsigned repeated_warning_burst = 5;
    std::chrono::milliseconds repeated_warning_window{60'000};
    // The deepest directory an upload or a new directory may create, in levels below the media
    // root: anonymous clients can't grow the tree without bound.
    std::size_t max_created_depth = 64;
    // The search index: directories it may watch (0: as many as the system allows; tests
    // lower it), and searches allowed per second with their burst.
    std::size_t search_watch_limit = 0;
    double search_rate_per_second = 20;
    double search_burst = 40;

    // Resumable uploads: TARVELIN_UPLOAD_EXPIRY_SECONDS (default a day),
    // TARVELIN_UPLOAD_MAX_SIZE (bytes; default no limit but the free space), and the unfinished
    // uploads allowed per client address and in all, TARVELIN_UPLOAD_MAX_OPEN_PER_ADDRESS
    // (default 20) and TARVELIN_UPLOAD_MAX_OPEN (default 200).
    uploads::UploadSettings uploads;
};

using Environment = std::function<std::optional<std::string>(const char* name)>;

// Reads TARVELIN_VIDEO_DIR, TARVELIN_PORT, TARVELIN_APP_DIR, TARVELIN_LOG_FILE and
// TARVELIN_CACHE_DIR (a variable that is present is used even when empty) and
// TARVELIN_CACHE_MAX_MB, then the optional limits (TARVELIN_LOG_MAX_BYTES, TARVELIN_LOG_BACKUPS,
// TARVELIN_PASSWORD_MAX_KEYS, TARVELIN_PASSWORD_MAX_BYTES: positive decimal integers; empty or
// absent means the default) and derives the paths; then the optional upload settings above.
// Throws std::runtime_error with a message for the operator when a value is unusable.
Settings load_settings(const Environment& environment);

// The process environment.
Environment process_environment();

}  // namespace tarvelin::app
