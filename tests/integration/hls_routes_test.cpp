// HLS playback end to end: the in-process server, the real media worker and small generated
// films (media_fixtures/make-hls-fixtures). ffprobe reads the playlist as an independent
// client; the joined parts are decoded by ffmpeg.

#include "../support/run_command.hpp"
#include "harness.hpp"
#include "protection_files.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>
#include <string>
#include <vector>

namespace tarvelin::testing {
namespace {

namespace json = boost::json;

// The URIs of a playlist, in order (the init part's first).
std::vector<std::string> playlist_uris(const std::string& playlist) {
    std::vector<std::string> uris;
    const std::regex map("#EXT-X-MAP:URI=\"([^\"]+)\"");
    std::smatch match;
    if (std::regex_search(playlist, match, map)) uris.push_back(match[1]);
    std::size_t at = 0;
    while (at < playlist.size()) {
        std::size_t end = playlist.find('\n', at);
        if (end == std::string::npos) end = playlist.size();
        const std::string line = playlist.substr(at, end - at);
        if (!line.empty() && line[0] != '#') uris.push_back(line);
        at = end + 1;
    }
    return uris;
}

std::string id_of(const std::string& playlist) {
    std::smatch match;
    const std::regex id("[?&]id=([0-9a-f]+)");
    return std::regex_search(playlist, match, id) ? std::string(match[1]) : std::string();
}

class HlsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fixtures_ = generated_fixtures("make-hls-fixtures", "hls_fixtures");
        ASSERT_FALSE(fixtures_.empty());
    }
    static fs::path fixture(const std::string& name) { return fs::path(fixtures_) / name; }

    static void place(TestServer& server, const std::string& name, const std::string& as) {
        const fs::path target = server.media_root() / as;
        fs::create_directories(target.parent_path());
        fs::copy_file(fixture(name), target, fs::copy_options::overwrite_existing);
    }

    // The init part and every segment of the playlist at `base` + `playlist_target`, joined.
    static std::string joined_parts(unsigned short port, const std::string& base,
                                    const std::string& playlist, const Headers& headers = {}) {
        std::string joined;
        for (const std::string& uri : playlist_uris(playlist)) {
            const Response part = get(port, base + uri, headers);
            EXPECT_EQ(part.status, 200u) << uri << ": " << part.body;
            EXPECT_EQ(part.header("Content-Type"), "video/mp4");
            joined += part.body;
        }
        return joined;
    }

    // ffprobe's view of some bytes: "codec,width,height,frames" per stream, one a line.
    static std::string streams_of(const std::string& bytes) {
        TempDir dir;
        write_file(dir.path() / "m.mp4", bytes);
        return run_command(
            "ffprobe -v error -count_frames -show_entries "
            "stream=codec_name,height,nb_read_frames -of csv=p=0 " +
            (dir.path() / "m.mp4").string());
    }

    static inline std::string fixtures_;
};

TEST_F(HlsTest, PlaylistParsesAndItsPartsJoinIntoTheWholeFilm) {
    TestServer server;
    place(server, "film.mkv", "影片/a film.mkv");
    const std::string base = "/api/hls/%E5%BD%B1%E7%89%87/";
    const Response playlist = get(server.port(), base + "a%20film.mkv");
    ASSERT_EQ(playlist.status, 200u) << playlist.body;
    EXPECT_EQ(playlist.header("Content-Type"), "application/vnd.apple.mpegurl");
    for (const char* line :
         {"#EXTM3U\n", "#EXT-X-VERSION:7\n", "#EXT-X-PLAYLIST-TYPE:VOD\n", "#EXT-X-ENDLIST"}) {
        EXPECT_NE(playlist.body.find(line), std::string::npos) << line;
    }
    // Keyframes every 2 s, segments of at least 4 s: 0–4, 4–8, 8–10.
    const std::vector<std::string> uris = playlist_uris(playlist.body);
    ASSERT_EQ(uris.size(), 4u) << playlist.body;
    EXPECT_EQ(uris[0], "a%20film.mkv?part=init&id=" + id_of(playlist.body));

    // ffprobe follows the playlist over HTTP as a player would. (Its HLS reader wants a
    // segment's URI to end in the extension of what it holds unless told not to be picky: ours
    // end in the film's name and a query.)
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server.port()) + base + "a%20film.mkv";
    const std::string probed = run_command(
        "ffprobe -v error -extension_picky 0 -show_entries stream=codec_name:format=duration "
        "-of csv=p=0 '" +
        url + "'");
    EXPECT_NE(probed.find("h264"), std::string::npos) << probed;
    EXPECT_NE(probed.find("ac3"), std::string::npos) << probed;
    const auto last_line = probed.substr(probed.rfind('\n', probed.size() - 2) + 1);
    EXPECT_NEAR(std::atof(last_line.c_str()), 10.0, 0.2) << probed;

    // Joined, the parts hold every picture of the film once, and its sound.
    const std::string copied = streams_of(joined_parts(server.port(), base, playlist.body));
    EXPECT_NE(copied.find("h264,90,250"), std::string::npos) << copied;
    EXPECT_NE(copied.find("ac3"), std::string::npos) << copied;

    // The second sound track, made AAC: the choice rides along in every URI.
    const Response aac = get(server.port(), base + "a%20film.mkv?audio=aac&track=2");
    ASSERT_EQ(aac.status, 200u) << aac.body;
    for (const std::string& uri : playlist_uris(aac.body)) {
        EXPECT_NE(uri.find("&audio=aac&track=2"), std::string::npos) << uri;
    }
    const std::string transcoded = streams_of(joined_parts(server.port(), base, aac.body));
    EXPECT_NE(transcoded.find("h264,90,250"), std::string::npos) << transcoded;
    EXPECT_NE(transcoded.find("aac"), std::string::npos) << transcoded;
}

