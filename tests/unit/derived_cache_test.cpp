// The cache of derived data: entries found by file identity and variant, a changed file missing
// its old entries, and the bound kept by removing the entries used least recently.
#include "media/derived_cache.hpp"
#include "media/picture_memory.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace tarvelin::media {
namespace {

namespace fs = std::filesystem;

FileIdentity file(std::uint64_t inode) {
    return FileIdentity{1, inode, 100, 1'700'000'000'000'000'000};
}

// Moves every entry's last use an hour further back, as if written or read then.
void age_entries(const fs::path& directory) {
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            fs::last_write_time(entry.path(),
                                fs::last_write_time(entry.path()) - std::chrono::hours(1));
        }
    }
}

TEST(DerivedCache, FindsEntriesByIdentityAndVariant) {
    testing::TempDir dir;
    DerivedCache cache(dir.path(), 1 << 20);
    cache.put(file(1), "thumb-320", "small picture");
    EXPECT_EQ(cache.get(file(1), "thumb-320"), "small picture");
    EXPECT_EQ(cache.get(file(1), "thumb-640"), std::nullopt);
    FileIdentity changed = file(1);
    changed.mtime_ns += 1;
    EXPECT_EQ(cache.get(changed, "thumb-320"), std::nullopt);
    // No entry is named after anything but the hash.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find("picture"), std::string::npos);
    }
}

TEST(DerivedCache, TheBoundRemovesTheEntriesUsedLeastRecently) {
    testing::TempDir dir;
    DerivedCache cache(dir.path(), 10'000);
    const std::string kilobyte(1000, 'x');
    // Written an hour apart, the first longest ago.
    for (std::uint64_t i = 1; i <= 8; ++i) {
        cache.put(file(i), "v", kilobyte);
        age_entries(dir.path());
    }
    // A hit marks the entry used.
    EXPECT_TRUE(cache.get(file(1), "v").has_value());
    // Past the bound: the total goes below nine tenths of it, the oldest uses first.
    for (std::uint64_t i = 9; i <= 11; ++i) cache.put(file(i), "v", kilobyte);
    EXPECT_TRUE(cache.get(file(1), "v").has_value()) << "used lately";
    EXPECT_FALSE(cache.get(file(2), "v").has_value());
    EXPECT_FALSE(cache.get(file(3), "v").has_value());
    EXPECT_TRUE(cache.get(file(11), "v").has_value());
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        if (entry.is_regular_file()) total += entry.file_size();
    }
    EXPECT_LE(total, 9'000u);
}

TEST(PictureMemory, FindsByIdentityAndVariantAndDropsTheLeastRecentlyUsedPastItsBound) {
    PictureMemory memory(16'000);
    auto file = [](std::uint64_t inode) { return FileIdentity{1, inode, 100, 5}; };
    const std::string kilobyte(1'000, 'x');
    for (std::uint64_t inode = 1; inode <= 5; ++inode) {
        memory.keep(file(inode), "thumb-160",
                    {"image/jpeg", kilobyte + std::to_string(inode), "\"tag\""});
    }
    ASSERT_TRUE(memory.find(file(1), "thumb-160"));
    EXPECT_EQ(memory.find(file(1), "thumb-160")->bytes, kilobyte + "1");
    EXPECT_EQ(memory.find(file(1), "thumb-160")->etag, "\"tag\"");
    EXPECT_FALSE(memory.find(file(1), "thumb-320"));                     // another variant
    EXPECT_FALSE(memory.find(FileIdentity{1, 1, 100, 6}, "thumb-160"));  // the file changed
    // Past the bound the oldest go, but not the one just used.
    for (std::uint64_t inode = 6; inode <= 30; ++inode) {
        memory.keep(file(inode), "thumb-160", {"image/jpeg", kilobyte, ""});
        memory.find(file(1), "thumb-160");
    }
    EXPECT_LE(memory.bytes(), 16'000u);
    EXPECT_TRUE(memory.find(file(1), "thumb-160"));
    EXPECT_FALSE(memory.find(file(2), "thumb-160"));
    EXPECT_TRUE(memory.find(file(30), "thumb-160"));
    // A picture too big for its share is not kept.
    memory.keep(file(99), "thumb-640", {"image/jpeg", std::string(3'000, 'y'), ""});
    EXPECT_FALSE(memory.find(file(99), "thumb-640"));
}

}  // namespace
}  // namespace tarvelin::media
