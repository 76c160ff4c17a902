/*
 * Checks the text helpers at the edges where bytes stop being plain ASCII: percent-decoding,
 * trimming, UTF-8 checks and JSON output. Expected values are mostly literal strings, with U+FFFD
 * marking where invalid input was replaced.
 */
#include "common/text.hpp"
#include "http/json_text.hpp"
#include "http/percent.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace tarvelin {
namespace {

TEST(PercentDecode, Table) {
    struct Case {
        std::string in;
        bool plus;
        std::string out;
    };
    // A character cut short gives one U+FFFD, as for %E4%B8, while bytes that cannot start or
    // continue one give one each, as for %FF%FE and %e0%80. Incomplete escapes stay as written,
    // and an unescaped \xff passes through. A plus becomes a space only when asked, and an escaped
    // %2B is still a plus.
    const Case cases[] = {
        {"a%20b", false, "a b"},
        {"%2e%2e/x", false, "../x"},
        {"%E7%94%B5%E5%BD%B1", false, "电影"},
        {"%E4%B8", false, "\uFFFD"},
        {"%FF%FE", false, "\uFFFD\uFFFD"},
        {"%E4%B8x", false, "\uFFFDx"},
        {"%e0%80", false, "\uFFFD\uFFFD"},
        {"%zz%4", false, "%zz%4"},
        {"100%", false, "100%"},
        {"a+b", false, "a+b"},
        {"a+b", true, "a b"},
        {"%2B", true, "+"},
        {"%00", false, std::string("\0", 1)},
        {"\xff raw", false, "\xff raw"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::percent_decode(c.in, c.plus), c.out) << c.in;
    }
}

TEST(PercentDecode, UrlEncodedPairs) {
    // Six pieces lie between the separators and the empty one after "a=1" is dropped, which leaves
    // five. "flag" and "c=" both give an empty value, and "=v" keeps its empty name.
    auto pairs = http::parse_url_encoded("a=1&&b=x+y%21&flag&=v&c=");
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1"}));
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", "x y!"}));
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"flag", ""}));
    EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"", "v"}));
    EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{"c", ""}));
}

TEST(Text, TrimUnicode) {
    EXPECT_EQ(trim_unicode("  a b \t\n"), "a b");
    EXPECT_EQ(trim_unicode("\u3000新建\u3000"), "新建");
    EXPECT_EQ(trim_unicode("\u00a0\u2028x\u205f"), "x");
    // The control characters \x1c to \x1f count as white space too.
    EXPECT_EQ(trim_unicode("\x1c\x1fy\x0b"), "y");
    EXPECT_EQ(trim_unicode(" \u200b "), "\u200b");  // zero-width space is not white space
    EXPECT_EQ(trim_unicode("   "), "");
    // An invalid byte is kept and does not stop the space after it from being trimmed.
    EXPECT_EQ(trim_unicode("\xff "), "\xff");
}

TEST(Text, Utf8) {
    EXPECT_TRUE(is_valid_utf8("电影.mp4"));
    EXPECT_FALSE(is_valid_utf8("\xe7\x94"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a lone surrogate
    EXPECT_EQ(utf8_length("ep10.mp4"), 8u);
    // Counts characters, not bytes: two Chinese characters and ".mp4" make 6, though they take 10
    // bytes.
    EXPECT_EQ(utf8_length("电影.mp4"), 6u);
}

TEST(JsonText, NumbersAsAPersonWritesThem) {
    boost::json::object o;
    o["size"] = 10000000;
    o["modified"] = 1714558830.123456;
    // A double without a fraction is written as a whole number, with no exponent.
    o["whole"] = 1714558830.0;
    o["name"] = "电影";
    EXPECT_EQ(http::to_json_text(o),
              R"({"size":10000000,"modified":1714558830.123456,"whole":1714558830,"name":"电影"})");
}

TEST(JsonText, StringsAreEscaped) {
    boost::json::object o;
    o["a\"b"] = "q\" s\\ n\n t\t c\x01 del\x7f 电影";
    std::string text = http::to_json_text(o);
    // \x7f is written unescaped. It stands in an ordinary literal here because a raw string would
    // keep the backslash as text.
    EXPECT_EQ(text, R"({"a\"b":"q\" s\\ n\n t\t c\u0001 del)"
                    "\x7f"
                    R"( 电影"})");
    EXPECT_EQ(boost::json::parse(text).at("a\"b"), o.at("a\"b"));
}

TEST(JsonText, InvalidUtf8BecomesReplacementCharacters) {
    boost::json::object o;
    // The literal is split because a following b would be read as another digit of the hex escape.
    o["current_dir"] =
        "a\xff\xe4\xb8"
        "b";
    EXPECT_EQ(http::to_json_text(o), "{\"current_dir\":\"a\uFFFD\uFFFDb\"}");
    EXPECT_EQ(boost::json::parse(http::to_json_text(o)).at("current_dir"), "a\uFFFD\uFFFDb");
}

}  // namespace
}  // namespace tarvelin
