// Clients that try to tie the server up: slow headers, stalled bodies, readers that stop,
// floods of huge headers and pipelined requests, more connections than the cap. Each must be
// cut or refused within the shortened limits while a well-behaved client is still served.
#include "harness.hpp"
#include "raw_socket.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto LIMIT = 1000ms;  // the request and keep-alive limits in these tests

void short_limits(app::Settings& settings) {
    settings.request_timeout = LIMIT;
    settings.keep_alive_timeout = LIMIT;
}

// The web client's page: served by the HTTP layer itself, whatever the handlers do.
const std::string HEALTH = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";

void add_page(const TestServer& server) {
    write_file(server.app_dir() / "static" / "index.html", "<html>page</html>");
}

// A well-behaved client on a fresh connection gets its whole reply within two limits (a
// loaded machine under ASan is slow; a server tied up by the attack never answers at all).
void expect_served(unsigned short port) {
    RawSocket client(port);
    ASSERT_TRUE(client.send(HEALTH));
    std::string reply = client.receive(2 * LIMIT);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply.substr(0, 80);
    EXPECT_TRUE(client.closed) << "the reply did not complete";
}

std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A 16 MiB file under /static: more than the socket buffers between the server and a client
// hold, so a client that stops reading stops the server's writes.
constexpr std::uintmax_t BIG = 16 * 1024 * 1024;
void make_big_file(const TestServer& server) {
    fs::path big = server.app_dir() / "static" / "big.bin";
    write_file(big, "");
    fs::resize_file(big, BIG);
}
const std::string BIG_REQUEST =
    "GET /static/big.bin HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";

// Reads a reply 1 MiB at a time with a pause after each, always well inside the limit.
// Returns the number of body bytes read.
std::size_t read_slowly(RawSocket& client, std::chrono::milliseconds pause) {
    std::string head = client.receive(LIMIT, 4096);
    std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::size_t got = head.size() - end - 4;
    while (!client.closed) {
        std::string piece = client.receive(LIMIT, 1024 * 1024);
        if (piece.empty() && !client.closed) break;  // stalled for a whole limit
        got += piece.size();
        std::this_thread::sleep_for(pause);
    }
    return got;
}

