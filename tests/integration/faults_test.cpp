// Faults from outside the server: a kill -9 in the middle of password saves, a full disk during
// an upload, a video cut short while it streams, a media root that vanishes, a password file
// that can't be read. Nothing answered as done may be lost, and the server serves on.
#include "../support/small_tmpfs.hpp"
#include "harness.hpp"
#include "process.hpp"
#include "protection/password_store.hpp"
#include "raw_socket.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

bool succeeded(const Response& reply) {
    if (reply.status != 200) return false;
    json::value body = reply.json();
    return body.is_object() && body.as_object().contains("success") &&
           body.at("success") == json::value(true);
}

std::string message_of(const Response& reply) {
    json::value body = reply.json();
    return body.is_object() && body.as_object().contains("message")
               ? std::string(body.at("message").as_string())
               : std::string();
}

// The web client's page: served by the HTTP layer itself, whatever the handlers do.
void add_page(const TestServer& server) {
    write_file(server.app_dir() / "static" / "index.html", "<html>page</html>");
}

void expect_alive(unsigned short port) {
    Response reply = get(port, "/");
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, "<html>page</html>");
}

// The real binary is killed with SIGKILL at random moments while two clients create protected
// directories. After each kill the password file must parse and hold every directory whose
// creation was answered as a success, with its password's hash; the next start must accept
// whatever the kill left behind.
TEST(Faults, KillDuringPasswordSavesLosesNoAnsweredEntry) {
    TempDir dir;
    fs::create_directories(dir.path() / "media");
    const fs::path password_file = dir.path() / "app" / "dir_passwords.json";
    std::map<std::string, std::string> answered;  // key -> password
    std::mutex answered_lock;
    std::mt19937 random(12345);

    for (int round = 0; round < 6; ++round) {
        unsigned short port = free_port();
        ChildProcess child({TARVELIN_BINARY},
                           {"TARVELIN_VIDEO_DIR=" + (dir.path() / "media").string(),
                            "TARVELIN_APP_DIR=" + (dir.path() / "app").string(),
                            "TARVELIN_PORT=" + std::to_string(port), "PATH=/usr/bin:/bin"});
        ASSERT_TRUE(child.wait_for_stderr("IPv4", 10s)) << child.stderr_text();

        std::atomic<bool> stop = false;
        auto client = [&](int id) {
            for (int i = 0; !stop; ++i) {
                std::string name = "r" + std::to_string(round) + "c" + std::to_string(id) + "n" +
                                   std::to_string(i);
                std::string password = "pw-" + name;
                try {
                    Response reply = post_form(
                        port, "/api/create-directory",
                        {{"target_path", ""}, {"new_dir", name}, {"dir_password", password}});
                    if (succeeded(reply)) {
                        std::lock_guard lock(answered_lock);
                        answered[name] = password;
                    }
                } catch (const std::exception&) {
                    return;  // the server is gone
                }
            }
        };
        std::thread first(client, 1), second(client, 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 400));
        child.signal(SIGKILL);
        stop = true;
        first.join();
        second.join();
        ASSERT_TRUE(child.wait_exit(5s).has_value());

        json::value store = json::parse(read_file(password_file));
        ASSERT_TRUE(store.is_object());
        // No start ever found a torn file (it would have kept a damaged copy aside).
        for (const auto& entry : fs::directory_iterator(dir.path() / "app")) {
            EXPECT_EQ(entry.path().filename().string().find("damaged"), std::string::npos)
                << entry.path();
        }
        std::lock_guard lock(answered_lock);
        for (const auto& [key, password] : answered) {
            ASSERT_TRUE(store.as_object().contains(key)) << "lost after a kill: " << key;
            EXPECT_EQ(store.at(key).at("password_hash").as_string(),
                      protection::hash_password(password));
        }
    }
    EXPECT_GT(answered.size(), 10u) << "too few saves were answered to test anything";
}

