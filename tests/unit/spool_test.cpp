/*
 * Runs the spool functions against a real file system: opening a spool, writing to it, discarding
 * it and sweeping up old ones. The fixture gives a test its own root with a media folder and a tmp
 * folder and points TMPDIR at the latter, so where a spool landed can be told by looking at the
 * two folders. From there the tests go from the unnamed spool to the named fallback, to failure
 * when neither place works, and then to cleaning up. The last test needs no fixture, since it
 * checks which error code a failed write carries.
 */
#include "http/spool.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

namespace tarvelin::http {
namespace {

namespace fs = std::filesystem;

// Reads with pread from its own offset, so it starts at byte 0 even though writing left the file
// position at the end, and it does not move that position. A read error ends the loop just as the
// end of the file does and shows up as content that is too short.
std::string read_back(int fd) {
    std::string out;
    char buf[65536];
    off_t offset = 0;
    while (true) {
        ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        offset += n;
    }
    return out;
}

bool has_cloexec(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// Counts direct children, hidden ones included, and throws if the directory does not exist.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

class Spool : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string name = (fs::temp_directory_path() / "spool-test-XXXXXX").string();
        // mkdtemp replaces the X's inside the buffer itself, so root_ may be taken from `name`
        // only after this call.
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        root_ = name;
        fs::create_directory(root_ / "media");
        fs::create_directory(root_ / "tmp");
        // The value is copied into a string because the setenv that follows may invalidate the
        // pointer getenv returned.
        if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
        ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    }
    void TearDown() override {
        // An empty optional means TMPDIR was not set at all, which is restored by unsetting it and
        // not by setting it to an empty value.
        if (old_tmpdir_) {
            ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        fs::remove_all(root_);
    }

    fs::path root_;
    std::optional<std::string> old_tmpdir_;
};

// The unnamed spool lives in the media directory's file system and can be linked into place.
TEST_F(Spool, UnnamedFileInPreferredDirectory) {
    // An unnamed file needs O_TMPFILE support in this very directory; without it the expectations
    // below could not hold, so the test is skipped.
    int probe = ::open((root_ / "media").c_str(), O_TMPFILE | O_RDWR, 0644);
    if (probe < 0) GTEST_SKIP() << "O_TMPFILE unsupported on this file system";
    ::close(probe);

    UploadedFile file = open_spool(root_ / "media");
    ASSERT_TRUE(file.fd);
    EXPECT_TRUE(file.spool_path.empty());
    EXPECT_TRUE(has_cloexec(file.fd.get()));
    // A file made with O_TMPFILE has no directory entry, so both folders count as empty while the
    // descriptor is open.
    EXPECT_EQ(entries(root_ / "media"), 0u);
    EXPECT_EQ(entries(root_ / "tmp"), 0u);

    // The 7 extra bytes make the last chunk a short one, and the values repeat every 251 bytes,
    // which does not divide the 65536-byte buffer, so a repeated or misplaced chunk would show.
    std::string data(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
    write_all(file.fd.get(), data);
    EXPECT_EQ(read_back(file.fd.get()), data);

    // Naming the open file goes through its /proc link. AT_SYMLINK_FOLLOW is needed, or linkat
    // would try to link the /proc entry itself.
    std::string proc = "/proc/self/fd/" + std::to_string(file.fd.get());
    ASSERT_EQ(::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, (root_ / "media" / "stored.mp4").c_str(),
                       AT_SYMLINK_FOLLOW),
              0)
        << std::strerror(errno);
    // Closing the descriptor no longer frees the data, because the new name keeps the file alive.
    discard_spool(file);
    EXPECT_FALSE(file.fd);
    EXPECT_EQ(fs::file_size(root_ / "media" / "stored.mp4"), data.size());
}

TEST_F(Spool, NamedFallbackInTmpdirWhenPreferredDirectoryIsUnusable) {
    fs::path not_a_dir = root_ / "file";
    std::ofstream(not_a_dir) << "x";
    for (const fs::path& preferred : {root_ / "missing", not_a_dir}) {
        SCOPED_TRACE(preferred.string());
        UploadedFile file = open_spool(preferred);
        ASSERT_TRUE(file.fd);
        ASSERT_FALSE(file.spool_path.empty());
        EXPECT_EQ(fs::path(file.spool_path).parent_path(), root_ / "tmp");
        EXPECT_TRUE(fs::is_regular_file(file.spool_path));
        EXPECT_TRUE(has_cloexec(file.fd.get()));
        // The fallback must not create the missing preferred directory on its way.
        EXPECT_FALSE(fs::exists(root_ / "missing"));

        // The explicit length 7 keeps the NUL in the data; without it the text would end after
        // "abc".
        write_all(file.fd.get(), std::string_view("abc\0def", 7));
        EXPECT_EQ(read_back(file.fd.get()), std::string("abc\0def", 7));

        // Copied first because discard_spool clears the path in `file`.
        std::string path = file.spool_path;
        discard_spool(file);
        EXPECT_FALSE(file.fd);
        EXPECT_TRUE(file.spool_path.empty());
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST_F(Spool, FailsWhenNoDirectoryCanHoldIt) {
    ::setenv("TMPDIR", (root_ / "no-such-tmp").c_str(), 1);
    EXPECT_THROW(open_spool(root_ / "missing"), std::system_error);
}

TEST_F(Spool, DiscardToleratesAnAlreadyRemovedFile) {
    UploadedFile file = open_spool(root_ / "missing");
    ASSERT_FALSE(file.spool_path.empty());
    fs::remove(file.spool_path);
    EXPECT_NO_THROW(discard_spool(file));
    EXPECT_FALSE(file.fd);
}

// What a crash left in the hidden spool folder goes at the next start; nothing else there does.
TEST_F(Spool, SweepRemovesLeftoverSpoolFilesOnly) {
    EXPECT_EQ(sweep_spool(root_ / "media"), 0u);  // no folder yet
    const fs::path folder = root_ / "media" / SPOOL_FOLDER;
    fs::create_directory(folder);
    std::ofstream(folder / "upload-a1b2c3") << "half an upload";
    std::ofstream(folder / "upload-zzzzzz") << "";
    std::ofstream(folder / "notes") << "not ours";
    // Both upload files go, the empty one too, while `notes` lacks the prefix and stays.
    EXPECT_EQ(sweep_spool(root_ / "media"), 2u);
    EXPECT_EQ(entries(folder), 1u);
    EXPECT_TRUE(fs::exists(folder / "notes"));

    // A link in the folder's place is not followed.
    fs::remove_all(folder);
    fs::create_directory(root_ / "elsewhere");
    std::ofstream(root_ / "elsewhere" / "upload-keepme") << "x";
    fs::create_directory_symlink(root_ / "elsewhere", folder);
    // If the link were followed, `upload-keepme` would match the prefix and be deleted.
    EXPECT_EQ(sweep_spool(root_ / "media"), 0u);
    EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "upload-keepme"));
}

TEST(WriteAll, ReportsTheFailureCause) {
    // Writes to this device fail with ENOSPC, which gives a full disk without filling one.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "/dev/full unavailable";
    try {
        write_all(full, "data");
        ADD_FAILURE() << "write to /dev/full succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOSPC);
    }
    ::close(full);
    try {
        write_all(-1, "data");
        ADD_FAILURE() << "write to fd -1 succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EBADF);
    }
}

}  // namespace
}  // namespace tarvelin::http
