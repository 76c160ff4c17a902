// Downloads and sidecar subtitles over HTTP: the headers a download manager needs, subtitles
// in the right character set, and a locked folder's files refused without its cookie.
#include "harness.hpp"
#include "media_shared/webvtt.hpp"
#include "protection/password_store.hpp"
#include "raw_socket.hpp"

#include <gtest/gtest.h>

#include <iconv.h>
#include <poll.h>

#include <cstdio>
#include <memory>
#include <random>

namespace tarvelin::testing {
namespace {

// Converts with the iconv command, reading its output through a pipe. `pipe` is declared after
// `dir` and so destroyed first: pclose has waited for the command before the folder with its input
// goes out of scope.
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

// A server with an open folder, holding a film and its subtitles, and a folder "locked" behind the
// password "pw". The film is 300000 equal bytes, not a playable video, which is enough for
// checking ranges and lengths. `server` has to stay the first member, because `root` is
// initialised from it.
struct PlaybackSite {
    TestServer server;
    fs::path root = server.media_root();
    std::string film = std::string(300000, 'v');

    PlaybackSite() {
        write_file(root / "影片" / "电影 1.mp4", film);
        // A sidecar belongs to the film by sharing its stem "电影 1", with room for a language tag
        // before the extension. "other.srt" and "notes.txt" lie in the same folder without that
        // stem and serve as the refused cases.
        write_file(root / "影片" / "电影 1.zh.srt",
                   gbk("1\r\n00:00:01,000 --> 00:00:02,500\r\n我们走吧，天快黑了。\r\n\r\n"
                       "2\r\n00:00:03,000 --> 00:00:04,000\r\n好的\r\n"));
        write_file(root / "影片" / "电影 1.ass",
                   "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,D,,0,0,0,,hi\n");
        write_file(root / "影片" / "other.srt", "1\n00:00:01,000 --> 00:00:02,000\nx\n");
        write_file(root / "影片" / "notes.txt", "text");
        write_file(root / "locked" / "a.mkv", "secret film");
        write_file(root / "locked" / "a.srt", "1\n00:00:01,000 --> 00:00:02,000\nsecret\n");
        // Written through a separate store object on the same password file when the server
        // already exists, so the tests count on the server taking the password from that file.
        protection::PasswordStore store(server.app_dir(), server.settings().password_file);
        store.save_directory_password("locked", "pw");
    }
    // Logs in through the real endpoint and returns what the tests send as their Cookie header.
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
    // The name is percent-encoded in both forms, so the header stays ASCII; the space becomes %20.
    EXPECT_EQ(whole.header("Content-Disposition"),
              "attachment; filename=\"%E7%94%B5%E5%BD%B1%201.mp4\"; "
              "filename*=UTF-8''%E7%94%B5%E5%BD%B1%201.mp4");
    // A download manager resuming after 100000 bytes.
    const Response rest = get(port, target, {{"Range", "bytes=100000-"}});
    EXPECT_EQ(rest.status, 206u);
    // Both ends of a range are inclusive: 100000 to 299999 is 300000 - 100000 = 200000 bytes.
    EXPECT_EQ(rest.header("Content-Range"), "bytes 100000-299999/300000");
    EXPECT_EQ(rest.body.size(), 200000u);
    // The specified media route keeps its own reply.
    EXPECT_EQ(get(port, "/api/media/%E5%BD%B1%E7%89%87/%E7%94%B5%E5%BD%B1%201.mp4").status, 206u);
}

TEST(Download, RefusalsMatchTheMediaRoute) {
    PlaybackSite site;
    const auto port = site.server.port();
    // A null `detail` means that only the status is checked.
    struct Case {
        const char* target;
        unsigned status;
        const char* detail;
    };
    // The last target ends in ".mp4", so its extension can't be the reason for the refusal, and
    // its slashes are encoded so that the dots arrive as part of a segment. "notes.txt" exists, so
    // its 400 is about the format and not about a missing file.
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
    // The "+" stands for a space in a query; the request for the .ass file below writes it as %20,
    // and both have to find their file.
    const Response zh = get(port, video + "?sidecar=%E7%94%B5%E5%BD%B1+1.zh.srt");
    ASSERT_EQ(zh.status, 200u) << zh.body;
    EXPECT_EQ(zh.header("Content-Type"), "text/vtt; charset=utf-8");
    // The cue numbers are gone, the comma in each time has become a dot and CRLF has become LF.
    // The .ass time 0:00:01.00 below counts hundredths and gains a digit and an hour place:
    // 00:00:01.000.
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
    // This name would belong to the film, but no such file exists, so the answer is 404 and not
    // the 400 of the names above.
    EXPECT_EQ(get(port, video + "?sidecar=%E7%94%B5%E5%BD%B1%201.vtt").status, 404u);
}

TEST(Subtitles, LockedFolderNeedsItsCookie) {
    PlaybackSite site;
    const auto port = site.server.port();
    const Response refused = get(port, "/api/subtitles/locked/a.mkv?sidecar=a.srt");
    EXPECT_EQ(refused.status, 403u);
    // "secret" is the cue text of a.srt, so the refusal must not carry any of it.
    EXPECT_EQ(refused.body.find("secret"), std::string::npos);
    const Response allowed =
        get(port, "/api/subtitles/locked/a.mkv?sidecar=a.srt", {{"Cookie", site.unlock()}});
    EXPECT_EQ(allowed.status, 200u);
    EXPECT_NE(allowed.body.find("secret"), std::string::npos);
}

// `utf8` in `charset`, by the C library's own converter.
std::string encode(std::string_view utf8, const char* charset) {
    // iconv_open takes the target charset first and the source second.
    iconv_t cd = ::iconv_open(charset, "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << charset;
    // Room for four bytes per input byte and some spare, so a single iconv call is enough and no
    // loop for a full buffer is needed.
    std::string out(utf8.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t in_left = utf8.size();
    char* at = out.data();
    std::size_t out_left = out.size();
    EXPECT_NE(::iconv(cd, &in, &in_left, &at, &out_left), static_cast<std::size_t>(-1)) << charset;
    ::iconv_close(cd);
    // `out_left` is the unused room. For "abc" into UTF-16LE the buffer has 3 * 4 + 16 = 28 bytes,
    // 22 stay unused, and the string shrinks to 6.
    out.resize(out.size() - out_left);
    return out;
}

// Cue i starts at second i + 1 and lasts 900 ms: the first runs from 00:00:01,000 to 00:00:01,900.
// The seconds are written as a zero and one digit, so at most nine lines give valid times.
std::string srt_of(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += std::to_string(i + 1) + "\r\n00:00:0" + std::to_string(i + 1) + ",000 --> 00:00:0" +
               std::to_string(i + 1) + ",900\r\n" + lines[i] + "\r\n\r\n";
    }
    return out;
}

// The character sets met in subtitles, converted by the worker in its sandbox exactly as the
// same code converts them outside one (where the C library may load any converter it wants).
TEST(Subtitles, SidecarsOfEveryCharsetConvertInTheWorkerAsOutsideIt) {
    PlaybackSite site;
    const auto port = site.server.port();
    const std::vector<std::string> zh = {"我们走吧，天快黑了。",
                                         "明天早上再来找你，别忘了带上那本书。",
                                         "他说这里的冬天很冷，夏天却很热。"};
    const std::vector<std::string> tw = {"我們走吧，天快黑了。",
                                         "明天早上再來找你，別忘了帶上那本書。",
                                         "他說這裡的冬天很冷，夏天卻很熱。"};
    const std::vector<std::string> ja = {"今日はいい天気ですね。", "明日も晴れるといいですね。",
                                         "どこへ行きましょうか、駅の近くの喫茶店はどうですか。"};
    const std::vector<std::string> ru = {"Привет, как дела?",
                                         "Сегодня хорошая погода, пойдём гулять.",
                                         "Мы встретимся завтра утром у старого моста."};
    const std::string ass_head =
        "[Script Info]\nTitle: t\n\n[Events]\n"
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    std::string ass_zh = ass_head;
    for (const auto& line : zh)
        ass_zh += "Dialogue: 0,0:00:01.00,0:00:02.00,D,,0,0,0,,{\\i1}" + line + "\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> expected;
    };
    // Each name starts with the film's stem, or the request would be refused. Byte order marks are
    // put in front by hand, since iconv writes none for UTF-16LE and UTF-16BE.
    const std::vector<Case> cases = {
        {"电影 1.gbk.srt", encode(srt_of(zh), "GBK"), zh},
        {"电影 1.big5.srt", encode(srt_of(tw), "BIG5"), tw},
        {"电影 1.sjis.srt", encode(srt_of(ja), "SHIFT_JIS"), ja},
        {"电影 1.ru.srt", encode(srt_of(ru), "WINDOWS-1251"), ru},
        {"电影 1.le.srt", "\xFF\xFE" + encode(srt_of(zh), "UTF-16LE"), zh},
        {"电影 1.be.srt", "\xFE\xFF" + encode(srt_of(ja), "UTF-16BE"), ja},
        {"电影 1.bom.srt", "\xEF\xBB\xBF" + srt_of(ru), ru},
        {"电影 1.gbk.ass", encode(ass_zh, "GBK"), zh},
        {"电影 1.le.vtt",
         "\xFF\xFE" +
             encode("WEBVTT\r\n\r\n00:01.000 --> 00:02.000\r\n" + tw[0] + "\r\n", "UTF-16LE"),
         {tw[0]}},
    };
    for (const Case& c : cases) write_file(site.root / "影片" / c.name, c.bytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name(c.name);
        // The stem is already percent-encoded in the target, so only the part from the first dot
        // is added, ".gbk.srt" for "电影 1.gbk.srt", which is plain ASCII. The direct conversion
        // below is given the part from the last dot, ".srt".
        const Response reply = get(port,
                                   "/api/subtitles/%E5%BD%B1%E7%89%87/"
                                   "%E7%94%B5%E5%BD%B1%201.mp4?sidecar=%E7%94%B5%E5%BD%B1%201" +
                                       name.substr(name.find('.')));
        ASSERT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(reply.header("Content-Type"), "text/vtt; charset=utf-8");
        EXPECT_EQ(reply.header("Cache-Control"), "private, no-cache");
        EXPECT_EQ(reply.body,
                  media::subtitles::subtitle_file_to_webvtt(c.bytes, name.substr(name.rfind('.'))));
        for (const auto& line : c.expected)
            EXPECT_NE(reply.body.find(line), std::string::npos) << line;
    }
}

// Searches the whole cache tree by the end of the file name, so the tests needn't know how the
// rest of an entry's path is formed. The order of the result is unspecified.
std::vector<fs::path> cache_entries(const TestServer& server, std::string_view suffix) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(server.settings().cache_dir)) {
        if (entry.path().filename().string().ends_with(suffix)) found.push_back(entry.path());
    }
    return found;
}

