// Feeds arbitrary Range headers and file sizes to the range choosers. A video range must stay
// inside the file (or be marked unsatisfiable, never a negative length) and match the rule
// spelled out step by step below; an image/audio range must lie inside the file.
#include "delivery/range.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

using tarvelin::delivery::ByteRangeChoice;
using tarvelin::delivery::choose_byte_range;
using tarvelin::delivery::choose_video_range;
using tarvelin::delivery::parse_decimal_integer;
using tarvelin::delivery::VIDEO_WINDOW_LAST;
using tarvelin::delivery::VideoRange;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

VideoRange window(std::uint64_t size) {
    return {0, std::min<std::int64_t>(VIDEO_WINDOW_LAST, static_cast<std::int64_t>(size) - 1)};
}

// The video rule, one step at a time: after the last "=", exactly two pieces around "-", an
// empty start is 0, an empty end is the last byte, then clamping; anything else the window.
VideoRange reference(std::optional<std::string_view> header, std::uint64_t size) {
    if (!header || header->empty()) return window(size);
    std::string_view text = *header;
    if (auto eq = text.rfind('='); eq != std::string_view::npos) text = text.substr(eq + 1);
    std::vector<std::string_view> pieces;
    for (std::size_t from = 0;;) {
        std::size_t dash = text.find('-', from);
        pieces.push_back(text.substr(from, dash - from));
        if (dash == std::string_view::npos) break;
        from = dash + 1;
    }
    if (pieces.size() != 2) return window(size);
    const std::int64_t last = static_cast<std::int64_t>(size) - 1;
    std::optional<std::int64_t> start = pieces[0].empty() ? 0 : parse_decimal_integer(pieces[0]);
    std::optional<std::int64_t> end = pieces[1].empty() ? last : parse_decimal_integer(pieces[1]);
    if (!start || !end) return window(size);
    return {std::max<std::int64_t>(0, *start), std::min(*end, last)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Eight bytes of file size (up to the largest off_t), a flag for "no header", the header.
    if (size < 9) return 0;
    std::uint64_t file_size;
    std::memcpy(&file_size, data, sizeof file_size);
    file_size &= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (data[8] & 1) file_size %= 4096;  // small files, where clamping matters most
    std::optional<std::string_view> header;
    if (!(data[8] & 2))
        header = std::string_view(reinterpret_cast<const char*>(data) + 9, size - 9);

    VideoRange video = choose_video_range(header, file_size);
    if (video.satisfiable()) {
        if (video.start < 0 || static_cast<std::uint64_t>(video.end) >= file_size) {
            fail("a video range outside the file");
        }
        if (video.length() != static_cast<std::uint64_t>(video.end - video.start) + 1) {
            fail("a video length that doesn't match its range");
        }
    } else if (video.length() != 0) {
        fail("an unsatisfiable video range with a length");
    }
    VideoRange expected = reference(header, file_size);
    if (video.start != expected.start || video.end != expected.end) {
        fail("the video range differs from the rule");
    }

    ByteRangeChoice bytes = choose_byte_range(header, file_size);
    if (bytes.kind == ByteRangeChoice::Kind::partial &&
        (bytes.first > bytes.last || bytes.last >= file_size)) {
        fail("an image/audio range outside the file");
    }
    if (!header && bytes.kind != ByteRangeChoice::Kind::whole) fail("a range without a header");

    if (header) {
        // The number parser: whatever it accepts holds a digit, and plain short digit runs
        // read as themselves.
        std::optional<std::int64_t> number = parse_decimal_integer(*header);
        if (number && header->find_first_of("0123456789") == std::string_view::npos) {
            fail("a number without digits");
        }
        if (!header->empty() && header->size() <= 18 &&
            header->find_first_not_of("0123456789") == std::string_view::npos) {
            std::int64_t plain = 0;
            for (char c : *header) plain = plain * 10 + (c - '0');
            if (number != plain) fail("digits that did not read as themselves");
        }
    }
    return 0;
}
