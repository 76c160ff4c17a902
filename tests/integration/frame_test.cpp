/*
 * Drives a running server over loopback connections and checks its HTTP layer: static files, the
 * JSON form of errors, cross-origin headers, keep-alive and timeouts, and the refusal of malformed
 * requests. Tests on the fixture get a server of their own, with short timeouts and two files
 * already in its static folder. Ordinary cases go through the harness's HTTP client; those that
 * depend on exact bytes or on when the connection ends write to a raw socket. The timed cases
 * measure against the two shortened timeouts, so those values and the bounds in the tests must
 * change together.
 */
#include "harness.hpp"
#include "raw_socket.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;

// gtest builds a new fixture for each test, so the server is already running when SetUp adds its
// files, and what one test writes is not seen by the next.
class Frame : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(static_dir() / "index.html", "<!doctype html><title>Tarvelin</title>\n");
        write_file(static_dir() / "js/app.js", "export const x = 1;\n");
    }
    fs::path static_dir() const { return server.app_dir() / "static"; }

    // 300 ms and 1000 ms lie far enough apart for a test to tell by the clock which limit closed a
    // connection.
    TestServer server{[](app::Settings& s) {
        s.keep_alive_timeout = 300ms;
        s.request_timeout = 1000ms;
    }};
};

TEST_F(Frame, RootAndStaticFiles) {
    auto root = get(server.port(), "/");
    EXPECT_EQ(root.status, 200u);
    EXPECT_EQ(root.body, "<!doctype html><title>Tarvelin</title>\n");
    EXPECT_EQ(root.header("Content-Type").value_or(""), "text/html; charset=utf-8");

    auto script = get(server.port(), "/static/js/app.js");
    EXPECT_EQ(script.status, 200u);
    EXPECT_EQ(script.body, "export const x = 1;\n");
    EXPECT_EQ(script.header("Content-Type").value_or(""), "text/javascript; charset=utf-8");

    // HEAD must announce the size GET would send, 20 bytes counting the newline, while sending no
    // body.
    auto head = request(server.port(), "HEAD", "/static/js/app.js");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("Content-Length").value_or(""), "20");
    EXPECT_TRUE(head.body.empty());
}

TEST_F(Frame, StaticNeverLeavesItsDirectory) {
    // The file lies one level above the static folder and the link "up" points at that level, so
    // the first three targets lead to a file that exists: their 404 can't be put down to a missing
    // file.
    write_file(server.app_dir() / "dir_passwords.secret", "secret");
    fs::create_directory_symlink(server.app_dir(), static_dir() / "up");
    for (const char* target :
         {"/static/../dir_passwords.secret", "/static/%2e%2e/dir_passwords.secret",
          "/static/up/dir_passwords.secret", "/static/js/", "/static/js", "/static/nothing.js",
          "/static", "/static/", "/static/js/%00"}) {
        auto reply = get(server.port(), target);
        EXPECT_EQ(reply.status, 404u) << target;
        // Both the file's content and its name contain this word, so a reply that merely echoed
        // the path would fail too.
        EXPECT_EQ(reply.body.find("secret"), std::string::npos) << target;
        EXPECT_EQ(reply.json().at("detail"), "Not Found") << target;
    }
}

TEST_F(Frame, StaticLinksInsideTheDirectoryAreFollowed) {
    write_file(static_dir() / "css/site.css", "body{}\n");
    // A relative target is resolved from the link's own folder: js/ plus ../css/site.css gives
    // css/site.css, still under static.
    fs::create_symlink("../css/site.css", static_dir() / "js/relative.css");
    fs::create_symlink(static_dir() / "css/site.css", static_dir() / "js/absolute.css");
    for (const char* target : {"/static/js/relative.css", "/static/js/absolute.css"}) {
        auto reply = get(server.port(), target);
        EXPECT_EQ(reply.status, 200u) << target;
        EXPECT_EQ(reply.body, "body{}\n") << target;
        EXPECT_EQ(reply.header("Content-Type").value_or(""), "text/css; charset=utf-8") << target;
    }
}

