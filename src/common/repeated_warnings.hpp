#pragma once

#include "common/log.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvelin {

// A client that repeats a refused request must not fill the disk with the same warning. Per
// client address and kind of warning (its format text), the first `burst` records of a window
// are written; the rest are only counted, and one line "<the last of them> … repeated N times
// from <address>" sums them up once the window has ended. Configuring starts afresh.
void configure_repeated_warnings(unsigned burst, std::chrono::milliseconds window);

// Whether a warning of this kind from this client is written now (false: it was counted, and
// `message` is kept for the summary; it is called only then).
bool admit_warning(std::string_view client, std::string_view kind,
                   const std::function<std::string()>& message);
// The same for records of another level (ERROR, say); their summary has that level too.
bool admit_repeated(std::string_view client, std::string_view kind,
                    const std::function<std::string()>& message, spdlog::level::level_enum level);

// Writes the summary lines of the windows that have ended (all of them when `everything`).
void flush_repeated_warnings(bool everything = false);

template <typename... Args>
void warn_from(std::string_view client, fmt::format_string<Args...> format, Args&&... args) {
    const fmt::string_view text = format;
    const std::string_view kind(text.data(), text.size());
    if (admit_warning(client, kind,
                      [&] { return fmt::vformat(text, fmt::make_format_args(args...)); })) {
        logger().warn(format, std::forward<Args>(args)...);
    }
}

}  // namespace tarvelin
