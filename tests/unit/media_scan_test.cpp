/*
 * Runs scan_media on real temporary directories and checks which files it keeps, the size, time
 * and format it records, the order of the items and the paths they form. The later tests cover
 * names that are not UTF-8, which are logged and left out, and directories or files that can't be
 * read, which raise a filesystem_error. The small helpers create files and turn a scan's packed
 * names back into strings for comparison.
 */
#include "library/media_scan.hpp"

#include "library/formats.hpp"
#include "library/name_order.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tarvelin::library {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

// The temporary stream is closed at the end of the statement, so the content is in the file before
// a scan looks at it.
void write_file(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> names_of(const MediaScan& scan) {
    std::vector<std::string> names;
    for (const auto& item : scan.items) names.emplace_back(scan.name_of(item));
    return names;
}

// The reference points into scan.items, so the scan must outlive it. A missing name throws, which
// fails the test instead of dereferencing end().
const MediaItem& item_named(const MediaScan& scan, std::string_view name) {
    auto found = std::find_if(scan.items.begin(), scan.items.end(),
                              [&](const MediaItem& item) { return scan.name_of(item) == name; });
    if (found == scan.items.end()) throw std::runtime_error("no item " + std::string(name));
    return *found;
}

TEST(MediaScan, KeepsSupportedFilesAndWhatLinksPointTo) {
    TempDir temp;
    const fs::path dir = temp.path();
    write_file(dir / "b.mp4", "12345");
    write_file(dir / "Clip.MP4", "1");
    write_file(dir / "song.flac", "1");
    write_file(dir / "notes.txt", "1");
    write_file(dir / "noext", "1");
    write_file(dir / ".mp4", "1");  // a dot file, not an extension
    fs::create_directories(dir / "folder.mp4");
    fs::create_symlink("b.mp4", dir / "link.jpg");
    // This link has no target and the next one points to itself. Neither can be resolved, yet the
    // scan is expected to leave them out without throwing, unlike the permission failure tested in
    // FailuresNameThePath.
    fs::create_symlink("missing.mp4", dir / "gone.mp4");
    fs::create_symlink("loop.mp4", dir / "loop.mp4");
    fs::create_symlink("folder.mp4", dir / "dirlink.mp4");
    // 123456000 nanoseconds is the .123456 expected below. The time is set on b.mp4 and read
    // through link.jpg, which shows that the modification time, like the size, comes from the
    // link's target.
    const struct timespec times[2] = {{1714558830, 123456000}, {1714558830, 123456000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "b.mp4").c_str(), times, 0), 0);

    MediaScan scan = scan_media(dir);
    // Letter case doesn't decide the order here: by plain bytes "Clip.MP4" would come before
    // "b.mp4", since 'C' is 0x43 and 'b' is 0x62.
    EXPECT_EQ(names_of(scan),
              (std::vector<std::string>{"b.mp4", "Clip.MP4", "link.jpg", "song.flac"}));
    EXPECT_EQ(scan.prefix, (dir / "").string());

    const MediaItem& link = item_named(scan, "link.jpg");
    EXPECT_EQ(link.size, 5);  // the target's
    // The format follows the link's own name, .jpg, although the target is an .mp4 file.
    EXPECT_EQ(SUPPORTED_FORMATS[link.format].extension, ".jpg");
    EXPECT_DOUBLE_EQ(link.modified, 1714558830.123456);
    EXPECT_EQ(SUPPORTED_FORMATS[item_named(scan, "Clip.MP4").format].extension, ".mp4");
    EXPECT_EQ(media_kind(SUPPORTED_FORMATS[item_named(scan, "song.flac").format].extension),
              "audio");
}

