#include "protection/password_store.hpp"

#include "../support/text_files.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

namespace tarvelin::protection {
namespace {

namespace fs = std::filesystem;
using tarvelin::testing::read_text;
using tarvelin::testing::TempDir;

void save_keys(const PasswordStore& store, const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
        store.save_directory_password(prefix + std::to_string(i), prefix);
    }
}

// Every key saved by every writer is there, with its own writer's hash.
void expect_all_keys(const PasswordStore& store, const std::vector<std::string>& prefixes,
                     int count) {
    auto keys = store.get_protected_directories();
    std::set<std::string> unique(keys.begin(), keys.end());
    EXPECT_EQ(keys.size(), prefixes.size() * count);
    for (const auto& prefix : prefixes) {
        for (int i = 0; i < count; ++i) {
            EXPECT_TRUE(unique.count(prefix + std::to_string(i))) << prefix << i;
        }
        EXPECT_EQ(store.get_directory_password(prefix + "0"), hash_password(prefix));
    }
}

class StoreConcurrency : public ::testing::Test {
  protected:
    TempDir t;
    fs::path file = t.path() / "dir_passwords.json";
};

TEST_F(StoreConcurrency, TwoThreadsLoseNoEntry) {
    // Two store objects for one file, as two parts of the service would hold them.
    PasswordStore first(t.path(), file), second(t.path(), file);
    std::thread a([&] { save_keys(first, "a", 100); });
    std::thread b([&] { save_keys(second, "b", 100); });
    a.join();
    b.join();
    expect_all_keys(first, {"a", "b"}, 100);
}

TEST_F(StoreConcurrency, TwoProcessesLoseNoEntry) {
    PasswordStore store(t.path(), file);
    std::vector<pid_t> children;
    for (const char* prefix : {"p", "q"}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            try {
                save_keys(store, prefix, 100);
                ::_exit(0);
            } catch (...) {
                ::_exit(1);
            }
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    expect_all_keys(store, {"p", "q"}, 100);
}

// A writer killed at any moment leaves either the old file or the new one, never a mix, and
// never a lock that blocks the next operation.
TEST_F(StoreConcurrency, KilledWriterLeavesAParseableFile) {
    // A large file widens the window in which a writer that is not atomic would be caught.
    std::string initial = "{";
    for (int i = 0; i < 2000; ++i) {
        initial += (i ? ", \"" : "\"") + std::string("seed/") + std::to_string(i) +
                   "\": {\"password_hash\": \"" + hash_password("seed") + "\"}";
    }
    initial += "}";
    std::ofstream(file, std::ios::binary) << initial;
    PasswordStore store(t.path(), file);

    for (int round = 0; round < 40; ++round) {
        int saved[2];
        ASSERT_EQ(::pipe(saved), 0);
        const std::string key = "round" + std::to_string(round);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(saved[0]);
            for (;;) {
                try {
                    store.save_directory_password(key, "x");
                } catch (...) {
                    ::_exit(1);
                }
                (void)!::write(saved[1], "s", 1);  // one byte per completed save
            }
        }
        ::close(saved[1]);
        // Kill only after a first save has completed, somewhere within a later one.
        char byte = 0;
        const bool first_save_done = ::read(saved[0], &byte, 1) == 1;
        std::this_thread::sleep_for(std::chrono::microseconds((round * 7919) % 60000));
        ::kill(pid, SIGKILL);
        ::close(saved[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(first_save_done && WIFSIGNALED(status))
            << "the writer failed in round " << round;

        const std::string text = read_text(file);
        boost::system::error_code ec;
        auto value = boost::json::parse(text, ec);
        ASSERT_FALSE(ec) << "round " << round << ": " << text.substr(0, 200);
        ASSERT_TRUE(value.is_object());
        // The seeds and every completed save so far are all there.
        EXPECT_EQ(value.get_object().size(), 2000u + round + 1) << "round " << round;
        EXPECT_TRUE(value.get_object().contains(key)) << "round " << round;
    }
    store.save_directory_password("after", "x");
    EXPECT_EQ(store.get_directory_password("after"), hash_password("x"));
}

}  // namespace
}  // namespace tarvelin::protection
