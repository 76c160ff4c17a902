#include "http/multipart.hpp"

#include <gtest/gtest.h>

namespace tarvelin::http {
namespace {

// A body refused at its end (no closing delimiter) is refused for good, as one refused in the
// middle is: the parser takes no more input either way.
TEST(MultipartRefusal, ABodyRefusedAtItsEndTakesNoMoreInput) {
    int parts = 0;
    MultipartParser parser("XbX",
                           {[&](const PartInfo&) { ++parts; }, [](std::string_view) {}, [] {}});
    parser.feed("--XbX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue");
    EXPECT_THROW(parser.finish(), MultipartError);
    EXPECT_THROW(parser.feed("\r\n--XbX--\r\n"), MultipartError);
    EXPECT_THROW(parser.finish(), MultipartError);
    EXPECT_FALSE(parser.done());
    EXPECT_EQ(parts, 1);
}

}  // namespace
}  // namespace tarvelin::http
