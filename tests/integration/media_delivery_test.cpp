/*
 * Exercises media delivery end to end: a test writes files under the media root, requests them
 * over loopback HTTP, and compares status, headers, body and often the log with exact
 * expectations. The fixtures build on one another: the base one owns the server, one adds a large
 * shared video, and another adds a password-protected folder. Files go in before the request that
 * needs them, since replies depend on what is on disk at that moment. Video and other media follow
 * different range rules, so expectations from one group of tests don't carry over to the other.
 */
#include "harness.hpp"

#include "delivery/http_date.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tarvelin::testing {
namespace {

// Decimal megabytes, so the last valid index is 9999999 and the total in Content-Range is
// 10000000. The expected values below are written out and must change with it.
constexpr std::size_t TEN_MB = 10'000'000;

// Bytes that differ from their neighbours, so a slice from the wrong offset can't pass.
std::string patterned(std::size_t size) {
    // The sequence is fixed: the same size gives the same bytes, and a shorter result is a prefix
    // of a longer one. Tests that need different content of equal size have to shift it, as the
    // revalidation test does.
    std::string bytes(size, '\0');
    std::uint32_t state = 0x12345678;
    for (auto& byte : bytes) {
        // Unsigned arithmetic wraps, which keeps the generator well defined. The top byte is taken
        // because the low bits of such a generator repeat after very short cycles.
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Keeps the order and any duplicates of the reply's headers, lower-cased because header names are
// case-insensitive.
std::vector<std::string> header_names(const Response& response) {
    std::vector<std::string> names;
    for (const auto& [name, value] : response.headers) {
        std::string lower(name);
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        names.push_back(lower);
    }
    return names;
}

// Whether `wanted` appear among the reply's headers in this order (others may sit between).
bool in_order(const Response& response, const std::vector<std::string>& wanted) {
    // One forward pass. With headers a, x, b the list {a, b} succeeds, while {b, a} fails because
    // the search for a starts after b. An empty list succeeds.
    const auto names = header_names(response);
    auto at = names.begin();
    for (const auto& name : wanted) {
        at = std::find(at, names.end(), name);
        if (at == names.end()) return false;
        // Stepping past the match means a name wanted twice needs two separate headers.
        ++at;
    }
    return true;
}

// GoogleTest builds a new fixture object for each test, so every test gets its own TestServer.
class MediaDeliveryTest : public ::testing::Test {
  protected:
    // Has to stay declared first: members are initialised in declaration order, and both port and
    // root are read from the server.
    TestServer server;
    unsigned short port = server.port();
    const fs::path& root = server.media_root();
};

class VideoDeliveryTest : public MediaDeliveryTest {
  protected:
    // Runs once for the whole suite, so the ten million bytes are generated a single time. The
    // tests share the string and must only read it.
    static void SetUpTestSuite() { content = new std::string(patterned(TEN_MB)); }
    static void TearDownTestSuite() { delete content; }
    // Runs before each test because the server, unlike the content, is new each time.
    void SetUp() override { write_file(root / "films" / "big.mp4", *content); }
    static std::string* content;
};
std::string* VideoDeliveryTest::content = nullptr;

TEST_F(VideoDeliveryTest, SendsTheRequestedRangeOrTheFirstWindow) {
    struct Case {
        // No value means the request carries no Range header at all, which is different from
        // sending one that can't be parsed.
        std::optional<std::string> range;
        std::size_t start;
        // Inclusive, as in Content-Range: the index of the last byte sent, so a reply holds end -
        // start + 1 bytes.
        std::size_t end;
    };
    // The default window ends at index 2097152 inclusive, making 2097153 bytes. A missing,
    // unreadable or multi-part range gets that window, while "bytes=0-" runs to the end of the
    // file and an end past the file is cut to 9999999. For video, "bytes=-500" is expected to give
    // indexes 0 to 500, or 501 bytes, not the last 500 as in the audio test.
    const Case cases[] = {
        {std::nullopt, 0, 2097152},
        {"bytes=0-", 0, 9999999},
        {"bytes=500-99999999", 500, 9999999},
        {"bytes=1000-1999", 1000, 1999},
        {"bytes=9999000-", 9999000, 9999999},
        {"bytes=-500", 0, 500},
        {"bytes=abc", 0, 2097152},
        {"bytes=0-99,200-299", 0, 2097152},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range.value_or("<no Range>"));
        Headers headers;
        if (c.range) headers.emplace_back("Range", *c.range);
        const Response response = get(port, "/api/media/films/big.mp4", headers);
        // Video answers 206 even when no range was asked for. The assertion is fatal, so a wrong
        // status ends the test at this case, and the trace names which one it was.
        ASSERT_EQ(response.status, 206u);
        const std::string range_text =
            "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/10000000";
        EXPECT_EQ(response.header("Content-Range"), range_text);
        EXPECT_EQ(response.header("Accept-Ranges"), "bytes");
        // Both ends count: 1000-1999 is 1999 - 1000 + 1 = 1000 bytes.
        EXPECT_EQ(response.header("Content-Length"), std::to_string(c.end - c.start + 1));
        EXPECT_EQ(response.header("Content-Type"), "video/mp4");
        EXPECT_EQ(response.header("Content-Disposition"),
                  "inline; filename=\"big.mp4\"; filename*=UTF-8''big.mp4");
        EXPECT_TRUE(
            in_order(response, {"content-range", "accept-ranges", "content-length", "content-type",
                                "content-disposition", "last-modified", "etag"}));
        ASSERT_EQ(response.body.size(), c.end - c.start + 1);
        // Compared as a bool so that a failure doesn't print both strings, which can be millions
        // of bytes long.
        EXPECT_TRUE(response.body == content->substr(c.start, c.end - c.start + 1));
        // The log line carries the resolved range, the same text as in Content-Range, not the
        // header the client sent.
        EXPECT_NE(
            server.log().find("INFO - Serving video: " + (root / "films" / "big.mp4").string() +
                              " (" + range_text + ")"),
            std::string::npos);
    }
}

// Clients that hang up mid-stream (a player seeking, a closed tab) cost that stream only.
TEST_F(VideoDeliveryTest, ClientsLeavingMidStreamDoNotStopTheServer) {
    // The clients run one after another, each leaving before the next connects.
    for (int i = 0; i < 5; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The open-ended range asks for all 10000000 bytes rather than the default window, so far
        // more remains to be sent than the few kilobytes read below.
        std::string ask =
            "GET /api/media/films/big.mp4 HTTP/1.1\r\nHost: x\r\nRange: bytes=0-\r\n\r\n";
        ASSERT_EQ(::send(fd, ask.data(), ask.size(), 0), static_cast<ssize_t>(ask.size()));
        char some[4096];
        // Blocks until something arrives, so the reply has certainly begun before the socket is
        // closed. Closing earlier would test a client that never got an answer.
        ASSERT_GT(::recv(fd, some, sizeof some, 0), 0);
        ::close(fd);  // unread data makes the kernel answer the server's next bytes with a reset
    }
    // A new connection must still get correct bytes, which shows that the server survived and not
    // merely that it accepted the earlier requests.
    auto reply = get(port, "/api/media/films/big.mp4", {{"Range", "bytes=0-9"}});
    EXPECT_EQ(reply.status, 206u);
    EXPECT_EQ(reply.body, content->substr(0, 10));
}

TEST_F(VideoDeliveryTest, RefusesRangesThatEndBeforeTheyStart) {
    // An empty file has no first byte, so no range fits it, not even the default window. That is
    // why it is refused without a Range header too.
    write_file(root / "empty.mp4", "");
    // Besides the reversed range, a start equal to the size is refused, since the last index is
    // 9999999. The very long number doesn't fit in 64 bits and must not wrap round to a start that
    // looks valid.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/api/media/films/big.mp4", "bytes=100-50"},
        {"/api/media/films/big.mp4", "bytes=10000000-"},
        {"/api/media/films/big.mp4", "bytes=99999999999999999999999999-"},
        {"/api/media/empty.mp4", std::nullopt},
        {"/api/media/empty.mp4", "bytes=0-"},
    };
    for (const auto& [target, range] : cases) {
        SCOPED_TRACE(target + " " + range.value_or("<no Range>"));
        Headers headers;
        if (range) headers.emplace_back("Range", *range);
        const Response response = get(port, target, headers);
        EXPECT_EQ(response.status, 416u);
        EXPECT_EQ(response.header("Content-Range"),
                  target.ends_with("big.mp4") ? "bytes */10000000" : "bytes */0");
        EXPECT_EQ(response.body, "");
    }
    // Checked once after the loop, so it covers all the cases: a refused request must not be
    // logged as served.
    EXPECT_EQ(server.log().find("Serving video"), std::string::npos);
}

TEST_F(MediaDeliveryTest, ImagesAndAudioGoOutWholeWithValidators) {
    const std::string picture = patterned(5000);
    const std::string song = patterned(3000);
    write_file(root / "pics" / "p.jpg", picture);
    write_file(root / "music" / "s.mp3", song);

    const Response image = get(port, "/api/media/pics/p.jpg");
    EXPECT_EQ(image.status, 200u);
    EXPECT_EQ(image.header("Content-Type"), "image/jpeg");
    // Images carry a lifetime of one hour; the audio reply below must have no Cache-Control at
    // all.
    EXPECT_EQ(image.header("Cache-Control"), "private, max-age=3600");
    EXPECT_EQ(image.header("Content-Disposition"),
              "inline; filename=\"p.jpg\"; filename*=UTF-8''p.jpg");
    EXPECT_EQ(image.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(image.header("Content-Length"), "5000");
    // Only the tag's presence is checked here; the revalidation test relies on its value.
    EXPECT_TRUE(image.header("ETag").has_value());
    EXPECT_TRUE(image.header("Last-Modified").value_or("").ends_with(" GMT"));
    // The order differs from the video replies, where the range headers come first.
    EXPECT_TRUE(in_order(image, {"content-type", "cache-control", "content-disposition",
                                 "accept-ranges", "content-length", "last-modified", "etag"}));
    EXPECT_TRUE(image.body == picture);
    EXPECT_NE(server.log().find("INFO - Serving image: " + (root / "pics" / "p.jpg").string()),
              std::string::npos);

    const Response audio = get(port, "/api/media/music/s.mp3");
    EXPECT_EQ(audio.status, 200u);
    EXPECT_EQ(audio.header("Content-Type"), "audio/mpeg");
    EXPECT_FALSE(audio.header("Cache-Control").has_value());
    EXPECT_EQ(audio.header("Content-Disposition"),
              "inline; filename=\"s.mp3\"; filename*=UTF-8''s.mp3");
    EXPECT_TRUE(in_order(audio, {"content-type", "content-disposition", "accept-ranges",
                                 "content-length", "last-modified", "etag"}));
    EXPECT_TRUE(audio.body == song);
    EXPECT_NE(server.log().find("INFO - Serving audio: " + (root / "music" / "s.mp3").string()),
              std::string::npos);
}

TEST_F(MediaDeliveryTest, ImagesAndAudioHonourOneByteRange) {
    const std::string song = patterned(3000);
    write_file(root / "s.flac", song);
    struct Case {
        std::string range;
        unsigned status;
        // Inclusive indexes into the song. They are placeholders in the 416 row, which is checked
        // without them.
        std::size_t first;
        std::size_t last;
    };
    // With 3000 bytes, "bytes=-100" means the last hundred: 3000 - 100 = 2900 up to 2999. Several
    // ranges, a reversed one or an unknown unit are ignored and the whole file comes back with
    // 200, where video would send its window or refuse. Only a start at or past the end, such as
    // 3000, gives 416.
    const Case cases[] = {
        {"bytes=10-19", 206, 10, 19},    {"bytes=2990-", 206, 2990, 2999},
        {"bytes=-100", 206, 2900, 2999}, {"bytes=0-999999", 206, 0, 2999},
        {"bytes=0-1,5-6", 200, 0, 2999}, {"bytes=5-4", 200, 0, 2999},
        {"lines=1-2", 200, 0, 2999},     {"bytes=3000-", 416, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const Response response = get(port, "/api/media/s.flac", {{"Range", c.range}});
        EXPECT_EQ(response.status, c.status);
        // The refusal has neither content headers nor bytes to compare, so it leaves the loop
        // before those checks.
        if (c.status == 416) {
            EXPECT_EQ(response.header("Content-Range"), "bytes */3000");
            EXPECT_EQ(response.body, "");
            continue;
        }
        EXPECT_EQ(response.header("Content-Type"), "audio/flac");
        EXPECT_EQ(response.header("Content-Length"), std::to_string(c.last - c.first + 1));
        EXPECT_TRUE(response.body == song.substr(c.first, c.last - c.first + 1));
        if (c.status == 206) {
            EXPECT_EQ(response.header("Content-Range"),
                      "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/3000");
        } else {
            // Content-Range on a 200 would suggest that the body is only a part of the file.
            EXPECT_FALSE(response.header("Content-Range").has_value());
        }
    }
}

TEST_F(MediaDeliveryTest, RevalidationAnswersNotModified) {
    write_file(root / "p.png", patterned(700));
    const Response first = get(port, "/api/media/p.png");
    ASSERT_EQ(first.status, 200u);
    const std::string etag = first.header("ETag").value_or("");
    const std::string last_modified = first.header("Last-Modified").value_or("");
    // Fatal because the conditional requests below are built from this tag and would prove nothing
    // with an empty one.
    ASSERT_FALSE(etag.empty());

    // The tag alone, the tag as a weak entry in a list, and the date alone must each be enough.
    // If-None-Match compares weakly, so the W/ prefix doesn't prevent a match.
    for (const Headers& headers :
         {Headers{{"If-None-Match", etag}}, Headers{{"If-None-Match", "\"x\", W/" + etag}},
          Headers{{"If-Modified-Since", last_modified}}}) {
        SCOPED_TRACE(headers.front().first + ": " + headers.front().second);
        const Response again = get(port, "/api/media/p.png", headers);
        EXPECT_EQ(again.status, 304u);
        // The 304 repeats the tag and the caching rule, which lets the client refresh the copy it
        // already holds.
        EXPECT_EQ(again.header("ETag"), etag);
        EXPECT_EQ(again.header("Cache-Control"), "private, max-age=3600");
        EXPECT_EQ(again.body, "");
    }
    // A stale tag wins over a date that alone would have matched.
    EXPECT_EQ(get(port, "/api/media/p.png",
                  {{"If-None-Match", "\"stale\""}, {"If-Modified-Since", last_modified}})
                  .status,
              200u);
    // A rewritten file is a different file, even of the same size.
    write_file(root / "p.png", patterned(701).substr(1));
    // The new content is 701 pattern bytes without the first: still 700 bytes, but shifted by one.
    // A tag built from the size alone would wrongly match here.
    const Response changed = get(port, "/api/media/p.png", {{"If-None-Match", etag}});
    EXPECT_EQ(changed.status, 200u);
    EXPECT_NE(changed.header("ETag"), etag);
    // If-Range with an old tag: the range no longer fits, so the whole new file comes back.
    const Response resumed =
        get(port, "/api/media/p.png", {{"Range", "bytes=100-"}, {"If-Range", etag}});
    EXPECT_EQ(resumed.status, 200u);
    EXPECT_EQ(resumed.body.size(), 700u);
    // With the current tag the range is honoured: indexes 100 to 699, which is 600 bytes.
    const Response current = get(port, "/api/media/p.png",
                                 {{"Range", "bytes=100-"}, {"If-Range", *changed.header("ETag")}});
    EXPECT_EQ(current.status, 206u);
    EXPECT_EQ(current.body.size(), 600u);
}

TEST_F(MediaDeliveryTest, OddFileTimesStillGiveValidDates) {
    // Times anyone can set with touch: far past the year 2262, and before 1970.
    const std::pair<const char*, std::int64_t> files[] = {{"future.png", std::int64_t(1) << 40},
                                                          {"past.png", -3'000'000'000}};
    for (const auto& [name, seconds] : files) {
        SCOPED_TRACE(name);
        write_file(root / name, "picture");
        // The first entry is the access time, left as it is by UTIME_OMIT; the second sets the
        // modification time that Last-Modified depends on.
        const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (root / name).c_str(), times, 0), 0);
        // Read before the request, so the server's own clock may be slightly ahead by the time it
        // answers. The five seconds allowed below cover that.
        const std::int64_t now = delivery::now_seconds();
        const Response response = get(port, std::string("/api/media/") + name);
        EXPECT_EQ(response.status, 200u);
        const std::string last_modified = response.header("Last-Modified").value_or("");
        const auto shown = delivery::parse_http_date(last_modified, now);
        ASSERT_TRUE(shown.has_value()) << last_modified;
        // A file time in the future must not be passed on: the date shown may be no later than
        // about the present.
        EXPECT_LE(*shown, now + 5);
        // Times before 1970 are shown as the epoch itself.
        if (seconds < 0) {
            EXPECT_EQ(last_modified, "Thu, 01 Jan 1970 00:00:00 GMT");
        }
        // The date the server handed out must count as unchanged when sent back, even though the
        // future file's real time is far later than that date.
        EXPECT_EQ(
            get(port, std::string("/api/media/") + name, {{"If-Modified-Since", last_modified}})
                .status,
            304u);
    }
}

TEST_F(MediaDeliveryTest, HeadSendsTheHeadersAlone) {
    write_file(root / "p.gif", patterned(1234));
    // At 4321 bytes the video is smaller than the default window, so its 206 covers the whole file
    // and the length equals the file size.
    write_file(root / "v.webm", patterned(4321));
    const std::pair<std::string, std::string> cases[] = {
        {"/api/media/p.gif", "HTTP/1.1 200"},
        {"/api/media/v.webm", "HTTP/1.1 206"},
    };
    for (const auto& [target, status_line] : cases) {
        SCOPED_TRACE(target);
        // Works on the raw bytes so that a body sent by mistake would show up in the result.
        const std::string raw = raw_exchange(
            port, "HEAD " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(raw.starts_with(status_line)) << raw;
        const auto end_of_headers = raw.find("\r\n\r\n");
        ASSERT_NE(end_of_headers, std::string::npos);
        // The blank line that ends the headers is four bytes long; anything after it would be a
        // body.
        EXPECT_EQ(raw.size(), end_of_headers + 4) << "a HEAD reply carried a body";
        // Content-Length still gives the size a GET would send, although nothing follows.
        const std::string length = target.ends_with(".gif") ? "1234" : "4321";
        std::string lower = raw;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        // The line breaks on both sides tie the match to one complete header line, so 1234 can't
        // match inside 12345.
        EXPECT_NE(lower.find("\r\ncontent-length: " + length + "\r\n"), std::string::npos) << raw;
    }
}

TEST_F(MediaDeliveryTest, NamesTheFileInItsDisposition) {
    write_file(root / "电影.mp4", "x");
    write_file(root / "a b.mp4", "y");
    write_file(root / "say \"hi\".mp3", "z");
    // A name with only a space is kept as it is in both fields. Once a name holds quotes or
    // non-ASCII characters it is percent-encoded as a whole, so the space in the third name
    // becomes %20 while the one in the second stays.
    const std::pair<std::string, std::string> cases[] = {
        {"/api/media/%E7%94%B5%E5%BD%B1.mp4",
         "inline; filename=\"%E7%94%B5%E5%BD%B1.mp4\"; filename*=UTF-8''%E7%94%B5%E5%BD%B1.mp4"},
        {"/api/media/a%20b.mp4", "inline; filename=\"a b.mp4\"; filename*=UTF-8''a b.mp4"},
        {"/api/media/say%20%22hi%22.mp3",
         "inline; filename=\"say%20%22hi%22.mp3\"; filename*=UTF-8''say%20%22hi%22.mp3"},
    };
    for (const auto& [target, disposition] : cases) {
        SCOPED_TRACE(target);
        const Response response = get(port, target);
        // Covers both kinds of success: 206 for the videos and 200 for the audio file.
        EXPECT_LT(response.status, 300u);
        EXPECT_EQ(response.header("Content-Disposition"), disposition);
    }
}

TEST_F(MediaDeliveryTest, DecodesThePathOnceMoreBeforeConfiningIt) {
    // The percent sign is part of the file's name. The request for it unwinds in three steps:
    // a%25252541 becomes a%252541, then a%2541, then a%41. A fourth decode would look for aA.mp3,
    // and one fewer would miss the file too.
    write_file(root / "a%41.mp3", "percent");
    write_file(root / "a+b.mp3", "plus");
    // The HTTP layer, this handler and the confinement each decode once.
    EXPECT_EQ(get(port, "/api/media/a%25252541.mp3").body, "percent");
    // A plus sign stays a plus sign and is not read as a space, as it would be in form data.
    EXPECT_EQ(get(port, "/api/media/a+b.mp3").body, "plus");
    // %252B becomes %2B and then +, and the last decode leaves it alone.
    EXPECT_EQ(get(port, "/api/media/a%252Bb.mp3").body, "plus");
    // After the first decode this is still %2e%2e and turns into two dots only with the second, so
    // the confinement has to judge the fully decoded path.
    const Response escape = get(port, "/api/media/%252e%252e/etc/passwd");
    EXPECT_EQ(escape.status, 403u);
    EXPECT_EQ(escape.json(), boost::json::parse(R"({"detail":"无效路径（越权访问）"})"));
}

TEST_F(MediaDeliveryTest, RefusesWhatIsNotASupportedFile) {
    write_file(root / "notes.txt", "text");
    write_file(root / "README", "text");
    fs::create_directories(root / "films");
    // The first argument is what the link points to. It is never created, so the link exists but
    // leads nowhere.
    fs::create_symlink(root / "nowhere.mp4", root / "dangling.mp4");
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    };
    // README has no extension, so the message ends after the colon. The folder films has none
    // either but gets 404 rather than 400: something that isn't a file counts as not found,
    // whatever its name.
    const Case cases[] = {
        {"/api/media/notes.txt", 400, R"({"error":"Unsupported format: .txt"})"},
        {"/api/media/README", 400, R"({"error":"Unsupported format: "})"},
        {"/api/media/missing.mp4", 404, R"({"error":"Media file not found"})"},
        {"/api/media/films", 404, R"({"error":"Media file not found"})"},
        {"/api/media/", 404, R"({"error":"Media file not found"})"},
        {"/api/media/dangling.mp4", 404, R"({"error":"Media file not found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Response response = get(port, c.target);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.json(), boost::json::parse(c.body));
    }
    const std::string log = server.log();
    // The newline in the search text marks the end of the path. Without it, the search for the
    // root below would also match the line for films.
    EXPECT_NE(log.find("WARNING - Media file not found: " + (root / "films").string() + "\n"),
              std::string::npos);
    EXPECT_NE(log.find("WARNING - Media file not found: " + root.string() + "\n"),
              std::string::npos);
    // An unsupported format is reported to the client only and leaves no trace of its name in the
    // log.
    EXPECT_EQ(log.find("notes.txt"), std::string::npos);
}

TEST_F(MediaDeliveryTest, FollowsLinksToFilesUnderTheRoot) {
    write_file(root / "real" / "clip.m4a", "linked bytes");
    fs::create_symlink(root / "real" / "clip.m4a", root / "alias.m4a");
    const Response response = get(port, "/api/media/alias.m4a");
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("Content-Type"), "audio/mp4");
    EXPECT_EQ(response.body, "linked bytes");
    // The name shown is the file's own, where the link leads.
    EXPECT_EQ(response.header("Content-Disposition"),
              "inline; filename=\"clip.m4a\"; filename*=UTF-8''clip.m4a");
}

class ProtectedDeliveryTest : public MediaDeliveryTest {
  protected:
    // sha256("secret"), and the access cookie named after md5("movies").
    static constexpr const char* HASH =
        "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b";
    static constexpr const char* COOKIE_NAME = "auth_55ba44c548d3ebafd9f70e64a7f232b0";

    // The server object already exists when this runs, so the tests depend on it reading the
    // password file afterwards. The folder movies is locked together with its subfolder; movies2
    // shares the prefix but has no entry.
    void SetUp() override {
        write_file(server.app_dir() / "dir_passwords.json",
                   std::string(R"({"movies": {"password_hash": ")") + HASH +
                       R"(", "created_at": "2026-12-15T04:00:00"}})");
        write_file(root / "movies" / "a.mp4", "movie bytes");
        write_file(root / "movies" / "kids" / "b.jpg", "kid picture");
        write_file(root / "movies2" / "c.mp3", "open song");
    }
};

