/*
 * Checks how a finished spool becomes a file in the target directory under a free name. Test data
 * goes into a spool through make_spool, its view is handed to store_upload, and the result is read
 * back from the target. The StoreUpload tests run twice, with an unnamed spool that can be linked
 * into place and with a nameless leftover of a named one that has to be copied, and expect the
 * same files either way. Separate tests cover the numbering of names and a spool on another file
 * system.
 */
#include "uploads/store_upload.hpp"

#include "common/unique_fd.hpp"

#include "../support/small_tmpfs.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvelin::uploads {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Content that shows where a piece went missing or was doubled.
std::string pattern(std::size_t size, char seed) {
    std::string data(size, '\0');
    // The term i * 7 repeats every 256 bytes, and i / 4093 shifts it by one every 4093 bytes, so
    // neighbouring blocks differ. Byte 0 is the seed, while byte 4096 is seed + 28672 + 1, which
    // is seed + 1 in a char.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i * 7 + i / 4093);
    return data;
}

// Goes on after a partial write from the first byte not yet written. The assertion needs a void
// function and ends only this helper, not the calling test.
void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

// A spool as the HTTP layer leaves it: written in full, its file position at the end.
struct TestSpool {
    UniqueFd fd;
    bool unnamed = false;
    std::uint64_t size = 0;
    // The view carries the bare descriptor number while the TestSpool keeps ownership, so the
    // TestSpool must outlive any use of the view.
    Spool view() const { return Spool{fd.get(), unnamed, size}; }
};

// An unnamed spool in `dir`, or a named one (removed at once: only its descriptor matters)
// when `unnamed` is false. Null when the file system there has no O_TMPFILE.
std::optional<TestSpool> make_spool(const fs::path& dir, const std::string& data, bool unnamed) {
    TestSpool spool;
    spool.unnamed = unnamed;
    spool.size = data.size();
    if (unnamed) {
        // O_EXCL is left out on purpose of later linking: with it, an O_TMPFILE file could never
        // be given a name.
        spool.fd.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!spool.fd) return std::nullopt;
    } else {
        std::string name = (dir / "spool-XXXXXX").string();
        // mkostemp writes the chosen name over the X's in `name`, which is how the unlink below
        // finds the file.
        spool.fd.reset(::mkostemp(name.data(), O_CLOEXEC));
        if (!spool.fd) return std::nullopt;
        ::unlink(name.c_str());
    }
    write_all(spool.fd.get(), data);
    return spool;
}

// Returns a sorted set, so comparisons do not depend on the order in which the directory lists its
// entries.
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

