/*
 * Checks range_is_cached on a freshly written 256 KiB file, first while its pages are in memory
 * and then after the kernel was asked to drop them.
 */
#include "http/page_cache.hpp"

#include "common/unique_fd.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>

namespace tarvelin::http {
namespace {

TEST(PageCache, TellsCachedBytesFromOnesThatNeedTheDisk) {
    tarvelin::testing::TempDir dir;
    const std::string path = (dir.path() / "movie.mp4").string();
    const std::string bytes(256 * 1024, 'v');
    {
        UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(out);
        ASSERT_EQ(::write(out.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        // Dirty pages can't be dropped, so the data must reach the disk before the posix_fadvise
        // call below.
        ASSERT_EQ(::fsync(out.get()), 0);
    }
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);

    // Just written: every page is in memory, whatever the alignment of the range.
    EXPECT_TRUE(range_is_cached(file.get(), 0, bytes.size()));
    EXPECT_TRUE(range_is_cached(file.get(), 5000, 70000));
    // An empty range needs no page and counts as cached.
    EXPECT_TRUE(range_is_cached(file.get(), 0, 0));
    // Bytes past the end are never in the cache.
    EXPECT_FALSE(range_is_cached(file.get(), 200 * 1024, 100 * 1024));

    struct statfs fs {};
    ASSERT_EQ(::fstatfs(file.get(), &fs), 0);
    // tmpfs has no disk copy to read back, so the misses below can't be brought about there.
    if (fs.f_type == TMPFS_MAGIC) GTEST_SKIP() << "tmpfs keeps its pages in memory";
    // A length of 0 means up to the end of the file.
    ASSERT_EQ(::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
    EXPECT_FALSE(range_is_cached(file.get(), 0, bytes.size()));
    EXPECT_FALSE(range_is_cached(file.get(), 100 * 1024, 4096));
}

}  // namespace
}  // namespace tarvelin::http
