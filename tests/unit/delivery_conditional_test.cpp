/*
 * Checks how HTTP dates are written and read, how a file's size and modification time become its
 * validators, and how those validators answer conditional requests. The tests build on one
 * another: dates must parse before If-Modified-Since and If-Range can compare them with
 * `last_modified`. The current time is passed in as a fixed value, so the results don't depend on
 * the day the tests run. If-None-Match compares tags loosely, while If-Range asks for an exact
 * match.
 */
#include "delivery/conditional.hpp"
#include "delivery/http_date.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvelin::delivery {
namespace {

constexpr std::int64_t NOV_6_1994 = 784111777;    // Sun, 06 Nov 1994 08:49:37 GMT
// Midnight GMT. Against it the year 77 is read as 1977, since 2077 would be 51 years ahead, while
// 30 is read as 2030.
constexpr std::int64_t DEC_15_2026 = 1797292800;  // a "now" for the two-digit years

TEST(HttpDate, FormatsImfFixdate) {
    EXPECT_EQ(format_http_date(NOV_6_1994), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(format_http_date(1709251199), "Thu, 29 Feb 2024 23:59:59 GMT");
    // Times before the epoch are written as the epoch itself.
    EXPECT_EQ(format_http_date(-5), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpDate, ReadsAllThreeForms) {
    // The refused rows are near misses of the accepted ones: a zone other than GMT, a lower-case
    // day name, a one-digit day, a trailing space, hour 24, or a single space where the third form
    // pads the day to two columns.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", NOV_6_1994},
        {"Sunday, 06-Nov-94 08:49:37 GMT", NOV_6_1994},
        {"Sun Nov  6 08:49:37 1994", NOV_6_1994},
        {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
        {"Wednesday, 04-May-77 01:02:03 GMT", 231555723},  // 2077 is too far ahead
        {"Saturday, 04-May-30 01:02:03 GMT", 1904086923},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Sun, 30 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun Nov 6 08:49:37 1994", std::nullopt},
        {"784111777", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_http_date(text, DEC_15_2026), expected);
    }
    // Writing and then reading gives the same second back; the last value lies after "now", so a
    // future date must be read too.
    for (std::int64_t seconds :
         {std::int64_t(0), NOV_6_1994, std::int64_t(1709251199), DEC_15_2026 + 12345}) {
        EXPECT_EQ(parse_http_date(format_http_date(seconds), DEC_15_2026), seconds);
    }
}

TEST(Validators, BuildTheTagFromSizeAndNanosecondTime) {
    const Validators file = make_validators(0x2a, 1'700'000'000'123'456'789, DEC_15_2026);
    // Size and time in hexadecimal, joined by a dash within quotes: 0x2a is 42 bytes, and the rest
    // is the full nanosecond count.
    EXPECT_EQ(file.etag, "\"2a-17979cfe3d85cd15\"");
    EXPECT_EQ(file.last_modified, 1'700'000'000);
    // A rewrite within the same second still changes the tag.
    EXPECT_NE(make_validators(0x2a, 1'700'000'000'123'456'790, DEC_15_2026).etag, file.etag);
    // A time in the future is shown as now; one before the epoch rounds down.
    EXPECT_EQ(make_validators(1, (DEC_15_2026 + 99) * 1'000'000'000, DEC_15_2026).last_modified,
              DEC_15_2026);
    // Plain integer division would turn -1 ns into second 0; rounding down gives -1.
    EXPECT_EQ(make_validators(1, -1, DEC_15_2026).last_modified, -1);
}

TEST(Conditional, AnswersNotModifiedForACurrentCopy) {
    const Validators file{"\"2a-10\"", NOV_6_1994};
    using Opt = std::optional<std::string_view>;
    struct Case {
        Opt if_none_match;
        Opt if_modified_since;
        bool not_modified;
    };
    // A "W/" prefix is ignored, and a comma inside quotes doesn't split a tag. Text after a
    // closing quote ends the matching, so the good tag behind "junk" isn't reached. A date equal
    // to or later than `last_modified` means not modified; an unreadable one is ignored.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},
        {"\"2a-10\"", std::nullopt, true},
        {"W/\"2a-10\"", std::nullopt, true},
        {"\"other\", W/\"2a-10\"", std::nullopt, true},
        {"*", std::nullopt, true},
        {"\"2a-11\"", std::nullopt, false},
        {"2a-10", std::nullopt, false},
        {"\"a,b\" , \"2a-10\"", std::nullopt, true},
        {"\"x\" junk, \"2a-10\"", std::nullopt, false},
        // If-None-Match decides alone when present.
        {"\"2a-11\"", "Sun, 06 Nov 1994 08:49:37 GMT", false},
        {std::nullopt, "Sun, 06 Nov 1994 08:49:37 GMT", true},
        {std::nullopt, "Sun, 06 Nov 1994 09:00:00 GMT", true},
        {std::nullopt, "Sun, 06 Nov 1994 08:49:36 GMT", false},
        {std::nullopt, "yesterday", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.if_none_match.value_or("-")) + " | " +
                     std::string(c.if_modified_since.value_or("-")));
        EXPECT_EQ(is_not_modified(c.if_none_match, c.if_modified_since, file, DEC_15_2026),
                  c.not_modified);
    }
}

TEST(Conditional, IfRangeNeedsAnExactValidator) {
    // True means the requested range may be used. A weak tag fails here though If-None-Match
    // accepts it, and the date must be equal: one second later, 08:49:38, already fails.
    const Validators file{"\"2a-10\"", NOV_6_1994};
    EXPECT_TRUE(if_range_holds(std::nullopt, file, DEC_15_2026));
    EXPECT_TRUE(if_range_holds("\"2a-10\"", file, DEC_15_2026));
    EXPECT_TRUE(if_range_holds("Sun, 06 Nov 1994 08:49:37 GMT", file, DEC_15_2026));
    EXPECT_FALSE(if_range_holds("W/\"2a-10\"", file, DEC_15_2026));
    EXPECT_FALSE(if_range_holds("\"2a-11\"", file, DEC_15_2026));
    EXPECT_FALSE(if_range_holds("Sun, 06 Nov 1994 08:49:38 GMT", file, DEC_15_2026));
    EXPECT_FALSE(if_range_holds("garbage", file, DEC_15_2026));
}

}  // namespace
}  // namespace tarvelin::delivery
