/*
 * Converts between seconds since the epoch and HTTP date text, and reads the clock. To parse,
 * parse_http_date tries three strict forms in turn; each runs its own Cursor over the full text,
 * collects Fields, and leaves the calendar check and the arithmetic to to_seconds. Formatting goes
 * the other way with the same short day and month tables, so the order of their entries matters in
 * both directions.
 */
#include "delivery/http_date.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

namespace tarvelin::delivery {
namespace {

namespace chrono = std::chrono;

// Sunday must stay at index 0: format_http_date indexes this table with weekday::c_encoding(),
// which counts from Sunday.
constexpr std::array<std::string_view, 7> DAY_NAMES{"Sun", "Mon", "Tue", "Wed",
                                                    "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> LONG_DAY_NAMES{
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// January is index 0 while Fields and chrono count months from 1, hence the + 1 in the parsers and
// the - 1 in format_http_date.
constexpr std::array<std::string_view, 12> MONTH_NAMES{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a date's text left to right; every step fails without consuming on a mismatch.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool done() const { return text_.empty(); }

    bool literal(std::string_view expected) {
        if (!text_.starts_with(expected)) return false;
        text_.remove_prefix(expected.size());
        return true;
    }

    // Exactly `count` ASCII digits.
    std::optional<int> digits(std::size_t count) {
        if (text_.size() < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        // Consumed only once all the digits have been checked, so a failed read leaves the text as
        // it was.
        text_.remove_prefix(count);
        return value;
    }

    // The index of the name that the text starts with (names are case-sensitive).
    template <std::size_t N>
    std::optional<unsigned> name(const std::array<std::string_view, N>& names) {
        // No name in a table is the start of another, so the first match is the only one.
        for (unsigned i = 0; i < N; ++i) {
            if (literal(names[i])) return i;
        }
        return std::nullopt;
    }

  private:
    std::string_view text_;
};

struct Fields {
    int year = 0;
    unsigned month = 0;  // 1-12
    int day = 0, hour = 0, minute = 0, second = 0;
};

// Joins the parsed fields into seconds, or gives none for an impossible date such as 31 February.
// Only upper bounds are tested for the time because Cursor::digits can't return a negative number.
// Second 60 is let through for leap seconds and counts as the start of the next minute: 23:59:60
// equals 00:00:00 of the following day.
std::optional<std::int64_t> to_seconds(const Fields& f) {
    const chrono::year_month_day date{chrono::year(f.year), chrono::month(f.month),
                                      chrono::day(static_cast<unsigned>(f.day))};
    if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
    const auto days = chrono::sys_days(date).time_since_epoch().count();
    // For example, 2 January 1970 00:01:00 is 1 * 86400 + 60 = 86460. Widening the day count first
    // keeps the product out of int range trouble.
    return std::int64_t(days) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

// Reads "hh:mm:ss" and stores it only when all three parts are present; the ranges are left to
// to_seconds.
bool read_time(Cursor& in, Fields& f) {
    const auto hour = in.digits(2);
    if (!hour || !in.literal(":")) return false;
    const auto minute = in.digits(2);
    if (!minute || !in.literal(":")) return false;
    const auto second = in.digits(2);
    if (!second) return false;
    f.hour = *hour;
    f.minute = *minute;
    f.second = *second;
    return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> parse_imf_fixdate(std::string_view text) {
    Cursor in(text);
    Fields f;
    // The day name must be a known one, but the result is computed from the day, month and year
    // alone.
    if (!in.name(DAY_NAMES) || !in.literal(", ")) return std::nullopt;
    const auto day = in.digits(2);
    if (!day || !in.literal(" ")) return std::nullopt;
    const auto month = in.name(MONTH_NAMES);
    if (!month || !in.literal(" ")) return std::nullopt;
    const auto year = in.digits(4);
    // done() comes last, so any text after "GMT" makes the whole date invalid.
    if (!year || !in.literal(" ") || !read_time(in, f) || !in.literal(" GMT") || !in.done()) {
        return std::nullopt;
    }
    f.day = *day;
    f.month = *month + 1;
    f.year = *year;
    return to_seconds(f);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::int64_t> parse_rfc850(std::string_view text, std::int64_t now) {
    Cursor in(text);
    Fields f;
    if (!in.name(LONG_DAY_NAMES) || !in.literal(", ")) return std::nullopt;
    const auto day = in.digits(2);
    if (!day || !in.literal("-")) return std::nullopt;
    const auto month = in.name(MONTH_NAMES);
    if (!month || !in.literal("-")) return std::nullopt;
    const auto year = in.digits(2);
    if (!year || !in.literal(" ") || !read_time(in, f) || !in.literal(" GMT") || !in.done()) {
        return std::nullopt;
    }
    // A two-digit year that would lie more than 50 years ahead belongs to the last century.
    const auto today = chrono::year_month_day(
        chrono::floor<chrono::days>(chrono::sys_seconds(chrono::seconds(now))));
    const int this_year = static_cast<int>(today.year());
    // With 2025 as the current year, "94" first becomes 2094, which is past 2075, and so ends as
    // 1994; "75" stays 2075.
    int full_year = this_year / 100 * 100 + *year;
    if (full_year > this_year + 50) full_year -= 100;
    f.day = *day;
    f.month = *month + 1;
    f.year = full_year;
    return to_seconds(f);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> parse_asctime(std::string_view text) {
    Cursor in(text);
    Fields f;
    if (!in.name(DAY_NAMES) || !in.literal(" ")) return std::nullopt;
    const auto month = in.name(MONTH_NAMES);
    if (!month || !in.literal(" ")) return std::nullopt;
    // asctime pads a one-digit day with a space. After the separator, " 6" matches the extra space
    // and reads one digit, while "16" doesn't match it and reads two.
    std::optional<int> day = in.literal(" ") ? in.digits(1) : in.digits(2);
    if (!day || !in.literal(" ") || !read_time(in, f) || !in.literal(" ")) return std::nullopt;
    const auto year = in.digits(4);
    if (!year || !in.done()) return std::nullopt;
    f.day = *day;
    f.month = *month + 1;
    f.year = *year;
    return to_seconds(f);
}

}  // namespace

std::string format_http_date(std::int64_t seconds) {
    // Clamping here also keeps the year positive for the unsigned conversion below.
    if (seconds < 0) seconds = 0;
    const chrono::sys_seconds time{chrono::seconds(seconds)};
    // Splits the time into whole days and the rest: 90061 seconds is day 1 (2 January 1970) and
    // 01:01:01.
    const auto days = chrono::floor<chrono::days>(time);
    const chrono::year_month_day date{days};
    const chrono::hh_mm_ss clock{time - days};
    const chrono::weekday weekday{days};
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    auto two_digits = [](std::string& out, unsigned value) {
        out += static_cast<char>('0' + value / 10 % 10);
        out += static_cast<char>('0' + value % 10);
    };
    std::string text;
    text.reserve(29);
    text += DAY_NAMES[weekday.c_encoding()];
    text += ", ";
    two_digits(text, static_cast<unsigned>(date.day()));
    text += ' ';
    text += MONTH_NAMES[static_cast<unsigned>(date.month()) - 1];
    text += ' ';
    const auto year = static_cast<unsigned>(static_cast<int>(date.year()));
    // A longer year doesn't fit the two pairs of digits used below, where 1994 is written as 19
    // and 94.
    if (year > 9999) {
        text += std::to_string(year);
    } else {
        two_digits(text, year / 100);
        two_digits(text, year % 100);
    }
    text += ' ';
    two_digits(text, static_cast<unsigned>(clock.hours().count()));
    text += ':';
    two_digits(text, static_cast<unsigned>(clock.minutes().count()));
    text += ':';
    two_digits(text, static_cast<unsigned>(clock.seconds().count()));
    text += " GMT";
    return text;
}

// The forms already differ right after the day name ("Sun,", "Sunday,", "Sun "), so at most one
// can match and the order of tries doesn't change the result. Only the RFC 850 form needs `now`,
// to settle its century.
std::optional<std::int64_t> parse_http_date(std::string_view text, std::int64_t now) {
    if (auto seconds = parse_imf_fixdate(text)) return seconds;
    if (auto seconds = parse_rfc850(text, now)) return seconds;
    return parse_asctime(text);
}

std::int64_t now_seconds() {
    // The cast drops the fraction of the current second.
    return chrono::duration_cast<chrono::seconds>(chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace tarvelin::delivery
