/*
 * Checks two readers of the Range header that follow different rules, and the integer parser with
 * its spaces, signs and underscores. choose_video_range is lenient: it gives a start and an end
 * for every header, falling back to a first window when it can't read the text. choose_byte_range
 * is strict and sorts a request into whole, partial or unsatisfiable. Both use inclusive ends, so
 * a length is end - start + 1. The same header can therefore give different answers: "bytes=-500"
 * means bytes 0 to 500 for the first, and a suffix length for the second.
 */
#include "delivery/range.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace tarvelin::delivery {
namespace {

constexpr std::uint64_t TEN_MB = 10'000'000;

// The positions are signed because an empty file gives an end of -1.
struct VideoCase {
    std::optional<std::string> header;
    std::uint64_t size;
    std::int64_t start;
    std::int64_t end;
};

TEST(ChooseVideoRange, ReadsTheRangeOrFallsBackToTheFirstWindow) {
    // A missing end, or one past the file, becomes size - 1, so 99999999 turns into 9999999. With
    // no header the window ends at 2097152, or at the last byte of a smaller file. Some literals
    // are cut in two because a hex escape takes every hex digit after it: "\xa0" and "5" written
    // together would be read as one escape.
    const VideoCase cases[] = {
        {std::nullopt, TEN_MB, 0, 2097152},
        {"", TEN_MB, 0, 2097152},
        {"bytes=0-", TEN_MB, 0, 9999999},
        {"bytes=500-99999999", TEN_MB, 500, 9999999},
        {"bytes=1000-1999", TEN_MB, 1000, 1999},
        {"bytes=1000-", TEN_MB, 1000, 9999999},
        {"bytes=0-0", TEN_MB, 0, 0},
        // An empty first number is 0, not a suffix length.
        {"bytes=-500", TEN_MB, 0, 500},
        {"bytes=-", TEN_MB, 0, 9999999},
        // White space around the numbers, as integers are read elsewhere too.
        {"bytes= 5 - 9 ", TEN_MB, 5, 9},
        {"bytes=\t5\x0b-\x0c"
         "9\r",
         TEN_MB, 5, 9},
        {"bytes=\xa0"
         "5\x85-9",
         TEN_MB, 5, 9},
        {"bytes=+5-1_0", TEN_MB, 5, 10},
        {"bytes=007-0_0_9", TEN_MB, 7, 9},
        // Only the text after the last "=" counts; the unit isn't looked at.
        {"1000-1999", TEN_MB, 1000, 1999},
        {"items=7-8", TEN_MB, 7, 8},
        {"a=b=10-20", TEN_MB, 10, 20},
        // Numbers past every file size clamp to the last byte.
        {"bytes=0-99999999999999999999999999", TEN_MB, 0, 9999999},
        {"bytes=12-", 1000, 12, 999},
        {std::nullopt, 1000, 0, 999},
        {std::nullopt, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("<none>") + " size " + std::to_string(c.size));
        const VideoRange range = choose_video_range(c.header, c.size);
        EXPECT_EQ(range.start, c.start);
        EXPECT_EQ(range.end, c.end);
        EXPECT_TRUE(range.satisfiable());
        // Both ends count, so "bytes=0-0" is one byte long.
        EXPECT_EQ(range.length(), std::uint64_t(c.end - c.start + 1));
    }
}

TEST(ChooseVideoRange, FallsBackOnAnythingItCannotRead) {
    // The text must split at "-" into exactly two parts, so a second dash is never taken as a
    // minus sign. A part that is quite empty has a default, but one holding just a space is not a
    // number: "bytes=-9" would be read, "bytes= -9" is not.
    const char* headers[] = {
        "bytes=abc",
        "bytes=0-99,200-299",
        "bytes=10",
        "bytes=1-2-3",
        "bytes=0--5",
        "bytes=5--",
        "bytes= -9",
        "bytes=5- ",
        "bytes=5-1__0",
        "bytes=_5-9",
        "bytes=5_-9",
        "bytes=+ 5-9",
        "bytes=5 5-9",
        "bytes=0x10-20",
        "bytes=\x1c"
        "5-9",
        "bytes=\xef\xbc\x95-9",  // a full-width digit in UTF-8 is not a number here
        " ",
    };
    for (const char* header : headers) {
        SCOPED_TRACE(header);
        const VideoRange range = choose_video_range(std::string(header), TEN_MB);
        EXPECT_EQ(range.start, 0);
        EXPECT_EQ(range.end, 2097152);
        // Positions 0 to 2097152 inclusive, one byte more than 2 MiB.
        EXPECT_EQ(range.length(), 2097153u);
    }
}

TEST(ChooseVideoRange, RangesEndingBeforeTheyStartCannotBeSent) {
    // Such ranges are returned as read and not replaced by the first window. The end is still
    // clamped but the start is not: "bytes=10000000-" on 10,000,000 bytes starts one past the last
    // byte, 9999999. A start too large for 64 bits stays at the highest value.
    const VideoCase cases[] = {
        {"bytes=100-50", TEN_MB, 100, 50},
        {"bytes=10000000-", TEN_MB, 10000000, 9999999},
        {"bytes=99999999999999999999999-", TEN_MB, std::numeric_limits<std::int64_t>::max(),
         9999999},
        {std::nullopt, 0, 0, -1},
        {"bytes=0-", 0, 0, -1},
        {"bytes=0-0", 0, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("<none>") + " size " + std::to_string(c.size));
        const VideoRange range = choose_video_range(c.header, c.size);
        EXPECT_EQ(range.start, c.start);
        EXPECT_EQ(range.end, c.end);
        EXPECT_EQ(range.satisfiable(), c.start <= c.end);
        if (!range.satisfiable()) {
            // For 100 to 50 the plain formula gives -49, which would be a huge number once
            // unsigned, so length() has to return 0.
            EXPECT_EQ(range.length(), 0u);
        }
    }
}

TEST(ParseDecimalInteger, AcceptsWhatAnIntegerLiteralWithSpacesMayBe) {
    constexpr auto TOP = std::numeric_limits<std::int64_t>::max();
    // Values too large stop at the limit and don't fail, which lets the range code clamp them to
    // the file. The negative limit is -TOP, one above the lowest 64-bit value. An underscore must
    // stand between two digits, and a sign directly before the first digit.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"5", 5},
        {" 5 ", 5},
        {"+5", 5},
        {"-5", -5},
        {"-0", 0},
        {"1_000", 1000},
        {"007", 7},
        {"9223372036854775807", TOP},
        {"9223372036854775808", TOP},
        {"123456789012345678901234567890", TOP},
        {"-123456789012345678901234567890", -TOP},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"+", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"1__0", std::nullopt},
        {"+_1", std::nullopt},
        {"+ 5", std::nullopt},
        {"--5", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_decimal_integer(text), expected);
    }
}

