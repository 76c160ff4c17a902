/*
 * Starts the built server binary in a controlled environment and checks its standard error, its
 * log file, its replies and its exit status. Each test makes its own TempDir and passes paths and
 * port through environment_for. Where the server should run, a test waits for its listening line,
 * sends a signal and expects status 0 within five seconds. Where start-up should fail, it waits
 * for the exit and then looks for the reason in standard error.
 */
#include "process.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;

// The child gets these variables and nothing from the test's own environment. The directories are
// only named here; a test that needs one to exist beforehand creates it.
std::vector<std::string> environment_for(const TempDir& dir, const std::string& port) {
    return {"TARVELIN_VIDEO_DIR=" + (dir.path() / "media").string(),
            "TARVELIN_APP_DIR=" + (dir.path() / "app").string(), "TARVELIN_PORT=" + port,
            "PATH=/usr/bin:/bin"};
}

TEST(Process, StartsListensLogsAndStopsOnSigterm) {
    TempDir dir;
    fs::create_directories(dir.path() / "media");
    std::string port = std::to_string(free_port());
    // The spaces around the port are deliberate: the server must trim them, since the lines
    // expected below hold the bare number.
    ChildProcess child({TARVELIN_BINARY}, environment_for(dir, " " + port + " "));
    ASSERT_TRUE(child.wait_for_stderr("IPv4 监听: 0.0.0.0:" + port, 10s)) << child.stderr_text();
    std::string log = read_file(dir.path() / "app" / "tarvelin.log");
    EXPECT_NE(log.find(" - tarvelin - INFO - IPv4 监听: 0.0.0.0:" + port), std::string::npos)
        << log;
    // Linux provides this file only when IPv6 is available, so hosts without it skip the second
    // listener's check.
    bool has_ipv6 = fs::exists("/proc/net/if_inet6");
    if (has_ipv6) {
        EXPECT_TRUE(child.wait_for_stderr("IPv6 监听: [::]:" + port, 2s)) << child.stderr_text();
    }
    // The password file was made before anything listened.
    EXPECT_EQ(read_file(dir.path() / "app" / "dir_passwords.json"), "{}");
    // A 404 for an unknown path shows that the port answers HTTP, not just that the log says so.
    auto reply = get(static_cast<unsigned short>(std::stoi(port)), "/api/nothing");
    EXPECT_EQ(reply.status, 404u);

    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(5s), std::optional<int>(0));
}

TEST(Process, LogLineLayout) {
    TempDir dir;
    std::string port = std::to_string(free_port());
    ChildProcess child({TARVELIN_BINARY}, environment_for(dir, port));
    ASSERT_TRUE(child.wait_for_stderr("IPv4", 10s));
    std::string text = child.stderr_text();
    // Cuts out the whole line holding "IPv4", as other lines may come before it. With no earlier
    // newline the line starts at 0.
    std::size_t at = text.rfind('\n', text.find("IPv4"));
    at = at == std::string::npos ? 0 : at + 1;
    std::string first = text.substr(at, text.find('\n', at) - at);
    // 2024-05-01 10:20:30,123 - tarvelin - INFO - IPv4 监听: ...
    ASSERT_GE(first.size(), 45u) << first;
    // The timestamp fills 23 characters: date at 0 to 9, space at 10, time at 11 to 18, comma at
    // 19, milliseconds at 20 to 22. The next 25 run from the first separator through "IPv4".
    EXPECT_EQ(first[4], '-');
    EXPECT_EQ(first[10], ' ');
    EXPECT_EQ(first[19], ',');
    EXPECT_EQ(first.substr(23, 25), " - tarvelin - INFO - IPv4");
    child.signal(SIGINT);
    EXPECT_EQ(child.wait_exit(5s), std::optional<int>(0));
}