TEST(HostileClients, SlowlorisHeadersAreCutWhileOthersAreServed) {
    TestServer server([](app::Settings& settings) {
        short_limits(settings);
        // The slow senders stand for many machines; one address's own cap is tested apart.
        settings.max_connections_per_client = 1000;
    });
    add_page(server);
    // Each connection sends a header one byte at a time and would need far longer than the
    // limit to finish it.
    const std::string header =
        "GET /api/media HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(200, 'a') + "\r\n\r\n";
    std::vector<RawSocket> slow;
    for (int i = 0; i < 300; ++i) slow.emplace_back(server.port());

    auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    while (std::chrono::steady_clock::now() - start < 2 * LIMIT) {
        for (auto& socket : slow) socket.send(std::string_view(header).substr(sent, 1));
        ++sent;
        if (sent % 8 == 0) expect_served(server.port());
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_LT(sent, header.size());
    // Past the limit every slow connection has been closed by the server, without a reply.
    for (auto& socket : slow) {
        std::string reply = socket.receive(LIMIT);
        EXPECT_TRUE(socket.closed);
        EXPECT_EQ(reply, "");
    }
    expect_served(server.port());
}

TEST(HostileClients, StalledUploadBodyIsCutAndLeavesNoFile) {
    TestServer server(short_limits);
    add_page(server);
    const std::string boundary = "stall-boundary";
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"stall.mp4\""
                       "\r\nContent-Type: video/mp4\r\n\r\n" +
                       std::string(100'000, 'v') + "\r\n--" + boundary + "--\r\n";
    RawSocket slow(server.port());
    ASSERT_TRUE(
        slow.send("POST /api/upload-media HTTP/1.1\r\nHost: t\r\nContent-Type: "
                  "multipart/form-data; boundary=" +
                  boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body.substr(0, 60'000)));
    expect_served(server.port());
    std::string reply = slow.receive(3 * LIMIT);
    EXPECT_TRUE(slow.closed) << "a stalled body must be cut at the limit";
    EXPECT_FALSE(reply.starts_with("HTTP/1.1 2")) << reply;
    for (const auto& entry : fs::recursive_directory_iterator(server.media_root())) {
        ADD_FAILURE() << "left behind: " << entry.path();
    }
    expect_served(server.port());
}

TEST(HostileClients, ReaderThatStopsIsCutButSlowReaderGetsEverything) {
    TestServer server(short_limits);
    add_page(server);
    make_big_file(server);

    RawSocket stalled(server.port(), 16 * 1024);
    ASSERT_TRUE(stalled.send(BIG_REQUEST));
    RawSocket moving(server.port(), 64 * 1024);
    ASSERT_TRUE(moving.send(BIG_REQUEST));
    // Reads 1 MiB every 200 ms: slower than the server can send, never idle for a limit.
    std::size_t moved = read_slowly(moving, 200ms);
    EXPECT_EQ(moved, BIG);
    EXPECT_TRUE(moving.closed);

    // By now the stalled reader has been idle for several limits: what was buffered arrives,
    // then the end of the connection, well short of the file.
    std::this_thread::sleep_for(LIMIT);
    std::string got = stalled.receive(5 * LIMIT);
    EXPECT_TRUE(stalled.closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 "));
    EXPECT_LT(got.size(), BIG);
    expect_served(server.port());
}

TEST(HostileClients, HugeHeaderFloodIsRefused) {
    TestServer server(short_limits);
    add_page(server);
    std::vector<RawSocket> flood;
    for (int i = 0; i < 100; ++i) {
        flood.emplace_back(server.port());
        // One giant line for half of them, thousands of small lines for the other half; both
        // exceed the header limit long before the blank line.
        std::string header = "GET / HTTP/1.1\r\nHost: t\r\n";
        if (i % 2 == 0) {
            header += "X-Big: " + std::string(64 * 1024, 'h') + "\r\n";
        } else {
            for (int k = 0; k < 5000; ++k) header += "X-" + std::to_string(k) + ": v\r\n";
        }
        flood.back().send(header);  // may fail once the server has refused and closed
    }
    expect_served(server.port());
    std::size_t refused = 0;
    for (auto& socket : flood) {
        std::string reply = socket.receive(2 * LIMIT);
        EXPECT_TRUE(socket.closed);
        // The refusal can be lost to the reset of a connection closed with unread input.
        if (!reply.empty()) {
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 ")) << reply.substr(0, 80);
            ++refused;
        }
    }
    RecordProperty("refusals_seen", static_cast<int>(refused));
    expect_served(server.port());
}

TEST(HostileClients, OversizedFormBodyIsRefusedBeforeItIsRead) {
    TestServer server(short_limits);
    const std::string body(3 * 1024 * 1024, 'a');
    for (int round = 0; round < 3; ++round) {
        RawSocket client(server.port());
        std::thread sender([&] {
            client.send(
                "POST /api/clear-dir-auth HTTP/1.1\r\nHost: t\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size() + 9) + "\r\n\r\ndir_path=" + body);
        });
        const std::string reply = client.receive(5 * LIMIT);
        sender.join();
        EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << round << ": " << reply.substr(0, 80);
    }
}

TEST(HostileClients, PipelinedRequestsAreAnsweredInOrderAndStopAtABadOne) {
    TestServer server(short_limits);
    add_page(server);
    const std::string one = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";

    std::string batch;
    for (int i = 0; i < 199; ++i) batch += one;
    batch += HEALTH;  // the last one closes
    RawSocket client(server.port());
    ASSERT_TRUE(client.send(batch));
    std::string replies = client.receive(5 * LIMIT);
    EXPECT_TRUE(client.closed);
    EXPECT_EQ(count_of(replies, "HTTP/1.1 200 "), 200u);

    // A malformed request in the middle: the ones before it are answered, then a 400, then
    // nothing more is read from that connection.
    batch.clear();
    for (int i = 0; i < 50; ++i) batch += one;
    batch += "GET /api/media HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n";
    for (int i = 0; i < 50; ++i) batch += one;
    // The client reads late, through a small window: when the server closes, its last replies
    // still wait in its send queue, and they must not be thrown away by a reset.
    RawSocket mixed(server.port(), 4096);
    ASSERT_TRUE(mixed.send(batch));
    std::this_thread::sleep_for(LIMIT / 2);
    replies = mixed.receive(5 * LIMIT);
    EXPECT_TRUE(mixed.closed);
    EXPECT_EQ(count_of(replies, "HTTP/1.1 200 "), 50u);
    EXPECT_EQ(count_of(replies, "HTTP/1.1 400 "), 1u);
    EXPECT_TRUE(replies.ends_with("}")) << "the 400 reply is the last thing sent";

    // A flood of pipelined requests from a client that never reads: the server stops when its
    // replies (256 KiB each) can't be sent and cuts the connection at the limit. It still holds
    // unread requests then, so the cut arrives as a reset, which ends the blocked sender too.
    write_file(server.app_dir() / "static" / "quarter.bin", std::string(256 * 1024, 'q'));
    std::string flood;
    for (int i = 0; i < 5000; ++i) flood += "GET /static/quarter.bin HTTP/1.1\r\nHost: t\r\n\r\n";
    RawSocket deaf(server.port(), 16 * 1024);
    std::thread sender([&] { deaf.send(flood); });
    std::this_thread::sleep_for(LIMIT / 2);
    expect_served(server.port());
    pollfd hangup{deaf.fd(), 0, 0};
    int cut = ::poll(&hangup, 1, static_cast<int>((10 * LIMIT).count()));
    EXPECT_EQ(cut, 1) << "the connection of a client that never reads was not cut";
    ::shutdown(deaf.fd(), SHUT_RDWR);  // frees the sender if the server never cut
    sender.join();
    expect_served(server.port());
}

TEST(HostileClients, ConnectionCapRefusesTheExcessAndSparesAStream) {
    constexpr std::size_t CAP = 8;
    TestServer server([](app::Settings& settings) {
        settings.request_timeout = 3 * LIMIT;
        settings.keep_alive_timeout = 3 * LIMIT;
        settings.max_connections = CAP;
    });
    add_page(server);
    make_big_file(server);

    RawSocket stream(server.port(), 64 * 1024);
    ASSERT_TRUE(stream.send(BIG_REQUEST));
    std::string head = stream.receive(LIMIT, 64 * 1024);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 "));
    ASSERT_NE(head.find("\r\n\r\n"), std::string::npos);

    std::vector<RawSocket> idle;
    for (std::size_t i = 1; i < CAP; ++i) idle.emplace_back(server.port());
    for (int i = 0; i < 3; ++i) {
        RawSocket excess(server.port());
        std::string reply = excess.receive(LIMIT);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply.substr(0, 80);
        EXPECT_TRUE(excess.closed);
    }
    // Still within its limits, one of the idle connections is served.
    ASSERT_TRUE(idle.front().send(HEALTH));
    EXPECT_TRUE(idle.front().receive(LIMIT).starts_with("HTTP/1.1 200 "));

    std::size_t got = head.size() - head.find("\r\n\r\n") - 4;
    while (!stream.closed) {
        std::string piece = stream.receive(LIMIT);
        if (piece.empty() && !stream.closed) break;
        got += piece.size();
    }
    EXPECT_EQ(got, BIG) << "the stream must arrive whole";

    idle.clear();
    std::this_thread::sleep_for(100ms);  // the server notices the closed connections
    expect_served(server.port());
}

// A refused connection whose client has already sent its request reads the refusal whole:
// the server shuts its side and drains before closing, rather than resetting the connection
// (a reset throws away what the client hasn't read yet).
TEST(HostileClients, OverCapRefusalIsReadNotReset) {
    TestServer server([](app::Settings& settings) {
        short_limits(settings);
        settings.request_timeout = 30s;  // the holders stay however slowly the test runs
        settings.max_connections = 2;
    });
    add_page(server);
    std::vector<RawSocket> holders;
    for (int i = 0; i < 2; ++i) holders.emplace_back(server.port());
    // Both are accepted and counted once a third is refused.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        RawSocket probe(server.port());
        probe.send(HEALTH);
        if (probe.receive(2 * LIMIT).starts_with("HTTP/1.1 503 ")) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the holders were never counted";
        std::this_thread::sleep_for(20ms);
    }

    const std::string body(256 * 1024, 'x');
    for (int attempt = 0; attempt < 3; ++attempt) {
        RawSocket excess(server.port());
        excess.send(
            "POST /api/clear-dir-auth HTTP/1.1\r\nHost: t\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n");
        excess.send(body);
        std::this_thread::sleep_for(200ms);  // the server has answered and closed by now
        std::string reply = excess.receive(2 * LIMIT);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply.substr(0, 80);
        EXPECT_NE(reply.find(R"({"detail":"Too many connections"})"), std::string::npos);
        EXPECT_TRUE(excess.closed);
    }
}

// One address can't take every connection: past its own cap it is refused while another
// address is still served.
TEST(HostileClients, OneAddressIsCappedOthersAreServed) {
    constexpr std::size_t PER_CLIENT = 3;
    TestServer server([](app::Settings& settings) {
        short_limits(settings);
        settings.max_connections_per_client = PER_CLIENT;
    });
    add_page(server);
    std::vector<RawSocket> hogs;
    for (std::size_t i = 0; i < PER_CLIENT; ++i) hogs.emplace_back(server.port());

    {
        RawSocket excess(server.port());
        std::string refused = excess.receive(LIMIT);
        EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused.substr(0, 80);
        EXPECT_NE(refused.find("Too many connections from this address"), std::string::npos);
    }

    constexpr in_addr_t OTHER = 0x7F000002;  // 127.0.0.2
    RawSocket other(server.port(), 0, OTHER);
    ASSERT_TRUE(other.send(HEALTH));
    std::string served = other.receive(2 * LIMIT);
    EXPECT_TRUE(served.starts_with("HTTP/1.1 200 ")) << served.substr(0, 80);

    // The address's own connections still work, and once one closes it may open another.
    ASSERT_TRUE(hogs.back().send(HEALTH));
    EXPECT_TRUE(hogs.back().receive(2 * LIMIT).starts_with("HTTP/1.1 200 "));
    hogs.pop_back();
    std::this_thread::sleep_for(100ms);
    expect_served(server.port());
}

// Near the cap, idle keep-alive connections make room, oldest first: a new client is served
// instead of refused, and the browser whose idle connection closed simply reconnects.
TEST(HostileClients, IdleKeepAliveConnectionsMakeRoomOldestFirst) {
    constexpr std::size_t CAP = 4;
    TestServer server([](app::Settings& settings) {
        settings.request_timeout = LIMIT;
        settings.keep_alive_timeout = 20 * LIMIT;  // idle ones would otherwise stay
        settings.max_connections = CAP;
    });
    add_page(server);
    const std::string keep_alive = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
    std::vector<RawSocket> idle;
    for (std::size_t i = 0; i < CAP; ++i) {
        idle.emplace_back(server.port());
        ASSERT_TRUE(idle.back().send(keep_alive));
        std::string reply = idle.back().receive(LIMIT, 1);
        ASSERT_EQ(reply, "H");
        idle.back().receive(200ms);  // the rest of the reply; the connection stays open
        ASSERT_FALSE(idle.back().closed);
    }

    expect_served(server.port());
    std::string oldest = idle.front().receive(LIMIT);
    EXPECT_TRUE(oldest.empty());
    EXPECT_TRUE(idle.front().closed) << "the oldest idle connection should have been closed";
    // The rest are open and still served.
    for (std::size_t i = 1; i < CAP; ++i) {
        ASSERT_TRUE(idle[i].send(keep_alive));
        EXPECT_TRUE(idle[i].receive(LIMIT).starts_with("HTTP/1.1 200 ")) << i;
    }
}

}  // namespace
}  // namespace tarvelin::testing