TEST(Subtitles, ASecondAskingIsAnsweredFromTheCache) {
    PlaybackSite site;
    const auto port = site.server.port();
    const std::string video = "/api/subtitles/%E5%BD%B1%E7%89%87/%E7%94%B5%E5%BD%B1%201.mp4";
    const Response first = get(port, video + "?sidecar=%E7%94%B5%E5%BD%B1+1.zh.srt");
    ASSERT_EQ(first.status, 200u) << first.body;
    const auto entries = cache_entries(site.server, "-sidecar.srt");
    ASSERT_EQ(entries.size(), 1u);
    // An entry is the content type on a line of its own, followed by the body as it was sent.
    EXPECT_EQ(read_file(entries[0]), "text/vtt; charset=utf-8\n" + first.body);
    // What the cache holds is the answer: the worker isn't asked again.
    write_file(entries[0], "text/vtt; charset=utf-8\nWEBVTT\n\nfrom the cache\n");
    const Response second = get(port, video + "?sidecar=%E7%94%B5%E5%BD%B1+1.zh.srt");
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(second.body, "WEBVTT\n\nfrom the cache\n");
    EXPECT_EQ(second.header("Content-Type"), "text/vtt; charset=utf-8");

    // A file that isn't of its format is refused alike, the first time and from memory.
    write_file(site.root / "影片" / "电影 1.vtt", "no header here\n");
    for (int asking = 0; asking < 2; ++asking) {
        const Response refused = get(port, video + "?sidecar=%E7%94%B5%E5%BD%B1%201.vtt");
        EXPECT_EQ(refused.status, 400u);
        EXPECT_EQ(refused.json().at("detail").as_string(), "Not a subtitle file of this video");
    }
    // A refusal is kept under a name of its own ending in "-failed", apart from real output, and
    // two askings leave one such entry.
    EXPECT_EQ(cache_entries(site.server, "-sidecar.vtt-failed").size(), 1u);
}

