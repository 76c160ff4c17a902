// Log lines a client can't forge or inflate, password guesses that slow down, the password
// file's limits.

#include "harness.hpp"
#include "protection_files.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tarvelin::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Every line of the log is a record of its own, opened by a time, or a line of diagnostic
// detail (indented); no line a client wrote can pass for a record.
std::vector<std::string> records(const std::string& log) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
        out.push_back(log.substr(start, end - start));
    }
    return out;
}

const std::string FORGED = "2024-05-01 10:20:30,123 - tarvelin - INFO - 目录密码验证成功: movies";

TEST(LogInjection, AnEncodedLineBreakInAUrlStaysInItsRecord) {
    TestServer server;
    write_file(server.media_root() / "a.mp4", "x");
    // Percent-decoded, the path holds a line break followed by a complete record.
    get(server.port(),
        "/api/media/no%0a2024-05-01%2010:20:30,123%20-%20tarvelin%20-%20INFO%20-%20"
        "%E7%9B%AE%E5%BD%95%E5%AF%86%E7%A0%81%E9%AA%8C%E8%AF%81%E6%88%90%E5%8A%9F:%20movies.mp4");
    get(server.port(), "/api/media?subdir=x%0d%0a" + std::string(2000, 'y'));
    const std::string log = server.log();
    const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - tarvelin - [A-Z]+ - .*)");
    for (const std::string& line : records(log)) {
        EXPECT_TRUE(std::regex_match(line, record)) << line;
        EXPECT_FALSE(line.starts_with(FORGED)) << log;
        EXPECT_LE(line.size(), 1200u) << line;  // values cut to 512 bytes
    }
    EXPECT_NE(log.find("no\\n2024-05-01 10:20:30,123 - tarvelin - INFO - "), std::string::npos)
        << log;
}

TEST(LogInjection, ALineBreakInAStoredFileNameStaysInItsRecord) {
    TestServer server;
    const std::string name = "clip\n" + FORGED + ".mp4";
    write_file(server.media_root() / "dir" / name, "x");
    Response listing = get(server.port(), "/api/media?subdir=dir");
    EXPECT_EQ(listing.status, 200u);
    // Delivery names the file on disk in its log line.
    Response media = get(server.port(),
                         "/api/media/dir/clip%0A2024-05-01%2010:20:30,123%20-"
                         "%20tarvelin%20-%20INFO%20-%20%E7%9B%AE%E5%BD%95%E5%AF%86"
                         "%E7%A0%81%E9%AA%8C%E8%AF%81%E6%88%90%E5%8A%9F:%20movies.mp4");
    // A video always goes out as a range reply, from its first byte when none was asked for.
    EXPECT_EQ(media.status, 206u);
    const std::string log = server.log();
    for (const std::string& line : records(log)) EXPECT_FALSE(line.starts_with(FORGED)) << log;
    EXPECT_NE(log.find("clip\\n2024-05-01"), std::string::npos) << log;
}

TEST(LogRotation, TheLogFileIsRotatedBySize) {
    TestServer server([](app::Settings& settings) {
        settings.log_max_bytes = 4096;
        settings.log_backups = 2;
    });
    write_file(server.media_root() / "d" / "a.mp4", "x");
    for (int i = 0; i < 200; ++i) get(server.port(), "/api/media?subdir=d");
    const fs::path log = server.settings().log_file;
    const fs::path first = log.parent_path() / "tarvelin.1.log";
    const fs::path second = log.parent_path() / "tarvelin.2.log";
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
    EXPECT_FALSE(fs::exists(log.parent_path() / "tarvelin.3.log"));
    for (const fs::path& file : {log, first, second}) EXPECT_LE(fs::file_size(file), 4096u);
}

// A POST of a form from a given loopback address ("127.0.0.2" is another client).
Response post_form_from(unsigned short port, const char* source, const std::string& target,
                        const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect from " + std::string(source));
    }
    const std::string request =
        "POST " + target +
        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
    ::close(fd);
    Response response;
    response.status = reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : 0;
    auto body_at = reply.find("\r\n\r\n");
    response.body = body_at == std::string::npos ? "" : reply.substr(body_at + 4);
    return response;
}

Response unlock_from(unsigned short port, const char* source, const std::string& dir,
                     const std::string& password) {
    return post_form_from(port, source, "/api/verify-dir-password",
                          "dir_path=" + dir + "&password=" + password);
}

