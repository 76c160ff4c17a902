// What a query shows a request that may not open some folders: a protected folder is found by
// its identity, whatever its name in the index, and by the key's text for keys whose folder
// doesn't exist; a folder's answer covers everything beneath it, and what lies beneath a closed
// folder is neither matched, nor counted, nor looked at.
#include "search/fold.hpp"
#include "search/index.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarvelin::search {
namespace {

namespace fs = std::filesystem;

DirIdentity identity_at(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return identity_of(st);
}

std::set<std::string> found_paths(const Answer& answer) {
    std::set<std::string> paths;
    for (const Found& found : answer.results) paths.insert(found.path);
    return paths;
}

void make_files(const fs::path& root, const std::vector<std::string>& files) {
    for (const auto& file : files) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << "x";
    }
}

void wait_ready(const Index& index) {
    for (int i = 0; i < 1000 && !index.ready(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(index.ready());
}

// Closes the folders in `closed` (by path) and opens every other folder asked about.
Visibility closing(std::vector<DirIdentity> identities, std::vector<std::string> paths,
                   std::set<std::string> closed, std::vector<std::string>* asked = nullptr) {
    Visibility visibility;
    visibility.any_protected = true;
    visibility.protected_folders = std::move(identities);
    visibility.protected_paths = std::move(paths);
    visibility.decide = [closed = std::move(closed), asked](
                            const std::string& path,
                            const std::optional<DirIdentity>&) -> std::optional<bool> {
        if (asked) asked->push_back(path);
        return !closed.contains(path);
    };
    return visibility;
}

class SearchAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        make_files(root(),
                   {"Films/a clip.mp4", "Films/Deep/b clip.mp4", "Films/Deep/Deeper/c clip.mp4",
                    "Open/d clip.mp4", "Gone-key-text/e clip.mp4", "f clip.mp4"});
        index_.start();
        wait_ready(index_);
    }
    void TearDown() override { index_.stop(); }

    fs::path root() const { return dir_.path() / "media"; }

    Answer clip(const Visibility& visibility) {
        return index_.search({"clip"}, std::nullopt, visibility, 100);
    }

    testing::TempDir dir_;
    Index index_{
        IndexOptions{.root = dir_.path() / "media", .snapshot_file = {}, .watch_limit = 0}};
};

TEST_F(SearchAccess, AFolderIsRecognisedByIdentityWhateverItsName) {
    // The key spells the folder in another case ("films/deep" on a disk that ignores case): its
    // text finds nothing in the index, the identity does.
    std::vector<std::string> asked;
    const Visibility visibility =
        closing({identity_at(root() / "Films" / "Deep")}, {"films/deep"}, {"Films/Deep"}, &asked);
    const Answer answer = clip(visibility);
    EXPECT_EQ(found_paths(answer),
              (std::set<std::string>{"Films/a clip.mp4", "Gone-key-text/e clip.mp4",
                                     "Open/d clip.mp4", "f clip.mp4"}));
    // Asked once, about the folder itself; what lies beneath follows its answer.
    EXPECT_EQ(asked, std::vector<std::string>{"Films/Deep"});
    // 11 entries, of which the 3 beneath Films/Deep are not this request's to count; the folder
    // itself is.
    EXPECT_EQ(answer.indexed, 8u);
    EXPECT_EQ(answer.hidden_folders, 1u);
    EXPECT_EQ(index_.search({"deep"}, Kind::directory, visibility, 10).total, 1u);

    // Open to this request: everything shows and counts.
    const Answer open = clip(closing({identity_at(root() / "Films" / "Deep")}, {}, {}));
    EXPECT_EQ(open.results.size(), 6u);
    EXPECT_EQ(open.indexed, 11u);
    EXPECT_EQ(open.hidden_folders, 0u);
}

TEST_F(SearchAccess, KeysWithoutAFolderAreDecidedByTheirText) {
    const Answer answer = clip(closing({}, {"Gone-key-text"}, {"Gone-key-text"}));
    const auto shown = found_paths(answer);
    EXPECT_FALSE(shown.contains("Gone-key-text/e clip.mp4"));
    EXPECT_TRUE(shown.contains("Films/Deep/Deeper/c clip.mp4"));
    EXPECT_EQ(shown.size(), 5u);
    EXPECT_EQ(answer.indexed, 10u);
}

