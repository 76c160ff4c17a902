/*
 * Checks that whatever is logged stays on one line and within a length, and that a client's
 * repeated warnings are summed up. The first tests call the escaping and cutting functions
 * directly. The later ones log through LogCapture, which replaces the global logger, so it has to
 * exist before the first message is written.
 */
#include "common/log_text.hpp"

#include "common/log.hpp"
#include "common/repeated_warnings.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tarvelin {
namespace {

using tarvelin::testing::LogCapture;

TEST(EscapeForLog, ControlCharactersAndBrokenBytesCannotStartALine) {
    // A newline becomes \n and other control characters become two hex digits. U+0085 and U+2028
    // are valid UTF-8 but can count as line breaks, so their bytes are escaped too. The explicit
    // length of 12 keeps the NUL and what follows it in the input.
    const std::pair<std::string, std::string> cases[] = {
        {"plain 电影 text", "plain 电影 text"},
        {"a\nb", "a\\nb"},
        {"a\r\n2024-05-01 10:20:30,123 - tarvelin - INFO - x",
         "a\\x0d\\n2024-05-01 10:20:30,123 - tarvelin - INFO - x"},
        {std::string("nul\0tab\tdel\x7f", 12), "nul\\x00tab\\x09del\\x7f"},
        {"esc\x1b[31m", "esc\\x1b[31m"},
        {"c1 \xc2\x85 ls \xe2\x80\xa8", "c1 \\xc2\\x85 ls \\xe2\\x80\\xa8"},
        {"bad \xff\xe4\xb8 end", "bad \\xff\\xe4\\xb8 end"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escape_for_log(in), out);
}

TEST(LogCut, LongValuesEndAtACharacterEdgeWithAnEllipsis) {
    // The limit is 512 bytes, and the ellipsis comes on top of it: exactly 512 pass unchanged, 513
    // are cut.
    EXPECT_EQ(log_cut(std::string(512, 'a')), std::string(512, 'a'));
    EXPECT_EQ(log_cut(std::string(513, 'a')), std::string(512, 'a') + "…");
    // 510 ASCII bytes then a three-byte character that would straddle the limit.
    const std::string mixed = std::string(510, 'a') + "电影";
    // The first character would fill bytes 511 to 513, so the cut moves back to 510 and does not
    // split it.
    EXPECT_EQ(log_cut(mixed), std::string(510, 'a') + "…");
    EXPECT_EQ(log_cut(std::filesystem::path(std::string(600, 'p'))).size(),
              512 + std::string("…").size());
}

// The formatter escapes every record, whatever the call site passed, and bounds its length.
TEST(LogFormat, EveryRecordIsOneLine) {
    LogCapture log;
    // The value holds a newline and what looks like the head of another record; both must stay
    // inside this record's line.
    logger().warn("目录密码验证失败: {}",
                  "x\n2024-05-01 10:20:30,123 - tarvelin - INFO - 目录密码验证成功: x");
    logger().info("{}", std::string(10'000, 'z'));
    log_error_with_detail("创建目录异常: bad\nname", {"  what(): a\nb", "  path1: c\rd"});
    const auto lines = log.lines();
    // One line each from the first two calls and three from the last: the message and its two
    // details, which carry no level of their own.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0],
              "warning: 目录密码验证失败: x\\n2024-05-01 10:20:30,123 - tarvelin - INFO - "
              "目录密码验证成功: x");
    // The limit applies to the message alone, without the level in front or the ellipsis behind.
    EXPECT_EQ(lines[1], "info: " + std::string(LOG_MESSAGE_LIMIT, 'z') + "…");
    EXPECT_EQ(lines[2], "error: 创建目录异常: bad\\nname");
    EXPECT_EQ(lines[3], "  what(): a\\nb");
    EXPECT_EQ(lines[4], "  path1: c\\x0dd");
}

TEST(RepeatedWarnings, OneClientsRepeatsAreSummedUp) {
    LogCapture log;
    // Two warnings of a kind are let through per client in a window of 200 ms. Of the six below, 0
    // and 1 are written and 2 to 5 are held back, so the summary counts 4 and shows the last text,
    // 5. Everything up to the first flush has to run within that window.
    configure_repeated_warnings(2, std::chrono::milliseconds(200));
    for (int i = 0; i < 6; ++i) warn_from("192.0.2.1", "拒绝: {}", i);
    warn_from("192.0.2.2", "拒绝: {}", 99);  // another client has a count of its own
    warn_from("192.0.2.1", "其他: {}", 7);   // and so has another kind of warning
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning: 拒绝: 0", "warning: 拒绝: 1",
                                                     "warning: 拒绝: 99", "warning: 其他: 7"}));
    flush_repeated_warnings();  // the window is still open: nothing yet
    EXPECT_EQ(log.lines().size(), 4u);
    // Longer than the window, so the next flush finds it closed and writes the summary.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    flush_repeated_warnings();
    warn_from("192.0.2.1", "拒绝: {}", 8);  // a new window writes again
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "warning: 拒绝: 0", "warning: 拒绝: 1", "warning: 拒绝: 99", "warning: 其他: 7",
                  "warning: 拒绝: 5 … repeated 4 times from 192.0.2.1", "warning: 拒绝: 8"}));
    // These limits are global and outlive the test, so they go back to the values LogCapture sets.
    configure_repeated_warnings(5, std::chrono::seconds(60));
}

}  // namespace
}  // namespace tarvelin
