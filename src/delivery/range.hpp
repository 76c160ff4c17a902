#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvelin::delivery {

// Index of the last byte of the first window of a video that a request without a usable range
// gets: bytes 0 to 2097152, that is 2 MiB and one byte.
inline constexpr std::int64_t VIDEO_WINDOW_LAST = 2097152;

// A decimal integer as the range header of video requests accepts it: surrounding white space
// (bytes 0x09-0x0D, 0x20, 0x85, 0xA0, the header's bytes taken as Latin-1), an optional sign,
// and ASCII digits with single "_" allowed between digits ("1_000"). Values beyond the int64
// range saturate: callers only clamp and compare them against a file size, so a saturated value
// gives the same answer as the exact one. Nothing else parses: "", " ", "1 2", "_1", "1_".
std::optional<std::int64_t> parse_decimal_integer(std::string_view text);

// The byte range a video reply covers. `end` may precede `start` (a start past the last byte,
// "bytes=100-50", an empty file): such a range can't be sent.
struct VideoRange {
    std::int64_t start = 0;
    std::int64_t end = -1;

    bool satisfiable() const { return start <= end; }
    std::uint64_t length() const { return satisfiable() ? std::uint64_t(end - start) + 1 : 0; }
};

// The range of a video reply from the request's Range header. The text after the last "=" is
// split at every "-" into exactly two numbers; an empty first number is 0 (not a suffix) and an
// empty second one the last byte; the end is clamped to the last byte and the start to 0.
// Anything else, and a missing or empty header, gives the first window (bytes 0 to 2097152).
VideoRange choose_video_range(std::optional<std::string_view> header, std::uint64_t size);

// A byte range for images and audio, read with the usual HTTP rules: one "bytes=" range of the
// form "a-b", "a-" or "-suffix".
struct ByteRangeChoice {
    enum class Kind {
        whole,          // no usable Range (absent, malformed, several ranges): send everything
        partial,        // send [first, last]
        unsatisfiable,  // answer 416
    };
    Kind kind = Kind::whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

ByteRangeChoice choose_byte_range(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace tarvelin::delivery
