/*
 * Compares the JSON writers with exact expected text, then checks that to_json_text gives the same
 * text for the same value. Strings must come out as valid UTF-8 whatever bytes go in, and finite
 * numbers must keep their value when read back.
 */
#include "http/json_text.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <cmath>
#include <limits>
#include <string>

namespace tarvelin::http {
namespace {

namespace json = boost::json;

TEST(JsonText, StringsAreEscapedAndKeptValidUtf8) {
    struct Case {
        std::string_view in;
        std::string_view out;  // without the quotes
    };
    // The control character case gives its length of 8 because a plain literal would stop at the
    // NUL. In the case of a cut three-byte character, its two bytes become one U+FFFD and the
    // quote after them is still escaped, not swallowed.
    const Case cases[] = {
        {"", ""},
        {"plain name.mp4", "plain name.mp4"},
        {"q\"b\\s/", "q\\\"b\\\\s/"},
        {std::string_view("\b\f\n\r\t\x01\x1F\0", 8), "\\b\\f\\n\\r\\t\\u0001\\u001f\\u0000"},
        {"\x7F", "\x7F"},
        {"电影 é \xF0\x9F\x8E\xAC", "电影 é \xF0\x9F\x8E\xAC"},
        // Each maximal invalid subpart becomes one U+FFFD.
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE4\xB8\"", "\xEF\xBF\xBD\\\""},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        // The "<" must survive, which shows that the function appends to the text it is given.
        std::string part = "<";
        append_json_string_part(part, c.in);
        // Expected texts are built by appending: GCC 12 at -O2 warns falsely (-Wrestrict) on a
        // literal + a temporary std::string.
        EXPECT_EQ(part, std::string("<").append(c.out));
        std::string whole;
        append_json_string(whole, c.in);
        EXPECT_EQ(whole, std::string("\"").append(c.out).append("\""));
        EXPECT_EQ(to_json_text(json::string(c.in)), whole);
    }
}

TEST(JsonText, NumbersInPlainDecimalThatReadBackTheSame) {
    struct Case {
        double in;
        std::string_view out;
    };
    // Very small and very large values are written out without an exponent. JSON has no infinity
    // or NaN, so both become null.
    const Case cases[] = {
        {0.0, "0"},
        {-0.5, "-0.5"},
        {1714558830.123456, "1714558830.123456"},
        {1.0e-9, "0.000000001"},
        {1.0e21, "1000000000000000000000"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        std::string text;
        append_json_number(text, c.in);
        EXPECT_EQ(text, c.out);
        EXPECT_EQ(to_json_text(c.in), text);
        // The null cases are left out, as null does not convert back to a number.
        if (std::isfinite(c.in)) {
            EXPECT_EQ(json::parse(text).to_number<double>(), c.in);
        }
    }
    // The extremes would be altered by a detour through double, which rounds 2^63 - 1 up to 2^63.
    for (std::int64_t n :
         {std::int64_t{0}, std::int64_t{-7}, std::numeric_limits<std::int64_t>::max(),
          std::numeric_limits<std::int64_t>::min()}) {
        std::string text;
        append_json_number(text, n);
        EXPECT_EQ(text, std::to_string(n));
        EXPECT_EQ(to_json_text(n), text);
    }
}

}  // namespace
}  // namespace tarvelin::http