TEST_F(SearchAccess, TheShallowestProtectedFolderGoverns) {
    const std::vector<DirIdentity> both = {identity_at(root() / "Films"),
                                           identity_at(root() / "Films" / "Deep")};
    // Films open, Films/Deep closed by its own key: Films governs, so all of it shows, and the
    // deeper folder isn't even asked about.
    std::vector<std::string> asked;
    EXPECT_EQ(clip(closing(both, {}, {"Films/Deep"}, &asked)).results.size(), 6u);
    EXPECT_EQ(asked, std::vector<std::string>{"Films"});
    // Films closed: nothing beneath it shows, whatever the deeper key says.
    EXPECT_EQ(found_paths(clip(closing(both, {}, {"Films"}))),
              (std::set<std::string>{"Gone-key-text/e clip.mp4", "Open/d clip.mp4", "f clip.mp4"}));
}

// A locked folder holding `hidden` files, one of them with a name a guesser is after.
struct LockedLibrary {
    explicit LockedLibrary(std::size_t hidden) {
        std::vector<std::string> files = {"Shows/show clip 1.mp4", "Shows/show clip 2.mp4",
                                          "Locked/zqxj secret plan.mp4", "clip top.mp4"};
        for (std::size_t i = 0; i < hidden; ++i) {
            files.push_back("Locked/" + std::string(i % 2 ? "Sub/" : "") + "clip hidden " +
                            std::to_string(i) + ".mp4");
        }
        make_files(root(), files);
        index.start();
        wait_ready(index);
    }
    fs::path root() const { return dir.path() / "media"; }
    Visibility locked() const { return closing({identity_at(root() / "Locked")}, {}, {"Locked"}); }

    testing::TempDir dir;
    Index index{IndexOptions{.root = dir.path() / "media", .snapshot_file = {}, .watch_limit = 0}};
};

TEST(SearchHiddenWork, WhatLiesInALockedFolderIsNeitherCountedNorLookedAt) {
    struct Seen {
        std::size_t indexed, examined, total;
    };
    std::vector<Seen> seen;
    for (const std::size_t hidden : {10u, 3000u}) {
        LockedLibrary library(hidden);
        const Visibility locked = library.locked();
        // A hidden file's name finds nothing; a name nobody has finds nothing alike.
        for (const char* guess : {"zqxj", "zqxj secret", "hidden 7", "nothing like it"}) {
            const Answer answer =
                library.index.search(query_words(guess), std::nullopt, locked, 10);
            EXPECT_EQ(answer.total, 0u) << guess;
            EXPECT_TRUE(answer.results.empty()) << guess;
        }
        const Answer answer = library.index.search({"clip"}, std::nullopt, locked, 100);
        EXPECT_EQ(found_paths(answer),
                  (std::set<std::string>{"Shows/show clip 1.mp4", "Shows/show clip 2.mp4",
                                         "clip top.mp4"}));
        seen.push_back({answer.indexed, answer.examined, answer.total});
        // With the cookie, all of it is there.
        const Answer open = library.index.search({"clip"}, std::nullopt, Visibility{}, 100);
        EXPECT_EQ(open.indexed, 6u + hidden + (hidden > 1 ? 1u : 0u));

        // A file made in the locked folder after the walk stays out of reach too.
        std::ofstream(library.root() / "Locked" / "zqxj late.mp4") << "x";
        library.index.added(library.root() / "Locked" / "zqxj late.mp4");
        EXPECT_EQ(library.index.search({"zqxj"}, std::nullopt, Visibility{}, 10).total, 2u);
        EXPECT_EQ(library.index.search({"zqxj"}, std::nullopt, locked, 10).total, 0u);
        library.index.stop();
    }
    // The folders, the visible files and the locked folder's own entry: the same for both, and
    // the work done doesn't grow with what the locked folder holds.
    EXPECT_EQ(seen[0].indexed, 5u);
    EXPECT_EQ(seen[1].indexed, seen[0].indexed);
    EXPECT_EQ(seen[1].examined, seen[0].examined);
    EXPECT_EQ(seen[0].examined, seen[0].indexed);
    EXPECT_EQ(seen[1].total, 3u);
}

}  // namespace
}  // namespace tarvelin::search
