/*
 * Feeds subtitles of several formats and encodings through the converters and compares the WebVTT
 * that comes out. Subtitle files enter as raw bytes with their extension, and the expected text
 * shows what is decoded, reordered, escaped or dropped on the way. The last test takes the path
 * for subtitles inside a video, with films built by ffmpeg on the spot. The encodings and films
 * are made with the iconv and ffmpeg commands, so both must be installed.
 */
#include "common/unique_fd.hpp"
#include "media_fixtures.hpp"
#include "media_shared/charset.hpp"
#include "media_shared/webvtt.hpp"
#include "media_worker/playback/embedded.hpp"
#include "media_worker/playback/libav.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace tarvelin::media::subtitles {
namespace {

namespace fs = std::filesystem;
using testing::run_command;

// The same SubRip text saved as Chinese Windows would: GBK.
std::string gbk(const std::string& utf8) {
    // The text reaches iconv through a file and not the command line, so quotes and line ends in
    // it need no shell escaping. The directory lives until the command's output has been returned.
    testing::TempDir dir;
    std::ofstream(dir.path() / "in.txt", std::ios::binary) << utf8;
    return run_command("iconv -f UTF-8 -t GBK '" + (dir.path() / "in.txt").string() + "'");
}

// Covers CRLF line ends, commas before the milliseconds, a markup tag, and a last cue with no
// blank line after it.
const std::string CHINESE_SRT =
    "1\r\n00:00:01,500 --> 00:00:03,000\r\n你好，世界\r\n\r\n"
    "2\r\n00:00:04,000 --> 00:00:06,250\r\n<i>第二句</i>字幕\r\n";

TEST(SubtitleCharset, ChineseSubRipInAnyCommonEncodingReadsTheSame) {
    const std::string expected =
        "WEBVTT\n\n00:00:01.500 --> 00:00:03.000\n你好，世界\n\n"
        "00:00:04.000 --> 00:00:06.250\n<i>第二句</i>字幕\n";
    // A longer GBK text, as real files are, so that detection has something to go on.
    std::string long_srt = CHINESE_SRT + "\r\n";
    // Cues 3 to 39 start at seconds 13 to 49 and end one second later, so the seconds keep two
    // digits and stay below 60.
    for (int i = 3; i < 40; ++i) {
        long_srt += std::to_string(i) + "\r\n00:01:" + std::to_string(10 + i) +
                    ",000 --> 00:01:" + std::to_string(11 + i) +
                    ",000\r\n这是一个中文字幕的例子，用来检测编码。\r\n\r\n";
    }
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"UTF-8", CHINESE_SRT},
        {"UTF-8 with BOM", "\xEF\xBB\xBF" + CHINESE_SRT},
        {"GBK, short", gbk(CHINESE_SRT)},
        {"GBK", gbk(long_srt)},
        {"UTF-16LE with BOM",
         run_command("printf '%s' '" + CHINESE_SRT + "' | iconv -f UTF-8 -t UTF-16")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string vtt = subtitle_file_to_webvtt(c.bytes, ".srt");
        // Only the beginning is compared, because the long GBK text goes on with 37 more cues
        // after the two expected ones.
        EXPECT_EQ(vtt.substr(0, expected.size()), expected);
    }
    EXPECT_EQ(to_utf8("\xEF\xBB\xBFplain"), "plain");
    // Bytes nothing recognises still give text, never an error.
    EXPECT_FALSE(to_utf8(std::string("\x81\x8d\xff\xfe\x80", 5)).empty());
}

TEST(SubRip, LenientParsingAndSafeMarkup) {
    // Two of these five cues survive. The first has short time fields, coordinates, a font tag and
    // a position code to be dropped; the second follows without a blank line, so its number must
    // not end up in the text before it. The others go because their end time is unreadable, they
    // end before they start, or they have no text.
    const std::string srt =
        "\n\n1\n0:00:02.5 --> 0:00:04.25 X1:10 X2:20\n<font color=\"red\">Red</font> & "
        "<b>bold</b>\n"
        "{\\an8}top 3 < 4\n"
        "2\n00:00:05,000 --> 00:00:06,000\nno blank line before\n\n"
        "bad\n00:00:07,000 --> garbage\nskipped\n\n"
        "4\n00:00:09,000 --> 00:00:08,000\nends before it starts\n\n"
        "5\n01:00:00,000 --> 01:00:01,000\n\n\n";
    // The fraction is padded and not read as a count of milliseconds: 02.5 becomes 02.500 and
    // 04.25 becomes 04.250. Bold tags stay markup, while a bare & or < is escaped.
    EXPECT_EQ(write_webvtt(parse_srt(srt)),
              "WEBVTT\n\n"
              "00:00:02.500 --> 00:00:04.250\nRed &amp; <b>bold</b>\ntop 3 &lt; 4\n\n"
              "00:00:05.000 --> 00:00:06.000\nno blank line before\n");
}

