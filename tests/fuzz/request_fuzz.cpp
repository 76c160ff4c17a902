// Sends arbitrary bytes to a running server over loopback, as one connection's whole input,
// and then requires that the server still answers a plain request. The server is the real
// one (sessions, framing checks, router, handlers) on a temporary media tree with a locked
// folder, started once per fuzzing process.
#include "app/service.hpp"
#include "app/settings.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The content of the locked folder's file: no reply may carry it, since the fuzzer has no
// cookie for that folder (the seeds hold none).
constexpr std::string_view LOCKED_CONTENT = "locked-canary-5b1e0c7d93a24f68";

constexpr std::string_view PAGE = "<html>fuzz</html>";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Running {
    fs::path top;
    std::unique_ptr<tarvelin::app::Service> service;
    std::thread thread;
    unsigned short port = 0;
};

Running& server() {
    static Running* running = [] {
        auto* r = new Running;
        fs::path base =
            fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "tarvelin-request-fuzz-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        r->top = pattern;
        const std::string media = (r->top / "media").native(), app = (r->top / "app").native();
        write_bytes(r->top / "media" / "a.mp4", std::string(5000, 'v'));
        write_bytes(r->top / "media" / "p.jpg", "jpeg");
        write_bytes(r->top / "media" / "locked" / "s.mp4", LOCKED_CONTENT);
        write_bytes(r->top / "app" / "static" / "index.html", PAGE);
        // The hash of "pw".
        write_bytes(r->top / "app" / "dir_passwords.json",
                    R"({"locked": {"password_hash": )"
                    R"("30c952fab122c3f9759f02a6d95c3758b246b4fee239957b2d4fee46e26170c4"}})");

        tarvelin::app::Settings settings =
            tarvelin::app::load_settings([&](const char* name) -> std::optional<std::string> {
                std::string_view n = name;
                if (n == "TARVELIN_VIDEO_DIR") return media;
                if (n == "TARVELIN_APP_DIR") return app;
                if (n == "TARVELIN_PORT") return "0";
                return std::nullopt;
            });
        settings.request_timeout = 300ms;
        settings.keep_alive_timeout = 300ms;
        settings.worker_threads = 2;
        // No logging set up: the logger has no sinks, so the fuzzer's output stays readable.
        r->service = std::make_unique<tarvelin::app::Service>(settings);
        r->service->run_start_up_actions();

        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 128) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::abort();
        }
        r->port = ntohs(address.sin_port);
        r->thread = std::thread([r, fd] { r->service->run({fd}); });
        std::atexit([] {
            Running& s = server();
            s.service->stop();
            s.thread.join();
            s.service.reset();  // joins the workers, which frees their per-thread state
            std::error_code ec;
            fs::remove_all(s.top, ec);
        });
        return r;
    }();
    return *running;
}

// One connection: sends `bytes`, closes the sending side, and returns what came back before
// the server closed or `timeout` passed.
std::string round_trip(std::string_view bytes, std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server().port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail("the server no longer accepts connections");
    }
    timeval tv{0, static_cast<suseconds_t>(timeout.count() * 1000)};
    tv.tv_sec = tv.tv_usec / 1'000'000;
    tv.tv_usec %= 1'000'000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may refuse early and close
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

// OpenSSL keeps per-thread state for the server's threads in thread-specific slots that the
// leak checker doesn't scan; it is freed when the thread ends, not per request.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcrypto.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string reply = round_trip(input, 2s);
    // Whatever came back is HTTP: a status line starts every reply the server sends.
    if (!reply.empty() && !reply.starts_with("HTTP/1.1 ")) fail("a reply that is not HTTP");
    if (reply.find(LOCKED_CONTENT) != std::string::npos &&
        input.find(LOCKED_CONTENT) == std::string_view::npos) {
        fail("a locked file was sent without its cookie");
    }
    std::string health =
        round_trip("GET / HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n", 5s);
    if (!health.starts_with("HTTP/1.1 200 ") || !health.ends_with(PAGE)) {
        fail("the server stopped answering");
    }
    return 0;
}
