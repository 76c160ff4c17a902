/*
 * Reads Range headers by two sets of rules and fits the result to the file's size.
 * choose_video_range is lenient about numbers and falls back to the first window; its result can
 * be empty, so callers must test satisfiable(). choose_byte_range accepts plain digits only and
 * answers whole, partial or unsatisfiable, where partial means first <= last < size. Both end in
 * parse_digits, which saturates so that huge numbers can't wrap round to small ones.
 */
#include "delivery/range.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace tarvelin::delivery {
namespace {

constexpr std::int64_t INT64_TOP = std::numeric_limits<std::int64_t>::max();

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The white space a decimal integer may be wrapped in. Header bytes are Latin-1 characters, and
// of those only these count; 0x1C-0x1F, white space to Unicode, don't.
bool is_integer_space(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x09 && byte <= 0x0D) || byte == 0x20 || byte == 0x85 || byte == 0xA0;
}

// ASCII digits with single "_" between them, saturating at INT64_TOP.
std::optional<std::uint64_t> parse_digits(std::string_view digits) {
    // Requiring a digit at both ends rules out "_1" and "1_", so the loop only has to catch
    // doubled underscores and foreign characters.
    if (digits.empty() || !is_digit(digits.front()) || !is_digit(digits.back())) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    bool after_underscore = false;
    for (char c : digits) {
        if (c == '_') {
            if (after_underscore) return std::nullopt;
            after_underscore = true;
            continue;
        }
        if (!is_digit(c)) return std::nullopt;
        after_underscore = false;
        const auto digit = std::uint64_t(c - '0');
        // Tested before multiplying, so nothing overflows. At 922337203685477580 a further 7 gives
        // exactly INT64_TOP, while an 8 saturates; once there, the value stays there.
        value = value > (std::uint64_t(INT64_TOP) - digit) / 10 ? std::uint64_t(INT64_TOP)
                                                                : value * 10 + digit;
    }
    return value;
}

// 1*DIGIT, saturating; no signs, spaces or underscores.
std::optional<std::uint64_t> parse_plain_digits(std::string_view digits) {
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
        return std::nullopt;
    }
    // With underscores already excluded, this only adds the saturating sum.
    return parse_digits(digits);
}

}  // namespace

std::optional<std::int64_t> parse_decimal_integer(std::string_view text) {
    while (!text.empty() && is_integer_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_integer_space(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const auto magnitude = parse_digits(text);
    if (!magnitude) return std::nullopt;
    // The magnitude is at most INT64_TOP, so neither the cast nor the negation can overflow.
    const auto value = static_cast<std::int64_t>(*magnitude);
    return negative ? -value : value;
}

VideoRange choose_video_range(std::optional<std::string_view> header, std::uint64_t size) {
    // An empty file gives last = -1 and the window 0 to -1, which satisfiable() rejects.
    const std::int64_t last = static_cast<std::int64_t>(size) - 1;
    const VideoRange window{0, std::min(VIDEO_WINDOW_LAST, last)};
    if (!header || header->empty()) return window;

    std::string_view range_text = *header;
    if (const auto equals = range_text.rfind('='); equals != std::string_view::npos) {
        range_text.remove_prefix(equals + 1);
    }
    const auto dash = range_text.find('-');
    // A second "-" gives the window, which covers lists such as "0-1,5-9" too.
    if (dash == std::string_view::npos || range_text.find('-', dash + 1) != std::string_view::npos) {
        return window;
    }
    const std::string_view first = range_text.substr(0, dash);
    const std::string_view second = range_text.substr(dash + 1);

    std::int64_t start = 0;
    // "bytes=-500" therefore means bytes 0 to 500 here, not the last 500.
    if (!first.empty()) {
        const auto value = parse_decimal_integer(first);
        if (!value) return window;
        start = *value;
    }
    std::int64_t end = last;
    if (!second.empty()) {
        const auto value = parse_decimal_integer(second);
        if (!value) return window;
        end = *value;
    }
    // In a file of 1000 bytes, "900-5000" becomes 900 to 999, and "1000-" becomes 1000 to 999,
    // which can't be sent.
    return VideoRange{std::max<std::int64_t>(0, start), std::min(end, last)};
}

ByteRangeChoice choose_byte_range(std::optional<std::string_view> header, std::uint64_t size) {
    const ByteRangeChoice whole{};
    if (!header) return whole;
    const auto equals = header->find('=');
    if (equals == std::string_view::npos || !iequals_ascii(header->substr(0, equals), "bytes")) {
        return whole;
    }

    // The range set is a comma-separated list; empty list elements don't count.
    std::vector<std::string_view> ranges;
    std::string_view rest = header->substr(equals + 1);
    while (true) {
        const auto comma = rest.find(',');
        // Without a comma, substr takes all the remaining text, so the last element is stored
        // before the loop ends.
        const std::string_view element = trim_ows(rest.substr(0, comma));
        if (!element.empty()) ranges.push_back(element);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // Several ranges would need a multipart reply; the whole file serves the client as well.
    if (ranges.size() != 1) return whole;

    const std::string_view range_text = ranges.front();
    const auto dash = range_text.find('-');
    if (dash == std::string_view::npos) return whole;

    if (dash == 0) {
        const auto suffix = parse_plain_digits(range_text.substr(1));
        if (!suffix) return whole;
        if (*suffix == 0) return {ByteRangeChoice::Kind::unsatisfiable};
        if (size == 0) return whole;  // nothing to cut a suffix from
        // Of 1000 bytes, "-300" gives 700 to 999; "-5000" is cut to the file's size and gives 0 to
        // 999, still as a partial reply.
        return {ByteRangeChoice::Kind::partial, size - std::min(*suffix, size), size - 1};
    }

    const auto first = parse_plain_digits(range_text.substr(0, dash));
    if (!first) return whole;
    // Stands for an open end ("500-") until the final min brings it down to the last byte.
    std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    if (dash + 1 < range_text.size()) {
        const auto value = parse_plain_digits(range_text.substr(dash + 1));
        // A reversed range such as "5-2" counts as malformed, so it is dropped here before the
        // size check could turn it into unsatisfiable.
        if (!value || *value < *first) return whole;
        last = *value;
    }
    if (*first >= size) return {ByteRangeChoice::Kind::unsatisfiable};
    return {ByteRangeChoice::Kind::partial, *first, std::min(last, size - 1)};
}

}  // namespace tarvelin::delivery
