// Plays delivered videos with a real demuxer and decoder (ffmpeg), which seeks with its own
// Range requests: with the index at the front of the file and with the index at its end.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarvelin::testing {
namespace {

struct Outcome {
    int status = -1;
    std::string output;
};

Outcome run(const std::string& command) {
    Outcome outcome;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return outcome;
    std::array<char, 65536> buffer{};
    std::size_t count;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        outcome.output.append(buffer.data(), count);
    }
    outcome.status = ::pclose(pipe);
    return outcome;
}

bool have_ffmpeg() {
    return run("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1").status ==
           0;
}

class MediaPlayerTest : public ::testing::TestWithParam<bool> {};

TEST_P(MediaPlayerTest, DecodesTheSameFramesAsTheLocalFile) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed (scripts/install-deps test)";
    const bool faststart = GetParam();
    TestServer server;
    // Several megabytes, well past the first window, so playing it needs ranged reads, and with
    // the index at the end the player must seek there first.
    const fs::path file = server.media_root() / "clips" / "片段 1.mp4";
    fs::create_directories(file.parent_path());
    const Outcome made =
        run("ffmpeg -v error -y -f lavfi -i testsrc=duration=4:size=320x240:rate=25 "
            "-f lavfi -i sine=frequency=440:duration=4 -vf noise=alls=20:allf=t -c:v mpeg4 -q:v 3 "
            "-c:a aac -shortest " +
            std::string(faststart ? "-movflags +faststart " : "") + "'" + file.string() + "' 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_GT(fs::file_size(file), 3u * 1024 * 1024);

    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) +
                            "/api/media/clips/%E7%89%87%E6%AE%B5%201.mp4";
    const std::string frames = " -f framemd5 - 2>/dev/null";
    const Outcome local = run("ffmpeg -v error -i '" + file.string() + "'" + frames);
    const Outcome remote = run("ffmpeg -v error -i '" + url + "'" + frames);
    ASSERT_EQ(local.status, 0);
    ASSERT_EQ(remote.status, 0);
    EXPECT_GT(local.output.size(), 1000u);
    EXPECT_TRUE(remote.output == local.output) << "decoded frames differ";
    if (!faststart) {
        // The player had to fetch the index from the end before it could play from the start.
        const std::string log = server.log();
        bool seeked = false;
        for (auto at = log.find("Serving video: "); at != std::string::npos;
             at = log.find("Serving video: ", at + 1)) {
            const auto line_end = log.find('\n', at);
            const std::string line = log.substr(at, line_end - at);
            seeked = seeked || line.find("(bytes 0-") == std::string::npos;
        }
        EXPECT_TRUE(seeked) << log;
    }

    const std::string duration = " -v error -show_entries format=duration -of csv=p=0";
    const Outcome local_probe = run("ffprobe" + duration + " '" + file.string() + "'");
    const Outcome remote_probe = run("ffprobe" + duration + " '" + url + "'");
    EXPECT_EQ(remote_probe.status, 0);
    EXPECT_EQ(remote_probe.output, local_probe.output);
}

INSTANTIATE_TEST_SUITE_P(IndexPlacement, MediaPlayerTest, ::testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param ? "IndexFirst" : "IndexLast");
                         });

}  // namespace
}  // namespace tarvelin::testing
