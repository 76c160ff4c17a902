// Downloads and sidecar subtitles over HTTP: the headers a download manager needs, subtitles
// in the right character set, and a locked folder's files refused without its cookie.
#include "harness.hpp"
#include "protection/password_store.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace tarvelin::testing {
namespace {

std::string gbk(std::string_view utf8) {
    TempDir dir;
    write_file(dir.path() / "in.txt", utf8);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(
        ::popen(("iconv -f UTF-8 -t GBK '" + (dir.path() / "in.txt").string() + "'").c_str(), "r"),
        ::pclose);
    std::string out;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
        out.append(buffer, got);
    }
    return out;
}

struct PlaybackSite {
    TestServer server;
    fs::path root = server.media_root();
    std::string film = std::string(300000, 'v');

    PlaybackSite() {
        write_file(root / "影片" / "电影 1.mp4", film);
        write_file(root / "影片" / "电影 1.zh.srt",
                   gbk("1\r\n00:00:01,000 --> 00:00:02,500\r\n我们走吧，天快黑了。\r\n\r\n"
                       "2\r\n00:00:03,000 --> 00:00:04,000\r\n好的\r\n"));
        write_file(root / "影片" / "电影 1.ass",
                   "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,D,,0,0,0,,hi\n");
        write_file(root / "影片" / "other.srt", "1\n00:00:01,000 --> 00:00:02,000\nx\n");
        write_file(root / "影片" / "notes.txt", "text");
        write_file(root / "locked" / "a.mkv", "secret film");
        write_file(root / "locked" / "a.srt", "1\n00:00:01,000 --> 00:00:02,000\nsecret\n");
        protection::PasswordStore store(server.app_dir(), server.settings().password_file);
        store.save_directory_password("locked", "pw");
    }
    std::string unlock() {
        return cookies_from(post_form(server.port(), "/api/verify-dir-password",
                                      {{"dir_path", "locked"}, {"password", "pw"}}));
    }
};

TEST(Download, WholeFileAsAnAttachmentAndResumable) {
    PlaybackSite site;
    const auto port = site.server.port();
    const std::string target = "/api/download/%E5%BD%B1%E7%89%87/%E7%94%B5%E5%BD%B1%201.mp4";
    const Response whole = get(port, target);
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.body, site.film);
    EXPECT_EQ(whole.header("Content-Length"), "300000");
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
    EXPECT_EQ(whole.header("Content-Disposition"),
              "attachment; filename=\"%E7%94%B5%E5%BD%B1%201.mp4\"; "
              "filename*=UTF-8''%E7%94%B5%E5%BD%B1%201.mp4");
    // A download manager resuming after 100000 bytes.
    const Response rest = get(port, target, {{"Range", "bytes=100000-"}});
    EXPECT_EQ(rest.status, 206u);
    EXPECT_EQ(rest.header("Content-Range"), "bytes 100000-299999/300000");
    EXPECT_EQ(rest.body.size(), 200000u);
    // The specified media route keeps its own reply.
    EXPECT_EQ(get(port, "/api/media/%E5%BD%B1%E7%89%87/%E7%94%B5%E5%BD%B1%201.mp4").status, 206u);
}

TEST(Download, RefusalsMatchTheMediaRoute) {
    PlaybackSite site;
    const auto port = site.server.port();
    struct Case {
        const char* target;
        unsigned status;
        const char* detail;
    };
    for (const Case c :
         {Case{"/api/download/locked/a.mkv", 403, "需要密码访问"},
          Case{"/api/download/%E5%BD%B1%E7%89%87/none.mp4", 404, "Media file not found"},
          Case{"/api/download/%E5%BD%B1%E7%89%87/notes.txt", 400, "Unsupported format: .txt"},
          Case{"/api/download/%E5%BD%B1%E7%89%87", 404, "Media file not found"},
          Case{"/api/download/..%2F..%2Fetc/passwd.mp4", 403, nullptr}}) {
        SCOPED_TRACE(c.target);
        const Response reply = get(port, c.target);
        EXPECT_EQ(reply.status, c.status);
        if (c.detail) {
            EXPECT_EQ(reply.json().at("detail").as_string(), c.detail);
        }
    }
    const Response unlocked = get(port, "/api/download/locked/a.mkv", {{"Cookie", site.unlock()}});
    EXPECT_EQ(unlocked.status, 200u);
    EXPECT_EQ(unlocked.body, "secret film");
}

TEST(Subtitles, GbkSidecarComesAsUtf8WebVtt) {
    PlaybackSite site;
    const auto port = site.server.port();
    const std::string video = "/api/subtitles/%E5%BD%B1%E7%89%87/%E7%94%B5%E5%BD%B1%201.mp4";
    const Response zh = get(port, video + "?sidecar=%E7%94%B5%E5%BD%B1+1.zh.srt");
    ASSERT_EQ(zh.status, 200u) << zh.body;
    EXPECT_EQ(zh.header("Content-Type"), "text/vtt; charset=utf-8");
    EXPECT_EQ(zh.body,
              "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\n我们走吧，天快黑了。\n\n"
              "00:00:03.000 --> 00:00:04.000\n好的\n");
    EXPECT_EQ(get(port, video + "?sidecar=%E7%94%B5%E5%BD%B1%201.ass").body,
              "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nhi\n");
    // Only the video's own subtitles, from its own folder.
    for (const char* query :
         {"?sidecar=other.srt", "?sidecar=..%2Flocked%2Fa.srt", "?sidecar=notes.txt", ""}) {
        EXPECT_EQ(get(port, video + query).status, 400u) << query;
    }
    EXPECT_EQ(get(port, video + "?sidecar=%E7%94%B5%E5%BD%B1%201.vtt").status, 404u);
}

TEST(Subtitles, LockedFolderNeedsItsCookie) {
    PlaybackSite site;
    const auto port = site.server.port();
    const Response refused = get(port, "/api/subtitles/locked/a.mkv?sidecar=a.srt");
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body.find("secret"), std::string::npos);
    const Response allowed =
        get(port, "/api/subtitles/locked/a.mkv?sidecar=a.srt", {{"Cookie", site.unlock()}});
    EXPECT_EQ(allowed.status, 200u);
    EXPECT_NE(allowed.body.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tarvelin::testing
