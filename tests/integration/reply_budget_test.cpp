// Generated replies for clients that never read: the memory they hold stays within the reply
// budget (the rest waits in unnamed files), the budget comes back when the clients leave or
// time out, and everyone else is still served.
#include "common/unique_fd.hpp"
#include "harness.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1024 * 1024;

// A sidecar of about `bytes` in valid SRT cues.
std::string big_srt(std::size_t bytes) {
    std::string srt;
    for (int cue = 1; srt.size() < bytes; ++cue) {
        srt += std::to_string(cue) + "\n00:00:01,000 --> 00:00:02,000\n" + std::string(200, 'w') +
               "\n\n";
    }
    return srt;
}

const std::string SIDECAR = "/api/subtitles/film.mp4?sidecar=film.srt";

void place_film(const TestServer& server, std::size_t srt_bytes) {
    write_file(server.media_root() / "film.mp4", "not really a film");
    write_file(server.media_root() / "film.srt", big_srt(srt_bytes));
}

std::uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// A client that asks for the sidecar, reads the first bytes of the reply and then nothing more.
// Its small segment size keeps the server's kernel from taking much of the reply into its own
// buffers (on loopback it would take megabytes), so the rest waits in the server.
class StalledReader {
  public:
    explicit StalledReader(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const int small = 4096, segment = 536;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("connect failed");
        }
        const std::string ask = "GET " + SIDECAR + " HTTP/1.1\r\nHost: x\r\n\r\n";
        if (::send(fd_.get(), ask.data(), ask.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(ask.size())) {
            throw std::runtime_error("send failed");
        }
    }
    // The first `n` bytes of the reply, waiting at most `timeout` for them.
    std::string first_bytes(std::size_t n, std::chrono::milliseconds timeout) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[64];
            const ssize_t got =
                ::recv(fd_.get(), buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }
    // Reads what is still queued; true when the server closed the connection within `timeout`.
    bool closed_within(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if (::recv(fd_.get(), buffer, sizeof buffer, 0) <= 0) return true;
        }
        return false;
    }

  private:
    UniqueFd fd_;
};

std::vector<StalledReader> stalled_readers(unsigned short port, int count) {
    std::vector<StalledReader> clients;
    for (int i = 0; i < count; ++i) clients.emplace_back(port);
    for (auto& client : clients) {
        EXPECT_EQ(client.first_bytes(12, 60s), "HTTP/1.1 200");
    }
    return clients;
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(ReplyBudget, ClientsThatNeverReadHoldNoMoreMemoryThanTheBudget) {
    TestServer server([](app::Settings& settings) {
        settings.reply_memory_bytes = 4 * MiB;
        settings.request_timeout = 120s;  // none is dropped before the last is answered
    });
    place_film(server, MiB / 2);
    const Response whole = get(server.port(), SIDECAR);
    ASSERT_EQ(whole.status, 200u);
    ASSERT_GT(whole.body.size(), 400'000u);
    // Converting takes memory of its own on each worker thread: let every worker have done it
    // before the baseline, so that what grows after it is the replies held.
    std::vector<std::thread> warm_up;
    for (int i = 0; i < 4; ++i) warm_up.emplace_back([&] { get(server.port(), SIDECAR); });
    for (auto& thread : warm_up) thread.join();
    const std::uint64_t before = resident_bytes();

    constexpr int CLIENTS = 100;
    std::vector<StalledReader> clients = stalled_readers(server.port(), CLIENTS);
    // Held in memory, they would take 100 replies' worth (50 MiB).
    [[maybe_unused]] const std::uint64_t grown =
        resident_bytes() - std::min(before, resident_bytes());
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory resident (its quarantine): there only the budget's own
    // accounting below tells.
    EXPECT_LT(grown, 20 * MiB) << "resident memory grew by " << grown / MiB << " MiB";
#endif
    EXPECT_LE(server.reply_budget().memory_in_use(), 4 * MiB);
    EXPECT_GT(server.reply_budget().spill_in_use(), 30 * MiB) << "the rest waits in files";

    // Another client is served meanwhile, from a file, byte for byte.
    const Response again = get(server.port(), SIDECAR);
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(again.header("Content-Length"), std::to_string(whole.body.size()));
    EXPECT_TRUE(again.body == whole.body);

    clients.clear();
    EXPECT_TRUE(eventually([&] {
        return server.reply_budget().memory_in_use() == 0 &&
               server.reply_budget().spill_in_use() == 0;
    })) << "the budget comes back when the clients leave";
}

TEST(ReplyBudget, AClientThatReadsNothingIsDroppedAfterTheSendTimeout) {
    TestServer server([](app::Settings& settings) {
        settings.reply_memory_bytes = 600'000;  // one reply in memory, the others in files
        settings.request_timeout = 3s;
    });
    place_film(server, MiB / 2);
    std::vector<StalledReader> clients = stalled_readers(server.port(), 4);
    EXPECT_GT(server.reply_budget().memory_in_use(), 0u);
    EXPECT_GT(server.reply_budget().spill_in_use(), 0u);
    EXPECT_TRUE(eventually(
        [&] {
            return server.reply_budget().memory_in_use() == 0 &&
                   server.reply_budget().spill_in_use() == 0;
        },
        15s))
        << "still held: " << server.reply_budget().memory_in_use() << " in memory, "
        << server.reply_budget().spill_in_use() << " in files";
    for (auto& client : clients) EXPECT_TRUE(client.closed_within(10s));
}

TEST(ReplyBudget, PastTheBudgetWithNowhereToSpillTheReplyIsRefused) {
    TestServer server([](app::Settings& settings) {
        settings.reply_memory_bytes = 1;  // no in-memory body fits
        settings.cache_dir = "";
    });
    place_film(server, 1000);
    const Response refused = get(server.port(), SIDECAR);
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.json().at("detail").as_string(),
              "Server busy: too many replies waiting for their clients");
    // A reply without a body holds nothing.
    EXPECT_EQ(request(server.port(), "HEAD", SIDECAR).status, 200u);
    EXPECT_EQ(server.reply_budget().spill_in_use(), 0u);
}

}  // namespace
}  // namespace tarvelin::testing