// `first` and `last` can be left out for rows that aren't partial, as they are not compared there.
struct ByteCase {
    std::optional<std::string> header;
    std::uint64_t size;
    ByteRangeChoice::Kind kind;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

TEST(ChooseByteRange, FollowsTheUsualRangeRules) {
    using Kind = ByteRangeChoice::Kind;
    // A suffix counts from the end: "-200" of 1000 bytes starts at 1000 - 200 = 800, and "-2000"
    // is cut to the whole length but stays partial. Position 1000 is already past the last byte,
    // 999, so it is unsatisfiable. The unit must be "bytes" in either case, and signs or
    // underscores, which the video reader takes, make the header malformed.
    const ByteCase cases[] = {
        {std::nullopt, 1000, Kind::whole},
        {"bytes=0-499", 1000, Kind::partial, 0, 499},
        {"bytes=500-", 1000, Kind::partial, 500, 999},
        {"bytes=500-500", 1000, Kind::partial, 500, 500},
        {"bytes=0-99999999999999999999999", 1000, Kind::partial, 0, 999},
        {"bytes=-200", 1000, Kind::partial, 800, 999},
        {"bytes=-2000", 1000, Kind::partial, 0, 999},
        {"BYTES=1-2", 1000, Kind::partial, 1, 2},
        {"bytes= 1-2 ,", 1000, Kind::partial, 1, 2},  // empty list elements don't count
        {"bytes=1000-", 1000, Kind::unsatisfiable},
        {"bytes=99999999999999999999999-", 1000, Kind::unsatisfiable},
        {"bytes=-0", 1000, Kind::unsatisfiable},
        {"bytes=0-", 0, Kind::unsatisfiable},
        {"bytes=-5", 0, Kind::whole},
        // Malformed or several ranges: the Range is ignored and the whole file goes out.
        {"bytes=5-4", 1000, Kind::whole},
        {"bytes=0-1,5-6", 1000, Kind::whole},
        {"bytes=0-1,2000-", 1000, Kind::whole},
        {"bytes=", 1000, Kind::whole},
        {"bytes=a-b", 1000, Kind::whole},
        {"bytes=+1-2", 1000, Kind::whole},
        {"bytes=1 -2", 1000, Kind::whole},
        {"bytes=1_0-20", 1000, Kind::whole},
        {"bytes=--5", 1000, Kind::whole},
        {"bytes=5", 1000, Kind::whole},
        {"items=0-1", 1000, Kind::whole},
        {"0-1", 1000, Kind::whole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("<none>") + " size " + std::to_string(c.size));
        const ByteRangeChoice choice = choose_byte_range(c.header, c.size);
        EXPECT_EQ(choice.kind, c.kind);
        // The positions are checked for a partial answer alone; the other kinds promise nothing
        // about them here.
        if (c.kind == Kind::partial) {
            EXPECT_EQ(choice.first, c.first);
            EXPECT_EQ(choice.last, c.last);
        }
    }
}

}  // namespace
}  // namespace tarvelin::delivery
