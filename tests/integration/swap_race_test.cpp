// A local user swaps a folder of the library with a link (renameat2 RENAME_EXCHANGE in a loop)
// while clients ask for what lies in it. Whatever moment a request meets, what it is answered
// with comes from the folder that was resolved and decided: never from outside the library, and
// never from a locked folder without its cookie.
#include "harness.hpp"
#include "protection_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace tarvelin::testing {
namespace {

std::string subtitles(const std::string& word) {
    return "1\n00:00:00,000 --> 00:00:01,000\n" + word + "\n";
}

// The folder `name` holding a film and its subtitles, both saying `word`.
void film_folder(const fs::path& folder, const std::string& word) {
    fs::create_directories(folder);
    write_file(folder / "film.mp4", "film of " + word);
    write_file(folder / "film.srt", subtitles(word));
}

TEST(SwapRace, AnswersComeFromTheFolderThatWasDecided) {
    TempDir outside;
    film_folder(outside.path() / "elsewhere", "OUTSIDE");
    const TestServer server;
    const fs::path media = server.media_root();
    film_folder(media / "show", "INSIDE");
    film_folder(media / "open", "INSIDE");
    film_folder(media / "locked", "LOCKED");
    write_passwords(server, {{"locked", "pw"}});
    // Each swap exchanges a real folder with a link: one out of the library, one into the lock.
    fs::create_directory_symlink(outside.path() / "elsewhere", media / "out-link");
    fs::create_directory_symlink("locked", media / "lock-link");

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        const std::string pairs[][2] = {{"show", "out-link"}, {"open", "lock-link"}};
        while (!stop) {
            for (const auto& pair : pairs) {
                if (::syscall(SYS_renameat2, AT_FDCWD, (media / pair[0]).c_str(), AT_FDCWD,
                              (media / pair[1]).c_str(), RENAME_EXCHANGE) == 0) {
                    ++swaps;
                }
            }
        }
    });

    std::map<std::string, int> seen;
    const auto port = server.port();
    for (int i = 0; i < 300; ++i) {
        for (const std::string folder : {"show", "open"}) {
            const Response sidecar =
                get(port, "/api/subtitles/" + folder + "/film.mp4?sidecar=film.srt");
            const Response download = get(port, "/api/download/" + folder + "/film.mp4");
            for (const Response* reply : {&sidecar, &download}) {
                if (reply->status != 200) continue;
                for (const std::string word : {"INSIDE", "OUTSIDE", "LOCKED"}) {
                    if (reply->body.find(word) != std::string::npos) ++seen[word];
                }
            }
        }
    }
    stop = true;
    swapper.join();
    ASSERT_GT(swaps.load(), 100) << "the folders were hardly swapped";
    EXPECT_GT(seen["INSIDE"], 0);
    EXPECT_EQ(seen["OUTSIDE"], 0);
    EXPECT_EQ(seen["LOCKED"], 0);
}

}  // namespace
}  // namespace tarvelin::testing