// Sidecars of random bytes, as large as allowed, cost seconds each to convert: a film's bytes
// are served while they convert, not after.
TEST(Subtitles, FilmBytesDoNotWaitForConversions) {
    PlaybackSite site;
    const auto port = site.server.port();
    std::string noise(media::subtitles::MAX_SUBTITLE_FILE, '\0');
    // A fixed seed, so each run converts the same bytes.
    std::mt19937_64 random(7);
    for (auto& byte : noise) byte = static_cast<char>(random());
    // More conversions than the server has threads for its file work.
    const std::size_t count = site.server.settings().worker_threads + 1;
    std::vector<RawSocket> conversions;
    for (std::size_t i = 0; i < count; ++i) {
        write_file(site.root / "影片" / ("电影 1.n" + std::to_string(i) + ".srt"), noise);
        conversions.emplace_back(port);
        // Only sent here and read at the end of the test, so all conversions are pending together
        // when the film is asked for.
        conversions.back().send(
            "GET /api/subtitles/%E5%BD%B1%E7%89%87/%E7%94%B5%E5%BD%B1%201.mp4?sidecar="
            "%E7%94%B5%E5%BD%B1%201.n" +
            std::to_string(i) +
            ".srt HTTP/1.1\r\nHost: t\r\n"
            "Connection: close\r\n\r\n");
    }
    RawSocket film(port);
    film.send(
        "GET /api/media/%E5%BD%B1%E7%89%87/%E7%94%B5%E5%BD%B1%201.mp4 HTTP/1.1\r\nHost: t\r\n"
        "Range: bytes=0-99\r\nConnection: close\r\n\r\n");
    const std::string reply = film.receive(std::chrono::seconds(120));
    EXPECT_TRUE(film.closed);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 206")) << reply.substr(0, 200);
    // The blank line is part of the comparison, so the body must be exactly the 100 bytes of range
    // 0-99.
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + site.film.substr(0, 100)));
    // No conversion has answered yet.
    for (auto& conversion : conversions) {
        // A timeout of zero makes poll return at once, and 0 means neither data nor a close is
        // waiting. This has to come right after the film's reply, since later a conversion may
        // well have finished.
        pollfd ready{conversion.fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&ready, 1, 0), 0);
    }
    // Each conversion still gets its answer: WebVTT, or busy when it waited too long.
    for (auto& conversion : conversions) {
        // The connections are read one after another while the others go on converting. Only the
        // start of the status line is checked, as more than one outcome is accepted.
        const std::string answer = conversion.receive(std::chrono::seconds(240));
        EXPECT_TRUE(conversion.closed);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer.substr(0, 200);
    }
}

}  // namespace
}  // namespace tarvelin::testing