TEST_F(ProtectedDeliveryTest, LockedFolderNeedsItsCookie) {
    // The second target shows that the lock reaches into subfolders. The last two spell the same
    // folder through "." and "..", so the check must work on the resolved path and not on the text
    // of the request.
    for (const std::string target :
         {"/api/media/movies/a.mp4", "/api/media/movies/kids/b.jpg", "/api/media/./movies/a.mp4",
          "/api/media/movies2/../movies/a.mp4"}) {
        SCOPED_TRACE(target);
        // No cookie, a wrong value and an empty value must all be refused with the same answer.
        for (const Headers& headers :
             {Headers{}, Headers{{"Cookie", std::string(COOKIE_NAME) + "=wrong"}},
              Headers{{"Cookie", std::string(COOKIE_NAME) + "="}}}) {
            const Response refused = get(port, target, headers);
            EXPECT_EQ(refused.status, 403u);
            EXPECT_EQ(refused.json(), boost::json::parse(R"({"detail":"需要密码访问"})"));
        }
        const Response allowed =
            get(port, target, {{"Cookie", std::string(COOKIE_NAME) + "=" + HASH}});
        EXPECT_LT(allowed.status, 300u);
        // One check serves all four targets, since kids/b.jpg holds different text from a.mp4.
        EXPECT_TRUE(allowed.body == "movie bytes" || allowed.body == "kid picture");
    }
    const std::string log = server.log();
    EXPECT_NE(log.find("WARNING - 目录访问验证失败: movies (缺少有效Cookie)"), std::string::npos);
    // The log names the folder that was asked for, movies/kids, although the password belongs to
    // movies.
    EXPECT_NE(log.find("WARNING - 目录访问验证失败: movies/kids (缺少有效Cookie)"),
              std::string::npos);
    EXPECT_NE(log.find("INFO - 目录访问验证通过: movies (Cookie认证)"), std::string::npos);
    // A neighbour whose name merely starts the same is open.
    EXPECT_EQ(get(port, "/api/media/movies2/c.mp3").body, "open song");
}

