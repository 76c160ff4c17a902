#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace tarvelin {

// The text by which a failed system call is told to the client and the log: the system's
// description of the error and the path it concerns ("No space left on device: /mnt/a.mp4").
inline std::string os_error_text(int error, std::string_view path) {
    std::string text = std::generic_category().message(error);
    if (!path.empty()) {
        text += ": ";
        text += path;
    }
    return text;
}

}  // namespace tarvelin