// The bool parameter is true for an unnamed spool and false for a named one. Spools and target lie
// under one root, so outside the full-disk test they share a file system and linking is possible.
class StoreUpload : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The name of a parameterized test holds a slash, as in "LargeUploadArrivesWhole/Named",
        // which would otherwise turn into a nested directory.
        std::replace(test.begin(), test.end(), '/', '-');
        root_ =
            fs::temp_directory_path() / ("store-upload-" + std::to_string(::getpid()) + "-" + test);
        // Clears what an earlier run with the same process id may have left behind.
        fs::remove_all(root_);
        target_ = root_ / "target";
        fs::create_directories(target_);
        fs::create_directories(root_ / "spools");
        open_target();
    }
    // Kept apart from SetUp because the full-disk test moves target_ and needs a descriptor for
    // the new place.
    void open_target() {
        dirfd_.reset(::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dirfd_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // The target's path relative to the media root, as messages name it.
    std::string shown() const { return target_.filename().native(); }

    // A function that returns a value cannot use ASSERT, so a failure is recorded here and the
    // caller gets a spool without a descriptor.
    TestSpool spool(const std::string& data) {
        auto made = make_spool(root_ / "spools", data, GetParam());
        if (!made) ADD_FAILURE() << "cannot create a spool";
        return made ? std::move(*made) : TestSpool{};
    }

    fs::path root_, target_;
    UniqueFd dirfd_;
};

TEST(NumberedName, StemThenNumberThenLowerCasedExtension) {
    struct Case {
        std::string name;
        unsigned n;
        std::string expected;
    };
    // Number 0 leaves the name as it is, upper case included. From 1 on, the number goes before
    // the last dot and the extension is lower-cased, so "archive.tar.Mp4" with 2 splits into
    // "archive.tar" and "Mp4". The leading dot of "._clip.JPG" belongs to the stem.
    const Case cases[] = {
        {"Clip.MP4", 0, "Clip.MP4"},       {"Clip.MP4", 1, "Clip_1.mp4"},
        {"Clip.MP4", 12, "Clip_12.mp4"},   {"archive.tar.Mp4", 2, "archive.tar_2.mp4"},
        {"._clip.JPG", 1, "._clip_1.jpg"}, {"电影.MKV", 3, "电影_3.mkv"},
    };
    for (const auto& c : cases) EXPECT_EQ(numbered_name(c.name, c.n), c.expected) << c.name;
}

TEST_P(StoreUpload, NumbersTakenNamesAndKeepsEveryFile) {
    const std::vector<std::string> contents = {"first", "second", ""};
    std::vector<std::string> names;
    for (const auto& content : contents) {
        auto s = spool(content);
        const auto stored = store_upload(shown(), dirfd_.get(), "Clip.MP4", s.view());
        // Only the unnamed spool can be linked into place; the other one has lost its name and is
        // copied.
        EXPECT_EQ(stored.linked, GetParam());
        // `written` is the full content size after a link too, not 0, and an empty upload is
        // stored like any other.
        EXPECT_EQ(stored.written, content.size());
        EXPECT_EQ(stored.size_on_disk, content.size());
        names.push_back(stored.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Clip.MP4", "Clip_1.mp4", "Clip_2.mp4"}));
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(read_all(target_ / names[i]), contents[i]) << names[i];
    }
    struct stat st {};
    ASSERT_EQ(::stat((target_ / "Clip.MP4").c_str(), &st), 0);
    // The spool was created with mode 0600, so this shows that the stored file gets its own mode
    // whether it was linked or copied.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_P(StoreUpload, AnyEntryTakesTheNameAndIsNeverWrittenThrough) {
    // A dangling link, a link to a file outside, and a directory each hold their name.
    fs::create_symlink(root_ / "nowhere.mp4", target_ / "a.mp4");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside" / "victim.mp4") << "keep me";
    fs::create_symlink(root_ / "outside" / "victim.mp4", target_ / "a_1.mp4");
    fs::create_directory(target_ / "a_2.mp4");

    auto s = spool("payload");
    const auto stored = store_upload(shown(), dirfd_.get(), "a.mp4", s.view());
    // The names a.mp4, a_1.mp4 and a_2.mp4 are taken by two links and a directory, which leaves
    // number 3.
    EXPECT_EQ(stored.name, "a_3.mp4");
    EXPECT_EQ(read_all(target_ / "a_3.mp4"), "payload");
    // Creating a file through the dangling link would have made this one.
    EXPECT_FALSE(fs::exists(root_ / "nowhere.mp4"));
    EXPECT_EQ(read_all(root_ / "outside" / "victim.mp4"), "keep me");
    EXPECT_TRUE(fs::is_symlink(target_ / "a.mp4"));
}

TEST_P(StoreUpload, LargeUploadArrivesWhole) {
    // Several pieces and a ragged end; the spool's file position is at its end, as the layer
    // leaves it, so the copy must read from the start by itself.
    const std::string data = pattern(3 * COPY_PIECE + 17, 'a');
    auto s = spool(data);
    const auto stored = store_upload(shown(), dirfd_.get(), "big.mkv", s.view());
    EXPECT_EQ(stored.size_on_disk, data.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both contents.
    EXPECT_TRUE(read_all(target_ / "big.mkv") == data);
}

TEST_P(StoreUpload, RacingUploadsOfOneNameAllLandUnderDistinctNames) {
    constexpr int THREADS = 20;
    std::vector<TestSpool> spools;
    for (int i = 0; i < THREADS; ++i) spools.push_back(spool("upload " + std::to_string(i)));
    // Sized before the threads start, with one slot for each thread, so the threads write without
    // a lock and no vector is reallocated under them.
    std::vector<std::string> names(THREADS);
    std::vector<std::string> failures(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            // An exception that left the thread function would end the whole process, so its text
            // is kept and checked after the join.
            try {
                names[i] = store_upload(shown(), dirfd_.get(), "Clip.MP4", spools[i].view()).name;
            } catch (const std::exception& error) {
                failures[i] = error.what();
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::set<std::string> expected = {"Clip.MP4"};
    for (int i = 1; i < THREADS; ++i) expected.insert("Clip_" + std::to_string(i) + ".mp4");
    // Twenty uploads must give Clip.MP4 and Clip_1.mp4 to Clip_19.mp4. The set has 20 members, so
    // it also proves that no two threads got the same name and that no number was skipped.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    // The directory holds exactly these names, so no temporary file stays behind either.
    EXPECT_EQ(entries(target_), expected);
    for (int i = 0; i < THREADS; ++i) {
        EXPECT_EQ(failures[i], "");
        EXPECT_EQ(read_all(target_ / names[i]), "upload " + std::to_string(i)) << names[i];
    }
}

TEST_P(StoreUpload, FullDiskLeavesNothingUnderTheFinalName) {
    struct Case {
        bool fill_first;  // no room even for the first byte: the file made is empty
    };
    for (const Case c : {Case{false}, Case{true}}) {
        SCOPED_TRACE(c.fill_first ? "full before the copy" : "full during the copy");
        target_ = root_ / (c.fill_first ? "full" : "small");
        // Being a file system of its own, the tmpfs rules out linking from the spools folder, so
        // the data is copied for both parameters and runs into the 64k limit.
        tarvelin::testing::SmallTmpfs small(target_, "64k");
        if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
        // Opened again after the mount, because a descriptor from before it would refer to the
        // directory underneath.
        open_target();
        if (c.fill_first) {
            UniqueFd filler(::open((target_ / "filler").c_str(), O_CREAT | O_WRONLY, 0644));
            const std::string block(4096, 'f');
            // Writes whole blocks until one fails, which leaves no space for the upload's first
            // byte.
            while (::write(filler.get(), block.data(), block.size()) > 0) {
            }
        }
        // Taken after the filler was written, since the filler has to be there at the end as well.
        const auto before = entries(target_);
        // The upload must be larger than the 64k file system, or the case without a filler would
        // succeed.
        auto s = spool(pattern(2 * COPY_PIECE, 'z'));
        try {
            store_upload(shown(), dirfd_.get(), "x.mp4", s.view());
            ADD_FAILURE() << "stored on a full disk";
        } catch (const StoreError& error) {
            // The folder as the client names it, never the server's path.
            EXPECT_EQ(std::string(error.what()), "No space left on device: " + shown() + "/x.mp4");
            ASSERT_TRUE(error.removed().has_value());
            EXPECT_EQ(error.removed()->name, "x.mp4");
            // With the filler the copy fails before its first byte and the removed file was empty;
            // without it some data had already arrived.
            EXPECT_EQ(error.removed()->was_empty, c.fill_first);
        }
        EXPECT_EQ(entries(target_), before);
        // An open descriptor keeps a mount busy, so it is closed before `small` goes out of scope.
        dirfd_.reset();
    }
}

// The spool lies on another file system than the target (the target is a mount point, or a
// link to another disk): linking is impossible and the data is copied instead.
TEST(StoreUploadAcrossFileSystems, UnnamedSpoolElsewhereIsCopied) {
    const fs::path shm = "/dev/shm";
    const fs::path target =
        fs::temp_directory_path() / ("store-upload-xdev-" + std::to_string(::getpid()));
    fs::create_directories(target);
    struct stat a {
    }, b{};
    // Equal device numbers mean both paths are on one file system, where the link would succeed
    // and there would be no copy to test. No fixture cleans up here, so each way out removes the
    // target itself.
    if (::stat(shm.c_str(), &a) != 0 || ::stat(target.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        fs::remove_all(target);
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    // The spool is unnamed, the kind that is linked within one file system, so a copy here can
    // only come from crossing to another.
    auto spool = make_spool(shm, pattern(COPY_PIECE + 5, 'q'), true);
    if (!spool) {
        fs::remove_all(target);
        GTEST_SKIP() << "/dev/shm has no O_TMPFILE";
    }
    UniqueFd dirfd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto stored = store_upload("xdev", dirfd.get(), "v.webm", spool->view());
    EXPECT_FALSE(stored.linked);
    EXPECT_EQ(stored.written, COPY_PIECE + 5);
    EXPECT_TRUE(read_all(target / "v.webm") == pattern(COPY_PIECE + 5, 'q'));
    fs::remove_all(target);
}

// The label becomes the part of the test name after the slash, and through it part of the
// fixture's directory name.
INSTANTIATE_TEST_SUITE_P(Spools, StoreUpload, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

}  // namespace
}  // namespace tarvelin::uploads