// Kept off the fixture because its SetUp would create the static folder, which has to be absent at
// first here.
TEST(FrameNoClient, MissingStaticDirectoryIsA404UntilItIsDeployed) {
    TestServer server;
    auto reply = get(server.port(), "/");
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.json().at("detail"), "Not Found");

    write_file(server.app_dir() / "static" / "index.html", "first");
    EXPECT_EQ(get(server.port(), "/").body, "first");
    // A folder removed and made again while the server runs: its new files are served.
    fs::remove_all(server.app_dir() / "static");
    write_file(server.app_dir() / "static" / "index.html", "second");
    write_file(server.app_dir() / "static" / "app.js", "x");
    EXPECT_EQ(get(server.port(), "/").body, "second");
    EXPECT_EQ(get(server.port(), "/static/app.js").body, "x");
}

TEST_F(Frame, OneErrorForm) {
    auto missing = get(server.port(), "/api/nothing");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");
    EXPECT_EQ(missing.header("Content-Type").value_or(""), "application/json");

    auto wrong_method = request(server.port(), "DELETE", "/api/directories");
    EXPECT_EQ(wrong_method.status, 405u);
    EXPECT_EQ(wrong_method.body, R"({"detail":"Method Not Allowed"})");
    EXPECT_EQ(wrong_method.header("Allow").value_or(""), "GET, HEAD");

    // Only password is absent, so the message must name that field and not dir_path.
    auto no_fields = post_form(server.port(), "/api/verify-dir-password", {{"dir_path", "x"}});
    EXPECT_EQ(no_fields.status, 422u);
    EXPECT_EQ(no_fields.json().at("detail"), "缺少必填字段: password");

    // target_dir is present but empty, and an empty value counts as given: the field reported
    // missing is file.
    auto no_file =
        post_multipart(server.port(), "/api/upload-media", {{"target_dir", ""}}, std::nullopt);
    EXPECT_EQ(no_file.status, 422u);
    EXPECT_EQ(no_file.json().at("detail"), "缺少必填字段: file");
}

TEST_F(Frame, CrossOriginWithCredentials) {
    auto preflight = request(server.port(), "OPTIONS", "/api/create-directory",
                             {{"Origin", "http://tv.local:3000"},
                              {"Access-Control-Request-Method", "POST"},
                              {"Access-Control-Request-Headers", "content-type,x-thing"}});
    EXPECT_EQ(preflight.status, 200u);
    // The origin is echoed instead of "*", because browsers reject the wildcard on requests with
    // credentials.
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin").value_or(""), "http://tv.local:3000");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Credentials").value_or(""), "true");
    EXPECT_NE(preflight.header("Access-Control-Allow-Methods").value_or("").find("POST"),
              std::string::npos);
    EXPECT_EQ(preflight.header("Access-Control-Allow-Headers").value_or(""),
              "content-type,x-thing");

    // Error replies need these headers too, or a browser would hide the 404 from the page's
    // script. Vary tells caches that the reply depends on Origin.
    auto simple = get(server.port(), "/api/nothing", {{"Origin", "http://phone.local"}});
    EXPECT_EQ(simple.header("Access-Control-Allow-Origin").value_or(""), "http://phone.local");
    EXPECT_EQ(simple.header("Access-Control-Allow-Credentials").value_or(""), "true");
    EXPECT_EQ(simple.header("Vary").value_or(""), "Origin");

    auto same_origin = get(server.port(), "/api/nothing");
    EXPECT_FALSE(same_origin.header("Access-Control-Allow-Origin").has_value());
}

TEST_F(Frame, KeepAliveReuseAndIdleClose) {
    std::string two =
        "GET /static/js/app.js HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    auto start = std::chrono::steady_clock::now();
    std::string out = raw_exchange(server.port(), two, 5s);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_NE(out.find("export const x"), std::string::npos);
    EXPECT_NE(out.find("<!doctype html>"), std::string::npos);
    // Both answered on one connection, which the server then closed once it sat idle.
    EXPECT_EQ(out.find("Connection: close"), std::string::npos);
    // raw_exchange would wait 5 s for more data, so ending before 4 s shows that the server closed
    // the connection.
    EXPECT_LT(elapsed, 4s);
}

