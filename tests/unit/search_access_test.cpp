// The index's filtering of a query's results by folder protection: a protected folder is
// recognised by its identity, whatever its name in the index, and by the name test for keys
// whose folder doesn't exist; a folder's answer covers everything beneath it.
#include "search/index.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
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

class SearchAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* file :
             {"Films/a clip.mp4", "Films/Deep/b clip.mp4", "Films/Deep/Deeper/c clip.mp4",
              "Open/d clip.mp4", "Gone-key-text/e clip.mp4", "f clip.mp4"}) {
            fs::create_directories((root() / file).parent_path());
            std::ofstream(root() / file) << "x";
        }
        index_.start();
        for (int i = 0; i < 500 && !index_.ready(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(index_.ready());
    }
    void TearDown() override { index_.stop(); }

    fs::path root() const { return dir_.path() / "media"; }

    // What a query for "clip" shows when `access` decides.
    std::set<std::string> visible(const Access& access) {
        return found_paths(index_.search({"clip"}, std::nullopt, access, 100));
    }

    testing::TempDir dir_;
    Index index_{
        IndexOptions{.root = dir_.path() / "media", .snapshot_file = {}, .watch_limit = 0}};
};

TEST_F(SearchAccess, AFolderIsRecognisedByIdentityWhateverItsName) {
    // The key spells the folder in another case ("films" on a disk that ignores case): the name
    // test can't match it, the identity does.
    std::vector<std::string> asked;
    Access access;
    access.any_protected = true;
    access.protected_folders = {identity_at(root() / "Films" / "Deep")};
    access.may_be_protected = [](std::string_view) { return false; };
    access.decide = [&](const std::string& path, const std::optional<DirIdentity>& identity) {
        asked.push_back(path);
        EXPECT_TRUE(identity.has_value());
        return std::optional<bool>(false);
    };
    EXPECT_EQ(visible(access),
              (std::set<std::string>{"Films/a clip.mp4", "Gone-key-text/e clip.mp4",
                                     "Open/d clip.mp4", "f clip.mp4"}));
    // Asked once, about the folder itself; what lies beneath follows its answer.
    EXPECT_EQ(asked, std::vector<std::string>{"Films/Deep"});

    // Open to this request: everything shows.
    access.decide = [](const std::string&, const std::optional<DirIdentity>&) {
        return std::optional<bool>(true);
    };
    EXPECT_EQ(visible(access).size(), 6u);
}

TEST_F(SearchAccess, KeysWithoutAFolderAreDecidedByTheNameTestAndTheirText) {
    Access access;
    access.any_protected = true;
    access.may_be_protected = [](std::string_view name) { return name == "Gone-key-text"; };
    access.decide = [](const std::string& path, const std::optional<DirIdentity>&) {
        return path == "Gone-key-text" ? std::optional<bool>(false) : std::nullopt;
    };
    const auto shown = visible(access);
    EXPECT_FALSE(shown.contains("Gone-key-text/e clip.mp4"));
    EXPECT_TRUE(shown.contains("Films/Deep/Deeper/c clip.mp4"));
    EXPECT_TRUE(shown.contains("Open/d clip.mp4"));
}

}  // namespace
}  // namespace tarvelin::search