TEST_F(HlsTest, BadRequestsGetClearErrors) {
    TestServer server;
    place(server, "film.mkv", "film.mkv");
    const std::string id = id_of(get(server.port(), "/api/hls/film.mkv").body);
    ASSERT_FALSE(id.empty());
    struct Case {
        std::string query;
        unsigned status;
    };
    const Case cases[] = {
        {"?video=vp9", 400},
        {"?audio=mp3", 400},
        {"?track=x", 400},
        {"?segment=-1&id=" + id, 400},
        {"?part=moov&id=" + id, 400},
        {"?segment=99&id=" + id, 404},
        {"?part=init", 410},                        // no identity
        {"?segment=0&id=0123456789abcdef", 410},    // another file's
        {"?segment=0&id=" + id + "&track=0", 415},  // the video stream is not sound
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const Response reply = get(server.port(), "/api/hls/film.mkv" + c.query);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_TRUE(reply.json().as_object().contains("detail")) << reply.body;
    }
    write_file(server.media_root() / "notes.txt", "text");
    EXPECT_EQ(get(server.port(), "/api/hls/notes.txt").status, 400u);
    EXPECT_EQ(get(server.port(), "/api/hls/missing.mkv").status, 404u);
    EXPECT_EQ(get(server.port(), "/api/hls/..%2F..%2Fetc%2Fpasswd").status, 403u);
    // A file that is no video at all.
    write_file(server.media_root() / "noise.mkv", std::string(4000, '\x5a'));
    const Response noise = get(server.port(), "/api/hls/noise.mkv");
    EXPECT_GE(noise.status, 400u);
    EXPECT_LT(noise.status, 500u) << noise.body;
}

TEST_F(HlsTest, EmbeddedTextSubtitlesAsWebVtt) {
    TestServer server;
    place(server, "film.mkv", "film.mkv");
    const Response vtt = get(server.port(), "/api/subtitles/film.mkv?stream=3");
    ASSERT_EQ(vtt.status, 200u) << vtt.body;
    EXPECT_EQ(vtt.header("Content-Type"), "text/vtt; charset=utf-8");
    EXPECT_EQ(vtt.body.rfind("WEBVTT", 0), 0u) << vtt.body;
    // The muxer moved the cues by the video's start (21 ms, as ffprobe shows): the file's times.
    EXPECT_NE(vtt.body.find("00:00:01.021 --> 00:00:02.521\nFirst line"), std::string::npos)
        << vtt.body;
    EXPECT_NE(vtt.body.find("Second line"), std::string::npos);
    EXPECT_EQ(get(server.port(), "/api/subtitles/film.mkv?stream=1").status, 415u);  // sound
    EXPECT_EQ(get(server.port(), "/api/subtitles/film.mkv?stream=x").status, 400u);
}

