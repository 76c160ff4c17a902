// The cache of derived data: entries found by file identity and variant, a changed file missing
// its old entries, and the bound kept by removing the entries used least recently.
#include "media/derived_cache.hpp"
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

}  // namespace
}  // namespace tarvelin::media