TEST_F(ProtectedDeliveryTest, PicturesOfALockedFolderAreAskedForAgainEachTime) {
    // After Lock the browser must not show its cached copy: it has to ask, and is refused.
    const std::string cookie = std::string(COOKIE_NAME) + "=" + HASH;
    write_file(root / "movies" / "p.png", "locked picture");
    write_file(root / "open" / "p.png", "open picture");
    // Covers a picture in a subfolder; the next request covers one directly in the locked folder.
    const Response locked = get(port, "/api/media/movies/kids/b.jpg", {{"Cookie", cookie}});
    ASSERT_EQ(locked.status, 200u);
    EXPECT_EQ(locked.header("Cache-Control"), "private, no-cache");
    const Response top = get(port, "/api/media/movies/p.png", {{"Cookie", cookie}});
    EXPECT_EQ(top.header("Cache-Control"), "private, no-cache");
    const Response again =
        get(port, "/api/media/movies/p.png",
            {{"Cookie", cookie}, {"If-None-Match", top.header("ETag").value_or("")}});
    // no-cache lets the browser keep a copy but makes it ask before each use, so the tag still
    // saves a transfer. The 304 must repeat the rule, because its headers update the stored copy
    // and a max-age there would allow an hour without asking.
    EXPECT_EQ(again.status, 304u);
    EXPECT_EQ(again.header("Cache-Control"), "private, no-cache");
    const Response open = get(port, "/api/media/open/p.png");
    EXPECT_EQ(open.status, 200u);
    EXPECT_EQ(open.header("Cache-Control"), "private, max-age=3600");
    // Audio and video keep no Cache-Control in either kind of folder.
    EXPECT_FALSE(get(port, "/api/media/movies2/c.mp3").header("Cache-Control").has_value());
    EXPECT_FALSE(get(port, "/api/media/movies/a.mp4", {{"Cookie", cookie}})
                     .header("Cache-Control")
                     .has_value());
}