TEST_F(HlsTest, LockedFolderNeedsTheCookieForEveryPart) {
    TestServer server;
    place(server, "film.mkv", "locked/film.mkv");
    write_file(server.media_root() / "locked" / "film.srt",
               "1\n00:00:01,000 --> 00:00:02,000\nx\n");
    write_passwords(server, {{"locked", "secret"}});
    const Headers cookie = {{"Cookie", access_cookie("locked", "secret")}};
    const Response playlist = get(server.port(), "/api/hls/locked/film.mkv", cookie);
    ASSERT_EQ(playlist.status, 200u) << playlist.body;
    const std::string id = id_of(playlist.body);
    for (const std::string& target :
         {std::string("/api/hls/locked/film.mkv"), "/api/hls/locked/film.mkv?part=init&id=" + id,
          "/api/hls/locked/film.mkv?segment=1&id=" + id,
          std::string("/api/subtitles/locked/film.mkv?stream=3"),
          std::string("/api/subtitles/locked/film.mkv?sidecar=film.srt")}) {
        SCOPED_TRACE(target);
        const Response refused = get(server.port(), target);
        EXPECT_EQ(refused.status, 403u);
        EXPECT_EQ(refused.json().at("detail").as_string(), "需要密码访问");
        const Response opened = get(server.port(), target, cookie);
        EXPECT_EQ(opened.status, 200u) << opened.body;
    }
}

TEST_F(HlsTest, AReplacedFileNeverMixesSegments) {
    TestServer server;
    place(server, "film.mkv", "film.mkv");
    const Response before = get(server.port(), "/api/hls/film.mkv");
    ASSERT_EQ(before.status, 200u);
    const std::vector<std::string> uris = playlist_uris(before.body);
    ASSERT_GE(uris.size(), 3u);
    EXPECT_EQ(get(server.port(), "/api/hls/" + uris[1]).status, 200u);

    // Replaced as a copy program does it: a new file renamed over the old one.
    place(server, "other.mkv", "film.mkv.new");
    fs::rename(server.media_root() / "film.mkv.new", server.media_root() / "film.mkv");
    const Response stale = get(server.port(), "/api/hls/" + uris[2]);
    EXPECT_EQ(stale.status, 410u);
    EXPECT_NE(stale.header("Content-Type").value_or("").find("json"), std::string::npos);
    EXPECT_TRUE(stale.json().as_object().contains("detail"));

    // Rewritten in place (same inode): also refused.
    const Response after = get(server.port(), "/api/hls/film.mkv");
    ASSERT_EQ(after.status, 200u);
    EXPECT_NE(id_of(after.body), id_of(before.body));
    const std::vector<std::string> fresh = playlist_uris(after.body);
    write_file(server.media_root() / "film.mkv", read_file(fixture("film.mkv")));
    EXPECT_EQ(get(server.port(), "/api/hls/" + fresh[1]).status, 410u);

    // The new playlist's parts are the new file's.
    const Response latest = get(server.port(), "/api/hls/film.mkv");
    const std::string joined = joined_parts(server.port(), "/api/hls/", latest.body);
    EXPECT_NE(streams_of(joined).find("h264,90,250"), std::string::npos);
}

TEST_F(HlsTest, VideoTranscodesAreLimitedAndCapped) {
    TestServer server([](app::Settings& settings) {
        settings.transcode_jobs = 1;
        settings.transcode_wait = std::chrono::milliseconds(0);
        settings.transcode_max_height = 180;
        settings.media_workers = 2;
    });
    place(server, "slow.avi", "slow.avi");
    const Response playlist = get(server.port(), "/api/hls/slow.avi?video=h264&audio=aac");
    ASSERT_EQ(playlist.status, 200u) << playlist.body;
    const std::vector<std::string> uris = playlist_uris(playlist.body);
    ASSERT_EQ(uris.size(), 2u) << playlist.body;  // one group of pictures: one segment
    const Response init = get(server.port(), "/api/hls/" + uris[0]);
    ASSERT_EQ(init.status, 200u) << init.body;

    // Two viewers at once: one is served, the other told to come back.
    auto fetch = [&] { return get(server.port(), "/api/hls/" + uris[1]); };
    auto first = std::async(std::launch::async, fetch);
    auto second = std::async(std::launch::async, fetch);
    const Response a = first.get(), b = second.get();
    const Response& served = a.status == 200 ? a : b;
    const Response& refused = a.status == 200 ? b : a;
    ASSERT_EQ(served.status, 200u) << served.body;
    ASSERT_EQ(refused.status, 503u) << refused.body;
    EXPECT_EQ(refused.json().at("detail").as_string(), "Transcoder busy, try later");

    // H.264, scaled down to the cap, every picture there; and the slot is free again.
    const std::string streams = streams_of(init.body + served.body);
    EXPECT_NE(streams.find("h264,180,150"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
    EXPECT_EQ(fetch().status, 200u);
}

}  // namespace
}  // namespace tarvelin::testing
