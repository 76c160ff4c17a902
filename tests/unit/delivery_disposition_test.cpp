/*
 * Checks that a file name, whatever its bytes, becomes a Content-Disposition value that can't
 * break out of its quotes or its line. The encoder decides for the whole name, and
 * content_disposition then puts the same encoded text in both parameters.
 */
#include "delivery/disposition.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvelin::delivery {
namespace {

TEST(ContentDisposition, NamesTheFileInBothParameters) {
    const std::pair<std::string, std::string> cases[] = {
        {"电影.mp4",
         "inline; filename=\"%E7%94%B5%E5%BD%B1.mp4\"; filename*=UTF-8''%E7%94%B5%E5%BD%B1.mp4"},
        {"a b.mp4", "inline; filename=\"a b.mp4\"; filename*=UTF-8''a b.mp4"},
        {"Clip (1).MP4", "inline; filename=\"Clip (1).MP4\"; filename*=UTF-8''Clip (1).MP4"},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(content_disposition(name), expected);
    }
}

TEST(EncodeFilenameForHeader, EncodesNamesThatCannotStandInAQuotedParameter) {
    // One control, non-ASCII, quote or backslash byte switches the whole name to percent-encoding:
    // "!" stays in "50% off!.jpg" but becomes %21 beside "é". The NUL row gives its length, as a
    // plain literal would end at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"plain-name_1.~x.mp4", "plain-name_1.~x.mp4"},
        {"50% off!.jpg", "50% off!.jpg"},  // ASCII stands as it is, "%" included
        {"é~_.-!/.mp3", "%C3%A9~_.-%21/.mp3"},
        {"say \"hi\".mp4", "say%20%22hi%22.mp4"},
        {"back\\slash.mp3", "back%5Cslash.mp3"},
        {"tab\there.mp4", "tab%09here.mp4"},
        {"line\r\nX-Evil: 1.mp4", "line%0D%0AX-Evil%3A%201.mp4"},
        {std::string("nul\0.mp4", 8), "nul%00.mp4"},
        {"del\x7f.mp4", "del%7F.mp4"},
        {"\xff\xfe.mp4", "%FF%FE.mp4"},  // bytes that aren't UTF-8 are encoded one by one
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(encode_filename_for_header(name), expected);
        // Whatever the name, the header value stays one well-formed line.
        const std::string header = content_disposition(name);
        EXPECT_EQ(header, "inline; filename=\"" + expected + "\"; filename*=UTF-8''" + expected);
        for (char c : header) {
            // Where char is signed, byte 0xE7 would otherwise read as -25 and not 231.
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << "byte " << int(byte);
        }
        EXPECT_EQ(header.find('\\'), std::string::npos);
    }
}

}  // namespace
}  // namespace tarvelin::delivery