TEST(Ass, DialogueLinesInTheirFormatsOrder) {
    const std::string ass =
        "[Script Info]\nTitle: x\n\n[V4+ Styles]\nFormat: Name, Fontname\nStyle: Default,Arial\n\n"
        "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
        "Text\n"
        "Dialogue: 0,0:00:03.00,0:00:04.50,Default,,0,0,0,,{\\i1}second{\\i0}, with comma\n"
        "Comment: 0,0:00:00.00,0:00:09.00,Default,,0,0,0,,not shown\n"
        "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,first\\Nline two\\hend\n";
    // Cues come out by start time, so the line at 1 second precedes the one at 3 seconds that
    // stands first in the script. Text is the last field and keeps its commas; \N turns into a
    // line break, \h into a space, and the {\i1} codes and the Comment line vanish.
    EXPECT_EQ(subtitle_file_to_webvtt(ass, ".ass"),
              "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nfirst\nline two end\n\n"
              "00:00:03.000 --> 00:00:04.500\nsecond, with comma\n");
    // An SSA script names its fields in another order; the order is read, not assumed.
    const std::string ssa =
        "[Events]\nFormat: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
        "Text\n"
        "Dialogue: Marked=0,0:00:01.00,0:00:02.00,*Default,,0,0,0,,ssa\n";
    EXPECT_EQ(subtitle_file_to_webvtt(ssa, ".ssa"),
              "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nssa\n");
}

TEST(WebVtt, PassedOnWithLineEndsAndMarkFixedOrRefused) {
    // The times have no hours and stay that way: the cues are passed on as written, with only the
    // byte order mark and the carriage returns removed.
    EXPECT_EQ(subtitle_file_to_webvtt("\xEF\xBB\xBFWEBVTT\r\n\r\n00:01.000 --> 00:02.000\r\nhi\r\n",
                                      ".vtt"),
              "WEBVTT\n\n00:01.000 --> 00:02.000\nhi\n");
    EXPECT_THROW(subtitle_file_to_webvtt("not vtt", ".vtt"), std::invalid_argument);
}

TEST(EmbeddedSubtitles, TextStreamsOfMatroskaAndMp4BecomeWebVtt) {
    testing::TempDir dir;
    const fs::path srt = dir.path() / "in.srt";
    std::ofstream(srt, std::ios::binary) << CHINESE_SRT;
    // Seven seconds of generated picture, longer than the last cue, which ends at 6.25 seconds.
    const std::string video = "-f lavfi -i testsrc2=size=64x36:rate=5:duration=7 ";
    struct Case {
        const char* name;
        const char* codec;
    };
    for (const Case c :
         {Case{"film.mkv", "srt"}, Case{"film2.mkv", "ass"}, Case{"film.mp4", "mov_text"}}) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir.path() / c.name;
        // The picture is the only other stream, so the output has the video as stream 0 and the
        // subtitles as stream 1, the index asked for below.
        run_command("ffmpeg -nostdin -v error " + video + "-i '" + srt.string() +
                    "' -c:v libx264 -preset ultrafast -c:s " + c.codec + " '" + out.string() + "'");
        UniqueFd fd(::open(out.c_str(), O_RDONLY | O_CLOEXEC));
        const std::string vtt = embedded_subtitles_to_webvtt(fd.get(), 1);
        EXPECT_NE(vtt.find("00:00:01.500 --> 00:00:03.000\n你好，世界\n"), std::string::npos)
            << vtt;
        // The second cue is checked for its words alone, so the test does not depend on how its
        // italic tag comes through each codec.
        EXPECT_NE(vtt.find("第二句"), std::string::npos) << vtt;
        // Stream 0 exists but is the video, and stream 7 does not exist; both must give the same
        // type of error.
        EXPECT_THROW(embedded_subtitles_to_webvtt(fd.get(), 0), hls::MediaError);
        EXPECT_THROW(embedded_subtitles_to_webvtt(fd.get(), 7), hls::MediaError);
    }
}

}  // namespace
}  // namespace tarvelin::media::subtitles