TEST_F(Frame, IdleConnectionServesTheNextRequestOrClosesWhenItStalls) {
    const std::string get_script = "GET /static/js/app.js HTTP/1.1\r\nHost: x\r\n\r\n";
    RawSocket client(server.port());
    // A pause shorter than the keep-alive timeout, then the next request on the same socket.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(client.send(get_script));
        std::string reply = client.receive(2s, 1);
        reply += client.receive(20ms);  // the rest of a small reply, already here
        // rfind from position 0 can match only at the very start, which makes it a prefix test.
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << round;
        EXPECT_NE(reply.find("export const x"), std::string::npos) << round;
        // Each round idles for about 170 ms (20 + 150), under the 300 ms limit, but three rounds
        // add up to about 510 ms: the limit has to start afresh after each reply for the socket to
        // survive.
        std::this_thread::sleep_for(150ms);
    }
    // A request begun after the pause must arrive whole within the request timeout.
    auto start = std::chrono::steady_clock::now();
    // The connection has already idled for about 170 ms; if the keep-alive limit still applied,
    // the cut would come roughly 130 ms from here, well short of the 700 ms bound.
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHo"));
    std::string rest = client.receive(5s);
    EXPECT_TRUE(client.closed);
    EXPECT_TRUE(rest.empty()) << rest;
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GT(waited, 700ms);  // the request timeout (1 s), not the keep-alive one (300 ms)
    EXPECT_LT(waited, 4s);
}

TEST_F(Frame, HugeHeaderIs431) {
    std::string big = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n";
    std::string out = raw_exchange(server.port(), big, 3s);
    EXPECT_EQ(out.rfind("HTTP/1.1 431 ", 0), 0u) << out.substr(0, 80);
}

TEST_F(Frame, MalformedFramingIsRefusedAndClosed) {
    // Each request smuggles a second one after it; that one must never be answered.
    const std::string smuggled = "GET /static/js/app.js HTTP/1.1\r\nHost: x\r\n\r\n";
    // In order: a coding other than chunked, chunked not applied last, chunked under HTTP/1.0, no
    // Host, a length alongside chunked, two lengths that differ, two Hosts, an absolute-form
    // target, and a line that is no request at all.
    const std::string cases[] = {
        "POST /api/clear-dir-auth HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
        "POST /api/clear-dir-auth HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
        "POST /api/clear-dir-auth HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "GET / HTTP/1.1\r\n\r\n",
        "POST /api/clear-dir-auth HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
        "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "POST /api/clear-dir-auth HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4"
        "\r\n\r\nabc",
        "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
        "GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n",
        "GARBAGE\r\n\r\n",
    };
    for (const auto& bad : cases) {
        std::string out = raw_exchange(server.port(), bad + smuggled, 3s);
        EXPECT_EQ(out.rfind("HTTP/1.1 400 ", 0), 0u) << bad << "\n--- got:\n" << out;
        EXPECT_EQ(out.find("export const x"), std::string::npos) << bad;
    }
}

TEST_F(Frame, ChunkedFormBodyIsAccepted) {
    // The chunk size sent below is hexadecimal: 10 means 16, the length of this body (8 + 1 + 7).
    // Change one and the other must follow.
    std::string body = "dir_path=nowhere";
    std::string chunked =
        "POST /api/clear-dir-auth HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
        std::string("10\r\n") + body + "\r\n0\r\n\r\n";
    std::string out = raw_exchange(server.port(), chunked, 3s);
    // Checks only that framing and form parsing accepted the body; the outcome for this folder is
    // left open.
    EXPECT_EQ(out.find("HTTP/1.1 400"), std::string::npos) << out;
    EXPECT_EQ(out.find("HTTP/1.1 422"), std::string::npos) << out;
}

TEST_F(Frame, StalledHeaderIsCut) {
    auto start = std::chrono::steady_clock::now();
    // The cut must come without a single reply byte, and before the client's own 5 s wait runs
    // out.
    std::string out = raw_exchange(server.port(), "GET / HTTP/1.1\r\nHost", 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(out.empty()) << out;
}

}  // namespace
}  // namespace tarvelin::testing