TEST(Process, StartUpFailuresExitNonZero) {
    TempDir dir;
    fs::create_directories(dir.path() / "media");
    // The two links point at each other, so resolving either one never reaches a directory.
    fs::create_symlink("loop_b", dir.path() / "loop_a");
    fs::create_symlink("loop_a", dir.path() / "loop_b");
    // A plain file where the log case below needs a directory.
    write_file(dir.path() / "file", "x");
    struct Case {
        std::string what;
        std::vector<std::string> environment;
        std::string message;
    };
    auto base = environment_for(dir, std::to_string(free_port()));
    // Returns a copy of base with one entry replaced or added. TARVELIN_PORT=abc overwrites the
    // existing port entry, while TARVELIN_LOG_FILE has no entry in base and is appended. Matching
    // the name together with "=" keeps a longer name with the same start from being replaced.
    auto with = [&](std::string entry) {
        auto env = base;
        std::string name = entry.substr(0, entry.find('='));
        for (auto& e : env) {
            if (e.rfind(name + "=", 0) == 0) e = entry;
        }
        if (std::find(env.begin(), env.end(), entry) == env.end()) env.push_back(entry);
        return env;
    };
    // The last field is text that standard error must contain. "abc" is no number at all, while
    // 70000 is one but lies above 65535, the highest TCP port.
    const Case cases[] = {
        {"port abc", with("TARVELIN_PORT=abc"), "TARVELIN_PORT"},
        {"port out of range", with("TARVELIN_PORT=70000"), "start-up failed"},
        {"log under a file", with("TARVELIN_LOG_FILE=" + (dir.path() / "file" / "x.log").string()),
         "start-up failed"},
        {"media link loop", with("TARVELIN_VIDEO_DIR=" + (dir.path() / "loop_a").string()),
         "media directory"},
    };
    for (const auto& c : cases) {
        ChildProcess child({TARVELIN_BINARY}, c.environment);
        auto status = child.wait_exit(10s);
        // Stops here on a timeout, because the next line dereferences the status.
        ASSERT_TRUE(status.has_value()) << c.what;
        EXPECT_NE(*status, 0) << c.what;
        EXPECT_NE(child.stderr_text().find(c.message), std::string::npos)
            << c.what << ": " << child.stderr_text();
    }
}

// The server is started from a folder of its own, where its media worker is missing, then broken.
TEST(Process, AMissingOrBrokenMediaWorkerStopsStartUpNamingIt) {
    TempDir dir;
    fs::create_directories(dir.path() / "bin");
    const fs::path server = dir.path() / "bin" / "tarvelin";
    const fs::path worker = dir.path() / "bin" / "tarvelin-media-worker";
    // Only the server is copied, so the worker path expected beside it does not exist yet.
    fs::copy_file(TARVELIN_BINARY, server);
    const auto environment = environment_for(dir, std::to_string(free_port()));
    {
        ChildProcess child({server.string()}, environment);
        ASSERT_EQ(child.wait_exit(20s), std::optional<int>(1)) << child.stderr_text();
        EXPECT_NE(child.stderr_text().find("cannot start the media worker " + worker.string() +
                                           ": no such file"),
                  std::string::npos)
            << child.stderr_text();
    }
    // The script fails the way a program with a missing shared library does: a message on standard
    // error, then status 127. The server has to pass on both.
    write_file(worker,
               "#!/bin/sh\necho 'libavcodec.so.59: cannot open shared object file' >&2\n"
               "exit 127\n");
    fs::permissions(worker, fs::perms::owner_all);
    {
        ChildProcess child({server.string()}, environment);
        ASSERT_EQ(child.wait_exit(20s), std::optional<int>(1)) << child.stderr_text();
        EXPECT_NE(child.stderr_text().find("the media worker " + worker.string() +
                                           " fails to start (exit status 127: libavcodec.so.59"),
                  std::string::npos)
            << child.stderr_text();
        // The worker must be tried before the port opens, so a failed start leaves no listening
        // line.
        EXPECT_EQ(child.stderr_text().find("IPv4"), std::string::npos) << "it listened";
    }
    // The real worker beside it: the service starts and says its open-files limit.
    fs::remove(worker);
    // copy_file reports an error if the target exists, so the script has to be removed first.
    fs::copy_file(TARVELIN_MEDIA_WORKER, worker);
    ChildProcess child({server.string()}, environment);
    ASSERT_TRUE(child.wait_for_stderr("IPv4", 20s)) << child.stderr_text();
    // This reads once without waiting, so the limit must be logged before the IPv4 line.
    EXPECT_NE(child.stderr_text().find("打开文件数上限: "), std::string::npos);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(5s), std::optional<int>(0));
}

TEST(Process, PortTakenWithoutReuseStopsStartUp) {
    TempDir dir;
    // Holds a port chosen by the kernel on all IPv4 addresses. The socket must also listen: on
    // Linux, SO_REUSEADDR does not let another socket bind a port that has a listener.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ChildProcess child({TARVELIN_BINARY},
                       environment_for(dir, std::to_string(ntohs(address.sin_port))));
    // The port stays taken until the child has exited; closing the socket earlier could let the
    // server start.
    auto status = child.wait_exit(10s);
    ::close(fd);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(child.stderr_text().find("Address already in use"), std::string::npos)
        << child.stderr_text();
}

}  // namespace
}  // namespace tarvelin::testing
