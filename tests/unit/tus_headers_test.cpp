/*
 * Checks the parsers for tus upload headers with accepted and refused input, and the upload ids.
 * The parsers answer bad input with an empty optional instead of throwing, so the tables can hold
 * both outcomes side by side.
 */
#include "uploads/tus_headers.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tarvelin::uploads {
namespace {

TEST(TusHeaders, UploadNumbers) {
    // The limit is the largest signed 64-bit value: one more is refused although it would fit the
    // unsigned result. Spaces around the number are dropped, but a sign, an exponent or a space
    // inside it is refused.
    const struct {
        const char* text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"1048576", 1048576},
        {" 42 ", 42},
        {"9223372036854775807", 9223372036854775807ull},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"1e3", std::nullopt},
        {"12 3", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_upload_number(c.text), c.value) << c.text;
}

TEST(TusHeaders, Base64IsStrict) {
    EXPECT_EQ(decode_base64(""), "");
    EXPECT_EQ(decode_base64("YQ=="), "a");
    EXPECT_EQ(decode_base64("YWI="), "ab");
    EXPECT_EQ(decode_base64("YWJj"), "abc");
    EXPECT_EQ(decode_base64("5aSnIGNsaXAud2VibQ=="), "大 clip.webm");
    // "YR==" has the right shape, but its R leaves a 1 among the bits that padding discards; only
    // "YQ==" encodes "a". The last entry uses the URL-safe alphabet, which is refused as well.
    for (const char* bad : {"YQ", "YQ=", "Y===", "YR==", "YWJ=x", "YW=j", "Y Q==", "YQ-_"}) {
        EXPECT_EQ(decode_base64(bad), std::nullopt) << bad;
    }
}

TEST(TusHeaders, Metadata) {
    using Map = std::map<std::string, std::string>;
    // An empty header is valid and gives an empty map, unlike a malformed one.
    EXPECT_EQ(parse_upload_metadata(""), Map{});
    EXPECT_EQ(parse_upload_metadata("filename YS5tcDQ=,target_dir bW92aWVz"),
              (Map{{"filename", "a.mp4"}, {"target_dir", "movies"}}));
    EXPECT_EQ(parse_upload_metadata("filename YS5tcDQ=, is_confidential"),
              (Map{{"filename", "a.mp4"}, {"is_confidential", ""}}));
    // In turn: bad base64, an empty entry at the start and at the end, a repeated key, and an
    // entry with a third part.
    for (const char* bad : {"filename a$", ",filename YQ==", "filename YQ==,",
                            "a YQ==,a YQ==", "filename YQ== YQ=="}) {
        EXPECT_EQ(parse_upload_metadata(bad), std::nullopt) << bad;
    }
}

TEST(TusHeaders, UploadIdsAreRandomHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = new_upload_id();
        EXPECT_TRUE(is_upload_id(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
    // An id is exactly 32 lower-case hex digits, so upper case, a path, and lengths of 31 and 33
    // are refused.
    for (const char* bad :
         {"", "0123456789ABCDEF0123456789abcdef", "../../../../etc/passwd",
          "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0"}) {
        EXPECT_FALSE(is_upload_id(bad)) << bad;
    }
}

}  // namespace
}  // namespace tarvelin::uploads