TEST(Faults, FullDiskDuringUploadFailsCleanlyAndFreesTheSpace) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "small";
    // 2 MiB, so an upload of 3 MiB runs out of space (the spool lives on the media root's
    // file system).
    SmallTmpfs disk(root, "2m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    TestServer server([&](app::Settings& settings) {
        settings.video_dir = root.string();
        settings.video_root = root;
    });
    add_page(server);

    Response full = post_multipart(server.port(), "/api/upload-media", {{"target_dir", ""}},
                                   FilePart{"file", "big.mp4", std::string(3 << 20, 'v')});
    EXPECT_EQ(full.status, 200u) << full.body;
    EXPECT_FALSE(succeeded(full)) << full.body;
    EXPECT_NE(message_of(full), "") << full.body;
    EXPECT_FALSE(fs::exists(root / "big.mp4"));

    // The space the failed upload took is free again: a small upload fits, under its name.
    Response small = post_multipart(server.port(), "/api/upload-media", {{"target_dir", ""}},
                                    FilePart{"file", "small.mp4", std::string(100'000, 's')});
    EXPECT_TRUE(succeeded(small)) << small.body;
    EXPECT_EQ(read_file(root / "small.mp4"), std::string(100'000, 's'));
    for (const auto& entry : fs::directory_iterator(root)) {
        EXPECT_EQ(entry.path().filename(), "small.mp4") << "left behind: " << entry.path();
    }
    expect_alive(server.port());
}

// A file cut short while it streams: the reply ends early with the connection, nothing hangs.
TEST(Faults, FileTruncatedWhileStreamingEndsTheConnection) {
    TestServer server([](app::Settings& settings) {
        settings.request_timeout = 2s;
        settings.keep_alive_timeout = 2s;
    });
    add_page(server);
    constexpr std::uintmax_t SIZE = 16 << 20;
    const struct {
        fs::path file;
        std::string request;
    } cases[] = {
        {server.media_root() / "v.mp4",
         "GET /api/media/v.mp4 HTTP/1.1\r\nHost: t\r\nRange: bytes=0-\r\n\r\n"},
        {server.app_dir() / "static" / "v.bin", "GET /static/v.bin HTTP/1.1\r\nHost: t\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        write_file(c.file, "");
        fs::resize_file(c.file, SIZE);
        RawSocket client(server.port(), 64 * 1024);
        ASSERT_TRUE(client.send(c.request));
        std::string got = client.receive(2s, 1 << 20);
        ASSERT_TRUE(got.starts_with("HTTP/1.1 20")) << got.substr(0, 200);
        fs::resize_file(c.file, 1 << 20);
        while (!client.closed) {
            std::string piece = client.receive(3s);
            if (piece.empty() && !client.closed) break;
            got += piece;
        }
        EXPECT_TRUE(client.closed) << "the connection must end when the file runs out";
        EXPECT_LT(got.size(), SIZE);
        expect_alive(server.port());
    }
}

// The media root disappears (an unmounted disk) and comes back.
TEST(Faults, MediaRootThatVanishesAndReturns) {
    TestServer server;
    add_page(server);
    const fs::path root = server.media_root();
    write_file(root / "a.mp4", "video");
    write_file(root / "sub" / "b.jpg", "image");
    fs::path away = root.string() + ".away";
    fs::rename(root, away);

    Response listing = get(server.port(), "/api/media");
    EXPECT_EQ(listing.status, 200u);
    EXPECT_EQ(listing.json(), json::parse(R"({"media": [], "current_dir": ""})"));
    Response sub = get(server.port(), "/api/media?subdir=sub");
    EXPECT_EQ(sub.json(), json::parse(R"({"media": [], "current_dir": "sub"})"));
    Response file = get(server.port(), "/api/media/a.mp4");
    EXPECT_EQ(file.status, 404u) << file.body;
    Response created =
        post_form(server.port(), "/api/create-directory", {{"target_path", ""}, {"new_dir", "n"}});
    // The parent (the root itself) is missing.
    EXPECT_TRUE(created.status == 404u || !succeeded(created)) << created.body;
    Response tree = get(server.port(), "/api/directories");
    EXPECT_GE(tree.status, 200u);
    EXPECT_FALSE(fs::exists(root / "n"));
    expect_alive(server.port());

    fs::rename(away, root);
    listing = get(server.port(), "/api/media");
    ASSERT_EQ(listing.status, 200u);
    ASSERT_EQ(listing.json().at("media").as_array().size(), 1u) << listing.body;
    EXPECT_EQ(get(server.port(), "/api/media/a.mp4").body, "video");
}

// A password file that can't be read (a directory in its place, or bytes that are not UTF-8):
// each endpoint that consults it fails as its own rules say, the rest serve on, and nothing is
// protected by mistake or opened by mistake.
TEST(Faults, UnreadablePasswordFileFailsOnlyWhatNeedsIt) {
    TestServer server;
    const fs::path file = server.settings().password_file;
    write_file(server.media_root() / "open" / "a.mp4", "video");
    write_file(server.app_dir() / "static" / "index.html", "<html>page</html>");
    protection::PasswordStore store(server.app_dir(), file);
    store.save_directory_password("locked", "pw");
    write_file(server.media_root() / "locked" / "s.mp4", "secret-bytes");
    const std::string saved = read_file(file);

    const std::function<void()> breakages[] = {
        [&] {
            fs::remove(file);
            fs::create_directory(file);
        },
        [&] { write_file(file, "{\"locked\xff\": {}}"); },
    };
    int round = 0;
    for (const auto& breakage : breakages) {
        SCOPED_TRACE(round);
        breakage();
        const auto port = server.port();

        EXPECT_EQ(get(port, "/api/protected-directories").status, 500u);
        Response listing = get(port, "/api/media?subdir=open");
        EXPECT_EQ(listing.status, 200u);
        EXPECT_TRUE(listing.json().as_object().contains("error")) << listing.body;
        EXPECT_EQ(listing.json().at("media").as_array().size(), 0u);

        Response locked = get(port, "/api/media/locked/s.mp4");
        EXPECT_EQ(locked.body.find("secret-bytes"), std::string::npos);
        EXPECT_EQ(locked.status, 500u) << locked.body;

        Response verify = post_form(port, "/api/verify-dir-password",
                                    {{"dir_path", "locked"}, {"password", "pw"}});
        EXPECT_TRUE(message_of(verify).starts_with("验证失败: ")) << verify.body;
        EXPECT_TRUE(verify.headers_named("Set-Cookie").empty());
        Response clear = post_form(port, "/api/clear-dir-auth", {{"dir_path", "locked"}});
        EXPECT_TRUE(message_of(clear).starts_with("清除失败: ")) << clear.body;

        Response upload = post_multipart(port, "/api/upload-media", {{"target_dir", "open"}},
                                         FilePart{"file", "u.mp4", "upload"});
        EXPECT_FALSE(succeeded(upload)) << upload.body;
        EXPECT_FALSE(fs::exists(server.media_root() / "open" / "u.mp4"));

        std::string name = "made" + std::to_string(round);
        Response made = post_form(port, "/api/create-directory",
                                  {{"target_path", ""}, {"new_dir", name}, {"dir_password", "x"}});
        EXPECT_EQ(made.status, 200u);
        EXPECT_TRUE(message_of(made).starts_with("创建失败: ")) << made.body;

        // What needs no password file still works.
        Response page = get(port, "/");
        EXPECT_EQ(page.status, 200u);
        EXPECT_EQ(page.body, "<html>page</html>");
        EXPECT_EQ(get(port, "/api/media").status, 200u);

        // Put back, the file is read again by the next request.
        fs::remove_all(file);
        write_file(file, saved);
        EXPECT_EQ(get(port, "/api/protected-directories").json(),
                  json::parse(R"({"protected_dirs": ["locked"]})"));
        EXPECT_EQ(get(port, "/api/media/open/a.mp4").body, "video");
        ++round;
    }
}

}  // namespace
}  // namespace tarvelin::testing