TEST(MediaScan, PathsAreThePrefixAndTheName) {
    TempDir temp;
    write_file(temp.path() / "a.mp4", "");
    // However the directory is spelled, prefix + name is what `directory / name` gives.
    for (const fs::path& dir : {temp.path(), temp.path() / "", temp.path() / "."}) {
        SCOPED_TRACE(dir.string());
        MediaScan scan = scan_media(dir);
        ASSERT_EQ(scan.items.size(), 1u);
        EXPECT_EQ(scan.prefix + std::string(scan.name_of(scan.items[0])), (dir / "a.mp4").string());
    }
}

TEST(MediaScan, OrderIsTheMediaNameOrder) {
    // Names sharing long prefixes and mixing one-, two-, three- and four-byte characters, so
    // that the length key, the eight-byte steps and the byte-by-byte tail all decide some pairs.
    TempDir temp;
    const std::vector<std::string> pieces = {
        "a", "b", "Z", "_", "0", "9", "\xC3\xA9", "\xE4\xB8\x80", "\xF0\x9F\x8E\xAC", "episode_0"};
    // The seed is fixed and the standard defines mt19937's output, so the same names are generated
    // on each run and a failure can be repeated.
    std::mt19937 random(12345);
    std::vector<std::string> names;
    while (names.size() < 300) {
        std::string name;
        for (std::size_t n = 1 + random() % 5; n > 0; --n) name += pieces[random() % pieces.size()];
        name += ".mp4";
        // A repeated name would be two entries in the vector but a single file on disk, and the
        // lists could not match.
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(name);
        write_file(temp.path() / name, "");
    }
    std::sort(names.begin(), names.end(), media_name_less);
    EXPECT_EQ(names_of(scan_media(temp.path())), names);
}

TEST(MediaScan, PathsThatAreNotUtf8AreSkippedWithAWarning) {
    TempDir temp;
    write_file(temp.path() / "good.mp4", "");
    write_file(temp.path() / "bad\xFF.mp4", "");
    fs::create_directories(temp.path() / "odd\xFE");
    write_file(temp.path() / "odd\xFE" / "fine.mp4", "");

    LogCapture log;
    EXPECT_EQ(names_of(scan_media(temp.path())), std::vector<std::string>{"good.mp4"});
    // Every file below a directory whose own name is not UTF-8 has such a path.
    EXPECT_TRUE(scan_media(temp.path() / "odd\xFE").items.empty());
    const std::string warning = "warning: Skipping media file whose name is not valid UTF-8: ";
    // The lines must match exactly, in scan order, with one warning for each skipped file. The
    // doubled backslashes mean that the log shows the bad byte as the four characters \xFF, not as
    // the raw byte.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{warning + (temp.path() / "bad\\xFF.mp4").string(),
                                        warning + (temp.path() / "odd\\xFE/fine.mp4").string()}));
}

TEST(MediaScan, FailuresNameThePath) {
    TempDir temp;
    try {
        scan_media(temp.path() / "missing");
        ADD_FAILURE() << "no exception";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.path1(), temp.path() / "missing");
        EXPECT_NE(std::string(error.what()).find("cannot open directory"), std::string::npos);
    }

    // Permission bits don't stop root from examining the file, so the second half could not fail
    // as intended. The skip stands after the missing-directory check so that this check runs for
    // root too.
    if (::geteuid() == 0) GTEST_SKIP() << "root examines every file";
    // Readable but not searchable: the names can be read, the files can't be examined.
    const fs::path shut = temp.path() / "shut";
    fs::create_directories(shut);
    write_file(shut / "a.mp4", "");
    fs::permissions(shut, fs::perms::owner_read);
    try {
        scan_media(shut);
        ADD_FAILURE() << "no exception";
    } catch (const fs::filesystem_error& error) {
        // The error must name the file that could not be examined, not the directory being
        // scanned.
        EXPECT_EQ(error.path1(), shut / "a.mp4");
        EXPECT_EQ(error.code(), std::errc::permission_denied);
    }
    // Without search and write permission on the directory, an ordinary user could not delete
    // a.mp4 when the temporary tree is cleared away.
    fs::permissions(shut, fs::perms::owner_all);
}

}  // namespace
}  // namespace tarvelin::library
