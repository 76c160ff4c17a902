#include "http/file_sender.hpp"

#include "common/unique_fd.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using tarvelin::UniqueFd;
using tarvelin::http::descriptor_lies_under;

namespace {

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

UniqueFd open_read(const fs::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

}  // namespace

// The check reads where the opened file really is: links swapped in after a path check, a
// sibling that shares the root's prefix and a rename out of the root are all caught.
TEST(DescriptorConfinement, DecidesByTheOpenedFileNotByThePathOpened) {
    tarvelin::testing::TempDir temp;
    const fs::path root = temp.path() / "media";
    touch(root / "a" / "clip.mp4");
    touch(temp.path() / "secret.mp4");
    touch(temp.path() / "media2" / "near.mp4");
    fs::create_symlink(temp.path() / "secret.mp4", root / "a" / "swapped.mp4");
    fs::create_symlink("clip.mp4", root / "a" / "inner.mp4");
    fs::create_symlink(temp.path() / "media2", root / "b");

    struct Case {
        fs::path opened;
        bool inside;
    };
    const Case cases[] = {
        {root / "a" / "clip.mp4", true},
        {root / "a" / "inner.mp4", true},     // a link that stays inside
        {root / "a" / "swapped.mp4", false},  // a link to a file outside
        {root / "b" / "near.mp4", false},     // through a link into a prefix-sharing sibling
        {temp.path() / "media2" / "near.mp4", false},
        {root, true},  // the root itself
    };
    for (const auto& c : cases) {
        UniqueFd fd = open_read(c.opened);
        ASSERT_TRUE(fd) << c.opened;
        EXPECT_EQ(descriptor_lies_under(fd.get(), root.native()), c.inside) << c.opened;
        EXPECT_EQ(descriptor_lies_under(fd.get(), root.native() + "/"), c.inside) << c.opened;
    }

    // Confined to one file: that file passes, a link put in its place does not, even one that
    // points to another file inside the root (a locked folder's, say).
    fs::path checked = root / "a" / "clip.mp4";
    UniqueFd same = open_read(checked);
    EXPECT_TRUE(descriptor_lies_under(same.get(), checked.native()));
    fs::path swapped = root / "a" / "swapped-in.mp4";
    touch(root / "locked" / "x.mp4");
    fs::create_symlink(root / "locked" / "x.mp4", swapped);
    UniqueFd other = open_read(swapped);
    EXPECT_FALSE(descriptor_lies_under(other.get(), swapped.native()));
    EXPECT_TRUE(descriptor_lies_under(other.get(), root.native()));

    // Opened inside, then renamed out before the check: the descriptor follows the file.
    UniqueFd moved = open_read(root / "a" / "clip.mp4");
    fs::rename(root / "a" / "clip.mp4", temp.path() / "moved.mp4");
    EXPECT_FALSE(descriptor_lies_under(moved.get(), root.native()));

    // A root that is not an absolute path confines nothing in; "/" holds everything.
    UniqueFd any = open_read(temp.path() / "secret.mp4");
    EXPECT_FALSE(descriptor_lies_under(any.get(), ""));
    EXPECT_FALSE(descriptor_lies_under(any.get(), "media"));
    EXPECT_TRUE(descriptor_lies_under(any.get(), "/"));
    EXPECT_FALSE(descriptor_lies_under(-1, "/"));
}
