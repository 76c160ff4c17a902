/*
 * Checks the folder that keeps unfinished uploads, where an upload has a JSON record and a part
 * file with its bytes. One test saves and reloads a record; the other puts uploads in various
 * states side by side and sweeps twice, first as a running server would and then as at a start.
 * File times are set back by hand, so nothing has to wait for an upload to expire.
 */
#include "uploads/upload_area.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

namespace tarvelin::uploads {
namespace {

namespace fs = std::filesystem;

// Built by its initializers: GCC 12 at -O2 warns falsely (-Wrestrict) on short literals
// assigned to the members one by one.
UploadRecord record_of(std::uint64_t length) {
    // The empty `result` marks the upload as unfinished; a test that needs a finished one fills it
    // in.
    return UploadRecord{.target_dir = "a",
                        .relative = "a",
                        .filename = "x.mp4",
                        .name = "x.mp4",
                        .length = length,
                        .created = 1714558830.5,
                        .protected_dir = {},
                        .password_hash = {},
                        .client = "192.0.2.1",
                        .result = {}};
}

// Sets both the access and the modification time to `seconds` before now.
void age(const fs::path& path, std::time_t seconds) {
    const timespec then[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), then, 0), 0) << path;
}

TEST(UploadArea, RecordsRoundTripAndTheFolderIsPrivate) {
    testing::TempDir dir;
    UploadArea area(dir.path());
    UploadRecord record = record_of(10);
    record.protected_dir = "movies";
    record.password_hash = std::string(64, 'a');
    area.create("0123456789abcdef0123456789abcdef", record);
    const auto loaded = area.load("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(loaded);
    // Comparing the JSON forms covers the fields that are written to disk in one step.
    EXPECT_EQ(record_to_json(*loaded), record_to_json(record));
    // Creating an upload also makes its part file, empty at first, so its size is 0 and not
    // unknown.
    EXPECT_EQ(area.part_size("0123456789abcdef0123456789abcdef"), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(area.dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(record_from_json("{}"));
    EXPECT_FALSE(record_from_json("not json"));
}

TEST(UploadArea, SweepRemovesExpiredUploadsAndCrashLeftovers) {
    testing::TempDir dir;
    UploadArea area(dir.path());
    const std::string fresh(32, '1'), old(32, '2'), busy_old(32, '3'), orphan_part(32, '4'),
        lost_bytes(32, '5'), finished(32, '6');
    for (const auto& id : {fresh, old, busy_old, lost_bytes, finished}) {
        area.create(id, record_of(5));
    }
    // Only the part file is set back while its record stays new, so expiry has to go by the part
    // file.
    age(area.part_path(old), 7200);
    age(area.part_path(busy_old), 7200);
    std::ofstream(area.dir() / (orphan_part + ".part")) << "xx";  // a creation cut short
    std::ofstream(area.dir() / (fresh + ".json.tmp")) << "{";     // a record write cut short
    area.remove_part(lost_bytes);                                 // unfinished, bytes gone
    UploadRecord done = record_of(5);
    done.result = boost::json::object{{"success", true}};
    area.save(finished, done);
    // Now `finished` and `lost_bytes` both lack a part file and differ in the result alone, which
    // decides which of them the second sweep keeps.
    area.remove_part(finished);

    const auto now = static_cast<std::int64_t>(::time(nullptr));
    // While running, only what expired goes, and never an upload being written.
    EXPECT_EQ(area.sweep(std::chrono::seconds(3600), now, false, {busy_old}).size(), 1u);
    EXPECT_FALSE(area.last_activity(old));
    EXPECT_TRUE(area.last_activity(busy_old));
    EXPECT_TRUE(fs::exists(area.dir() / (fresh + ".json.tmp")));

    // The start sweep has no uploads in progress to spare. It takes `busy_old`, `orphan_part` and
    // `lost_bytes`, which makes 3; the leftover .json.tmp is removed too but not counted, as its
    // upload `fresh` lives on.
    EXPECT_EQ(area.sweep(std::chrono::seconds(3600), now, true, {}).size(), 3u);
    EXPECT_TRUE(area.load(fresh));
    EXPECT_TRUE(area.load(finished));
    EXPECT_FALSE(area.last_activity(busy_old));
    EXPECT_FALSE(area.last_activity(orphan_part));
    EXPECT_FALSE(area.last_activity(lost_bytes));
    EXPECT_FALSE(fs::exists(area.dir() / (fresh + ".json.tmp")));
}

}  // namespace
}  // namespace tarvelin::uploads