std::chrono::milliseconds timed(const std::function<void()>& action) {
    auto start = Clock::now();
    action();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A client that repeats a refused upload into a locked folder writes a few lines, then one sum.
TEST(RepeatedWarnings, RefusedUploadsFromOneClientAreSummedUp) {
    using namespace std::chrono_literals;
    TestServer server([](app::Settings& settings) {
        settings.repeated_warning_burst = 2;
        settings.repeated_warning_window = 200ms;
    });
    write_passwords(server, {{"movies", "secret"}});
    fs::create_directories(server.media_root() / "movies");
    for (int i = 0; i < 6; ++i) {
        const auto refused =
            post_multipart(server.port(), "/api/upload-media", {{"target_dir", "movies"}},
                           FilePart{"file", "a.mp4", "x"})
                .json();
        EXPECT_EQ(refused.at("message"), "无权访问该目录，请先验证密码");
    }
    std::this_thread::sleep_for(1500ms);  // the window ends; the service's timer sums it up
    const std::string log = server.log();
    // Two lines as they came, then the sum (itself a warning of the same text).
    EXPECT_EQ(occurrences(log, "WARNING - 加密目录上传权限拒绝: movies"), 3u) << log;
    EXPECT_EQ(occurrences(log, "加密目录上传权限拒绝: movies … repeated 4 times from 127.0.0.1"),
              1u)
        << log;
    EXPECT_EQ(occurrences(log, "WARNING - 目录访问验证失败: movies (缺少有效Cookie)"), 3u) << log;
    EXPECT_EQ(
        occurrences(log,
                    "目录访问验证失败: movies (缺少有效Cookie) … repeated 4 times from 127.0.0.1"),
        1u)
        << log;
}

// A client that repeats a path outside the root: the first lines from its address exactly as
// ever, the rest summed up in one ERROR line; another address still gets its first line.
TEST(RepeatedWarnings, PathRefusalsFromOneClientAreSummedUp) {
    using namespace std::chrono_literals;
    TestServer server([](app::Settings& settings) {
        settings.repeated_warning_burst = 2;
        settings.repeated_warning_window = 200ms;
    });
    const std::string refused = R"({"detail":"无效路径（越权访问）"})";
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(post_form_from(server.port(), "127.0.0.1", "/api/create-directory",
                                 "target_path=../x&new_dir=y")
                      .body,
                  refused);
    }
    EXPECT_EQ(post_form_from(server.port(), "127.0.0.2", "/api/create-directory",
                             "target_path=../x&new_dir=y")
                  .body,
              refused);
    std::this_thread::sleep_for(1500ms);  // the window ends; the service's timer sums it up
    const std::string log = server.log();
    const std::string line = "ERROR - 路径越权：" +
                             (server.media_root().parent_path() / "x").string() + " 不在 " +
                             server.media_root().string() + " 范围内";
    EXPECT_EQ(occurrences(log, line + "\n"), 3u) << log;
    EXPECT_EQ(occurrences(log, line + " … repeated 4 times from 127.0.0.1\n"), 1u) << log;
    EXPECT_EQ(occurrences(log, " … repeated"), 1u) << log;
}

TEST(UnlockThrottle, FailuresSlowTheirAddressAndFolderOnly) {
    using namespace std::chrono_literals;
    TestServer server([](app::Settings& settings) {
        settings.unlock_delay_base = 300ms;
        settings.unlock_delay_max = 500ms;
        settings.repeated_warning_burst = 100;  // every failure's line is counted below
    });
    write_passwords(server, {{"movies", "secret"}, {"music", "tune"}});
    const auto port = server.port();
    const std::string wrong = R"({"success":false,"message":"密码错误"})";

    for (int i = 0; i < 5; ++i) {
        EXPECT_LT(
            timed([&] { EXPECT_EQ(unlock_from(port, "127.0.0.1", "movies", "x").body, wrong); }),
            300ms);
    }
    // The sixth waits, and its reply is the same.
    EXPECT_GE(timed([&] { EXPECT_EQ(unlock_from(port, "127.0.0.1", "movies", "x").body, wrong); }),
              300ms);

    // While one attempt waits, the loop serves everyone else at once: another address at the
    // same folder, the same address at another folder, any other request.
    auto waiting = std::async(std::launch::async,
                              [&] { return unlock_from(port, "127.0.0.1", "movies", "secret"); });
    std::this_thread::sleep_for(50ms);
    EXPECT_LT(timed([&] {
                  EXPECT_EQ(unlock_from(port, "127.0.0.2", "movies", "x").body, wrong);
                  EXPECT_EQ(unlock_from(port, "127.0.0.1", "music", "x").body, wrong);
                  EXPECT_EQ(get(port, "/api/protected-directories").status, 200u);
              }),
              250ms);
    // The right password, after the wait, still unlocks, and the count starts again.
    EXPECT_EQ(waiting.get().body, R"({"success":true,"message":"密码正确"})");
    EXPECT_LT(timed([&] { unlock_from(port, "127.0.0.1", "movies", "x"); }), 300ms);
    EXPECT_EQ(occurrences(server.log(), "WARNING - 目录密码验证失败: movies\n"), 8u)
        << server.log();
}

TEST(UnlockThrottle, AttemptsSentSideBySideQueue) {
    using namespace std::chrono_literals;
    TestServer server([](app::Settings& settings) {
        settings.unlock_free_failures = 1;
        settings.unlock_delay_base = 200ms;
        settings.unlock_delay_max = 200ms;
    });
    write_passwords(server, {{"movies", "secret"}});
    unlock_from(server.port(), "127.0.0.1", "movies", "x");
    std::vector<std::future<Response>> attempts;
    const auto elapsed = timed([&] {
        for (int i = 0; i < 3; ++i) {
            attempts.push_back(std::async(std::launch::async, [&] {
                return unlock_from(server.port(), "127.0.0.1", "movies", "x");
            }));
        }
        for (auto& attempt : attempts) attempt.get();
    });
    EXPECT_GE(elapsed, 600ms);
}

TEST(PasswordFileLimits, CreateDirectoryRefusesAPasswordTheFileHasNoRoomFor) {
    TestServer server([](app::Settings& settings) { settings.password_max_keys = 1; });
    Response first = post_form(server.port(), "/api/create-directory",
                               {{"new_dir", "a"}, {"dir_password", "pw"}});
    EXPECT_EQ(first.status, 200u) << first.body;
    Response second = post_form(server.port(), "/api/create-directory",
                                {{"new_dir", "b"}, {"dir_password", "pw"}});
    EXPECT_EQ(second.status, 507u);
    EXPECT_EQ(second.body, R"({"detail":"密码文件已满，无法再设置目录密码"})");
    EXPECT_FALSE(fs::exists(server.media_root() / "b"));
    // Without a password the folder needs no room in the file.
    EXPECT_EQ(post_form(server.port(), "/api/create-directory", {{"new_dir", "c"}}).status, 200u);
}

}  // namespace
}  // namespace tarvelin::testing