TEST_F(ProtectedDeliveryTest, LockedFolderIsCheckedBeforeTheFileIsLookedFor) {
    // A missing or unsupported file in a locked folder reveals nothing without the cookie.
    EXPECT_EQ(get(port, "/api/media/movies/none.mp4").status, 403u);
    // In an open folder these two requests would get 404 and 400. Here both get the same 403, so
    // the status doesn't tell them apart.
    EXPECT_EQ(get(port, "/api/media/movies/x.txt").status, 403u);
}

TEST_F(ProtectedDeliveryTest, DamagedPasswordFileIsAServerError) {
    // Valid JSON, but not the object of directories the store needs.
    write_file(server.app_dir() / "dir_passwords.json", "[]");
    // movies2 has no password, yet the request fails: when the store can't be read, the file is
    // not served as if it were open.
    const Response response = get(port, "/api/media/movies2/c.mp3");
    ASSERT_EQ(response.status, 500u);
    const std::string error = std::string(response.json().at("error").as_string());
    EXPECT_TRUE(error.starts_with("Server error: ")) << error;
    // "Server error: " is 14 characters long, so the rest is the bare reason, which the log must
    // contain word for word.
    EXPECT_NE(server.log().find("ERROR - Error serving media: " + error.substr(14)),
              std::string::npos);
}

TEST_F(MediaDeliveryTest, NameThatIsNotUtf8IsAServerError) {
    // The byte 0xFF can't occur in valid UTF-8. The link's own name is plain ASCII, so the request
    // itself is fine and the failure comes from the name of the file it leads to.
    write_file(root / "\xff.mp4", "bytes");
    fs::create_symlink(root / "\xff.mp4", root / "link.mp4");
    const Response response = get(port, "/api/media/link.mp4");
    EXPECT_EQ(response.status, 500u);
    // The bad byte appears as %FF, which keeps the JSON reply itself valid UTF-8.
    EXPECT_EQ(
        response.json(),
        boost::json::parse(R"({"error":"Server error: File name is not valid UTF-8: %FF.mp4"})"));
    EXPECT_NE(server.log().find("ERROR - Error serving media: File name is not valid UTF-8"),
              std::string::npos);
}

}  // namespace
}  // namespace tarvelin::testing
