#pragma once

#include "common/unique_fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarvelin::library {

// A media file the access phase (src/access/) found, decided and opened: the one type every
// route that sends or reads a media file works with, from the phase to the socket.
struct OpenedMedia {
    // O_RDONLY | O_NONBLOCK | O_CLOEXEC: the very file that was checked (on the event loop's
    // road, an O_PATH descriptor: nothing is read there but what the kernel holds). Closed when
    // the file exists but may not be read (its mode, say); `open_error` then holds the errno,
    // and the caller fails as it would on a read error.
    UniqueFd fd;
    int open_error = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;         // modification time in nanoseconds since the epoch
    std::filesystem::path full;        // its resolved path, for log lines ("Serving video: {full}")
    std::string relative;              // its relative path below the root ("movies/a.mp4")
    std::string extension;             // lower case with its dot, a supported one
    bool in_protected_folder = false;  // a protected key governs its folder (the cookie opened it)
    // O_RDONLY | O_DIRECTORY descriptor of the folder holding the file, as resolved: what lies
    // beside it (subtitles, a cover) is opened beneath this, never by its path. Closed on the
    // event loop's road.
    UniqueFd directory;

    std::string name() const { return full.filename().string(); }
};

}  // namespace tarvelin::library
