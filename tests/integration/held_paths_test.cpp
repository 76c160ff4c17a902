// What a client path resolved to is what gets used: listings, uploads and new directories
// stay where the check decided even while a local user swaps folders for links; and the file
// work runs on the worker pool, so a stalled disk holds no other request.

#include "harness.hpp"

#include "protection/password_store.hpp"
#include "protection/rules.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;

// Swaps <root>/open, a plain folder, for a link to `target` and back, as fast as it can, until
// stopped. Between two swaps "open" is briefly missing; requests then see it missing.
class Swapper {
  public:
    Swapper(const fs::path& root, const fs::path& target)
        : open_(root / "open"), parked_(root / "open.parked"), target_(target) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                if (::rename(open_.c_str(), parked_.c_str()) != 0) continue;
                ::symlink(target_.c_str(), open_.c_str());
                std::this_thread::yield();
                ::unlink(open_.c_str());
                ::rename(parked_.c_str(), open_.c_str());
                std::this_thread::yield();
            }
        });
    }
    ~Swapper() {
        stop_.store(true);
        thread_.join();
    }

  private:
    fs::path open_, parked_, target_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

constexpr auto RACE_TIME = 1500ms;

struct RaceFixture : ::testing::Test {
    void SetUp() override {
        fs::create_directories(root / "open");
        write_file(root / "open" / "public.mp4", "x");
        write_file(root / "locked" / "secret.mp4", "s");
        fs::create_directories(outside.path());
        const std::string hash = protection::hash_password("pw");
        write_file(server.app_dir() / "dir_passwords.json",
                   R"({"locked": {"password_hash": ")" + hash +
                       R"(", "created_at": "2024-05-01T10:20:30"}})");
    }

    std::size_t count_entries(const fs::path& dir) {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(dir)) ++n;
        return n;
    }

    TestServer server;
    fs::path root = server.media_root();
    TempDir outside;
};

TEST_F(RaceFixture, ListingNeverShowsALockedFolderSwappedIn) {
    int listings = 0, leaks = 0;
    {
        Swapper swapper(root, "locked");
        const auto until = std::chrono::steady_clock::now() + RACE_TIME;
        while (std::chrono::steady_clock::now() < until) {
            const Response reply = get(server.port(), "/api/media?subdir=open");
            ASSERT_EQ(reply.status, 200u);
            ++listings;
            if (reply.body.find("secret.mp4") != std::string::npos) ++leaks;
        }
    }
    EXPECT_GT(listings, 10);
    EXPECT_EQ(leaks, 0) << "of " << listings << " listings";
}

TEST_F(RaceFixture, UploadsNeverLandOutsideTheRoot) {
    int uploads = 0;
    {
        Swapper swapper(root, outside.path());
        const auto until = std::chrono::steady_clock::now() + RACE_TIME;
        while (std::chrono::steady_clock::now() < until) {
            const Response reply =
                post_multipart(server.port(), "/api/upload-media", {{"target_dir", "open/in"}},
                               FilePart{"file", "clip.mp4", "data"});
            ASSERT_EQ(reply.status, 200u);
            ++uploads;
        }
    }
    EXPECT_GT(uploads, 10);
    EXPECT_EQ(count_entries(outside.path()), 0u) << "of " << uploads << " uploads";
}

TEST_F(RaceFixture, NewDirectoriesNeverLandOutsideTheRootNorInALockedFolder) {
    int requests = 0;
    const std::size_t locked_before = count_entries(root / "locked");
    for (const fs::path& target : {outside.path(), root / "locked"}) {
        Swapper swapper(root, target);
        const auto until = std::chrono::steady_clock::now() + RACE_TIME / 2;
        while (std::chrono::steady_clock::now() < until) {
            // Appended, not "d" + a temporary: GCC 12 at -O2 warns falsely (-Wrestrict) there.
            std::string name = "d";
            name += std::to_string(requests);
            post_form(server.port(), "/api/create-directory",
                      {{"target_path", "open"}, {"new_dir", name}});
            ++requests;
        }
    }
    EXPECT_GT(requests, 10);
    EXPECT_EQ(count_entries(outside.path()), 0u) << "of " << requests << " requests";
    EXPECT_EQ(count_entries(root / "locked"), locked_before) << "of " << requests << " requests";
}

