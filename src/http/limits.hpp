#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace tarvelin::http {

// Every limit a connection lives under. The service sets these once at start from its settings
// (tests shorten the timeouts); the constants below are fixed.
struct ServerOptions {
    std::chrono::milliseconds keep_alive_timeout{30'000};  // parked between requests
    std::chrono::milliseconds request_timeout{30'000};     // a header, a body step, a write step
    std::size_t max_connections = 1024;
    std::size_t max_connections_per_client = 256;  // from one client address
    std::size_t header_limit = 16 * 1024;
    std::size_t form_limit = 1024 * 1024;   // url-encoded and multipart text-field bodies
    std::size_t field_limit = 64 * 1024;    // one text field of a multipart upload
    std::size_t discard_limit = 64 * 1024;  // a body sent to a route that takes none
    std::filesystem::path spool_dir;        // where upload file parts are spooled
    // In-memory reply bodies waiting for their clients: at most this much memory; past it a
    // body is moved into an unnamed file in reply_spill_dir (at most reply_spill_limit bytes
    // of them; past that, or without the directory, the reply is a 503).
    std::uint64_t reply_memory_limit = std::uint64_t(64) << 20;
    std::uint64_t reply_spill_limit = std::uint64_t(2048) << 20;
    std::filesystem::path reply_spill_dir;
};

// After a refusal that closes the connection, what the client still sends is read and dropped
// for this long, up to this much, so that the refusal isn't lost to a reset.
inline constexpr std::chrono::seconds DRAIN_TIME{2};
inline constexpr std::size_t DRAIN_LIMIT = 4 * 1024 * 1024;
// Replies of routes marked large_reply produced or sent at once.
inline constexpr std::size_t LARGE_REPLIES = 4;
// Past max_connections - max_connections / IDLE_CLOSE_SHARE open connections, parked ones are
// closed, oldest first, to make room for new ones.
inline constexpr std::size_t IDLE_CLOSE_SHARE = 16;
// How long accepting pauses after a failed accept (out of descriptors, say).
inline constexpr std::chrono::milliseconds ACCEPT_PAUSE{50};

// The steps of a connection that wait for its client, each with its own time.
enum class Step {
    read,   // a request's header, or one read of its body
    write,  // one write of a reply (a client that reads nothing this long is dropped)
    drain,  // reading what a refused client still sends
};

inline std::chrono::milliseconds step_time(const ServerOptions& options, Step step) {
    switch (step) {
        case Step::read:
        case Step::write:
            return options.request_timeout;
        case Step::drain:
            break;
    }
    return DRAIN_TIME;
}

}  // namespace tarvelin::http