// Holds the password file's lock from another open file, as a slow or stuck writer would.
class StoreLockHolder {
  public:
    explicit StoreLockHolder(const fs::path& password_file)
        : fd_(::open((password_file.native() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                     0644)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
    ~StoreLockHolder() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// Requests that wait on the disk (here: on the password file's lock) wait on the worker pool;
// the loop goes on answering others.
TEST(OffTheLoop, WalksListingsAndNewDirectoriesWaitWithoutHoldingOthers) {
    TestServer server([](app::Settings& settings) { settings.worker_threads = 4; });
    fs::create_directories(server.media_root() / "a");
    const fs::path password_file = server.app_dir() / "dir_passwords.json";
    struct Stalled {
        const char* what;
        std::function<Response()> send;
    };
    const Stalled cases[] = {
        {"tree", [&] { return get(server.port(), "/api/directories"); }},
        {"listing", [&] { return get(server.port(), "/api/media?subdir=a"); }},
        {"create",
         [&] {
             return post_form(server.port(), "/api/create-directory",
                              {{"new_dir", "n"}, {"dir_password", "pw"}});
         }},
    };
    for (const auto& c : cases) {
        // A damaged file is read again under the lock (to repair it); a new password is
        // written under it. Either way the request waits for the lock.
        write_file(password_file, "{damaged");
        StoreLockHolder lock(password_file);
        auto stalled = std::async(std::launch::async, c.send);
        EXPECT_EQ(stalled.wait_for(300ms), std::future_status::timeout) << c.what;
        // A request that needs neither the lock nor the pool.
        auto other =
            std::async(std::launch::async, [&] { return get(server.port(), "/api/unknown"); });
        const bool answered = other.wait_for(5s) == std::future_status::ready;
        lock.release();
        EXPECT_TRUE(answered) << c.what << " held the loop";
        EXPECT_EQ(other.get().status, 404u) << c.what;
        EXPECT_EQ(stalled.get().status, 200u) << c.what;
    }
}

// Anonymous clients can't grow the tree without bound: what an upload or a new directory would
// create stops at the configured depth, with a clear refusal and nothing created.
TEST(CreatedDepth, UploadsAndNewDirectoriesStopAtTheCap) {
    TestServer server([](app::Settings& settings) { settings.max_created_depth = 3; });
    const fs::path root = server.media_root();
    auto upload = [&](const std::string& target) {
        return post_multipart(server.port(), "/api/upload-media", {{"target_dir", target}},
                              FilePart{"file", "clip.mp4", "data"})
            .json();
    };
    EXPECT_EQ(upload("a/b/c").at("success"), true);
    const auto refused = upload("x/y/z/w");
    EXPECT_EQ(refused.at("success"), false);
    EXPECT_EQ(refused.at("message"), "上传失败: 目录层级过深（最多 3 层）");
    EXPECT_FALSE(fs::exists(root / "x"));
    // A folder that already lies deeper (made by hand) still takes uploads.
    fs::create_directories(root / "a" / "b" / "c" / "d");
    EXPECT_EQ(upload("a/b/c/d").at("success"), true);

    const Response deep = post_form(server.port(), "/api/create-directory",
                                    {{"target_path", "a/b/c"}, {"new_dir", "n"}});
    EXPECT_EQ(deep.status, 400u);
    EXPECT_EQ(deep.body, R"({"detail":"目录层级过深（最多 3 层）"})");
    EXPECT_FALSE(fs::exists(root / "a" / "b" / "c" / "n"));
    EXPECT_EQ(post_form(server.port(), "/api/create-directory",
                        {{"target_path", "a/b"}, {"new_dir", "n"}})
                  .status,
              200u);
    EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "n"));
}

}  // namespace
}  // namespace tarvelin::testing
