#include "library/media_access.hpp"

#include "access/gate.hpp"
#include "http/http_error.hpp"
#include "library/paths.hpp"
#include "log_capture.hpp"
#include "protection/rules.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tarvelin::library {
namespace {

using tarvelin::testing::LogCapture;
using tarvelin::testing::TempDir;

void write_file(const fs::path& path, const std::string& text = "frames") {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

DirIdentity identity_of_path(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return identity_of(st);
}

// T/media is the root; T/media2 and T/outside lie outside it.
class HeldResolution : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root / "a");
        fs::create_directories(root / "b" / "c");
        fs::create_directories(root / "a+b");
        fs::create_directories(t.path() / "media2");
        fs::create_directories(t.path() / "outside" / "sub");
        fs::create_symlink(t.path() / "outside", root / "out");
        fs::create_symlink("../media2", root / "up");
        fs::create_symlink("a", root / "inlink");
        fs::create_symlink(root / "b" / "c", root / "a" / "in");
        fs::create_symlink(t.path() / "outside" / "sub", root / "toout");
        fs::create_symlink("loop2", root / "loop1");
        fs::create_symlink("loop1", root / "loop2");
        fs::create_symlink("nowhere.mp4", root / "dangling.mp4");
        write_file(root / "b" / "c" / "clip.mp4");
        write_file(root / "file.txt");
    }

    TempDir t;
    fs::path root = t.path() / "media";
    MediaRoot media{root};
};

// The held resolution is safe_join done on descriptors: for every text, the same place, the
// same refusal with the same log line (written by neither); and what it holds is what the text
// names.
TEST_F(HeldResolution, AgreesWithTheTextRulesEverywhere) {
    const std::string parts[] = {"",
                                 "a/../b",
                                 "./a/./",
                                 "a//c",
                                 root.native() + "/x",
                                 root.native() + "/b/c/clip.mp4",
                                 "a+b",
                                 "a%2Bb",
                                 "inlink",
                                 "a/in",
                                 "a/in/../d",
                                 "a/in/clip.mp4",
                                 "a/in/../c/clip.mp4",
                                 "missing/../a",
                                 "missing/deeper/../x",
                                 "file.txt/x",
                                 "file.txt/..",
                                 "file.txt",
                                 "file.txt/../file.txt",
                                 "file.txt/x/..",
                                 "b/c/clip.mp4",
                                 "b/c/clip.mp4/../clip.mp4",
                                 "dangling.mp4",
                                 "%E4%B8",
                                 "%E7%94%B5%E5%BD%B1/x",
                                 "100%/%zz",
                                 "../media/a",
                                 "a/../../media/b/c",
                                 "../x",
                                 "a/../../x",
                                 "%2e%2e/x",
                                 "/etc",
                                 "/",
                                 "../media2",
                                 "up",
                                 "out",
                                 "out/sub",
                                 "toout/../x",
                                 "%00",
                                 "loop1",
                                 "loop2/../a"};
    for (const std::string& part : parts) {
        std::optional<fs::path> expected;
        std::optional<std::pair<unsigned, std::string>> expected_refusal;
        std::string expected_line;
        {
            LogCapture log;
            try {
                expected = safe_join(root, part);
            } catch (const PathRefusal& e) {
                expected_refusal.emplace(e.status, e.what());
                expected_line = e.log_line;
            }
            EXPECT_TRUE(log.lines().empty()) << part;
        }
        LogCapture log;
        try {
            ResolvedPath held = resolve_beneath(media, part);
            ASSERT_TRUE(expected) << part << " accepted, safe_join refuses";
            EXPECT_EQ(held.resolved, *expected) << part;
            ASSERT_TRUE(held.directory) << part;
            // The held directory is the place less its `rest`, which doesn't exist as a
            // directory.
            fs::path directory = *expected;
            for (std::size_t i = 0; i < held.rest.size(); ++i) directory = directory.parent_path();
            struct stat by_descriptor {};
            ASSERT_EQ(::fstat(held.directory.get(), &by_descriptor), 0) << part;
            EXPECT_TRUE(S_ISDIR(by_descriptor.st_mode)) << part;
            EXPECT_EQ(identity_of(by_descriptor), identity_of_path(directory)) << part;
            EXPECT_EQ(held.is_directory(), fs::is_directory(*expected)) << part;
            // A file named last is handed on as the walk found it, and nothing else is.
            const auto kind = fs::symlink_status(*expected).type();
            const bool names_a_file = held.rest.size() == 1 && kind != fs::file_type::not_found &&
                                      kind != fs::file_type::directory &&
                                      kind != fs::file_type::symlink;
            ASSERT_EQ(held.leaf.has_value(), names_a_file) << part;
            if (held.leaf) {
                EXPECT_EQ(identity_of(held.leaf->status), identity_of_path(*expected)) << part;
                struct stat of_descriptor {};
                ASSERT_EQ(::fstat(held.leaf->fd.get(), &of_descriptor), 0) << part;
                EXPECT_EQ(identity_of(of_descriptor), identity_of_path(*expected)) << part;
            }
        } catch (const PathRefusal& e) {
            ASSERT_TRUE(expected_refusal) << part << " refused, safe_join accepts";
            EXPECT_EQ(e.status, expected_refusal->first) << part;
            EXPECT_EQ(e.what(), expected_refusal->second) << part;
            EXPECT_EQ(e.log_line, expected_line) << part;
        }
        EXPECT_TRUE(log.lines().empty()) << part;
    }
}

}  // namespace
}  // namespace tarvelin::library

namespace tarvelin::protection {
namespace {

TEST(ProtectionByIdentity, DecidesByTheDirectoryNotItsSpelling) {
    const DirIdentity movies{1, 10}, kids{1, 11}, photos{1, 20}, other{1, 30}, elsewhere{2, 10};
    const std::vector<KeyPlace> keys = {
        {"movies", movies},     {"movies/kids", kids},      {"photos/", photos},
        {"gone", std::nullopt}, {"gone/sub", std::nullopt},
    };
    struct Case {
        std::vector<DirIdentity> ancestry;  // the place's directory first, up to the root
        const char* relative;
        std::optional<std::string> top;
    };
    const Case cases[] = {
        // Any spelling of the same directory: the shallowest key above it governs.
        {{kids, movies}, "movies/kids", "movies"},
        {{kids, movies}, "MOVIES/Kids", "movies"},
        {{other, kids, movies}, "Movies/KIDS/new", "movies"},
        {{movies}, "movies", "movies"},
        {{photos}, "Photos", "photos/"},
        {{other, photos}, "PHOTOS/2021", "photos/"},
        // A nested key's directory reached without its parent key's (a bind mount of it).
        {{kids}, "bound", "movies/kids"},
        // Text that looks protected but names another directory is not.
        {{other}, "movies", std::nullopt},
        {{other}, "movies/kids", std::nullopt},
        // Same inode number on another device is another directory.
        {{elsewhere}, "x", std::nullopt},
        // Keys whose directory doesn't exist fall back to their text.
        {{}, "gone", "gone"},
        {{other}, "gone/sub/x", "gone"},
        {{other}, "Gone", std::nullopt},
        {{other}, "gone2", std::nullopt},
        // The root (empty relative text, no ancestry) is never protected.
        {{}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeyPlaces(keys).governing(c.ancestry, c.relative), c.top) << c.relative;
    }
    // Among keys of equal depth the first in file order governs.
    const std::vector<KeyPlace> twins = {{"b", movies}, {"a", movies}};
    EXPECT_EQ(KeyPlaces(twins).governing({movies}, "x"), std::optional<std::string>("b"));
}

// On a file system that folds case but gives each spelling its own inode, a key's folder is
// also found by its name on the disk compared case-blind: any spelling of it, or of a folder
// in it, with links replaced by their targets.
TEST(ProtectionByName, AKeyDecidedByNameCoversEverySpellingOfItsFolder) {
    const DirIdentity movies{7, 2}, spelled_otherwise{7, 5}, photos{1, 20};
    std::vector<KeyPlace> keys = {{"MOVIES", movies}, {"photos", photos}};
    keys[0].folded_name = fold_name_case("usb/Movies");
    const KeyPlaces places(keys);
    struct Case {
        std::vector<DirIdentity> ancestry;
        const char* relative;
        std::optional<std::string> top;
    };
    const Case cases[] = {
        {{spelled_otherwise}, "usb/movies", "MOVIES"},
        {{spelled_otherwise}, "USB/mOvIeS/", "MOVIES"},
        {{}, "usb/movies/Sub/deeper", "MOVIES"},
        {{movies}, "anything", "MOVIES"},  // the identity still decides where it can
        {{spelled_otherwise}, "usb/movies2", std::nullopt},
        {{spelled_otherwise}, "usb/movie", std::nullopt},
        {{spelled_otherwise}, "other/usb/movies", std::nullopt},
        {{spelled_otherwise}, "usb", std::nullopt},
        // A key not on such a file system keeps to its identity.
        {{spelled_otherwise}, "PHOTOS", std::nullopt},
        {{}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(places.governing(c.ancestry, c.relative), c.top) << c.relative;
    }
    EXPECT_TRUE(places.covers_by_name("USB/MOVIES/x"));
    EXPECT_FALSE(places.covers_by_name("usb"));
    EXPECT_TRUE(places.may_name("movies"));
    EXPECT_TRUE(places.may_name("USB"));
    EXPECT_FALSE(places.may_name("photos"));
    EXPECT_FALSE(KeyPlaces({{"photos", photos}}).any_by_name());
}

// The comparison follows exFAT's upper-case table: each character by its simple upper case.
TEST(ProtectionByName, NamesCompareAsAnExfatDiskComparesThem) {
    const std::pair<std::string, std::string> same[] = {
        {"Movies", "mOVIES"},
        {"\xd0\xa4\xd0\xb8\xd0\xbb\xd1\x8c\xd0\xbc\xd1\x8b",   // Фильмы
         "\xd1\x84\xd0\x98\xd0\x9b\xd0\xac\xd0\x9c\xd0\xab"},  // фИЛЬМЫ
        {"Fi\xc4\xb1lm", "FiIlm"},                             // dotless i upper-cases to I
        {"caf\xc3\xa9", "CAFE\xcc\x81"},                       // é composed and decomposed
        {"\xff\xfe"
         "ab",
         "\xff\xfe"
         "AB"},  // not UTF-8: its ASCII letters still fold
    };
    for (const auto& [a, b] : same) EXPECT_EQ(fold_name_case(a), fold_name_case(b)) << a;
    const std::pair<std::string, std::string> different[] = {
        {"Movies", "Movie"},
        {"stra\xc3\x9f"
         "e",
         "STRASSE"},                                      // ß has no simple upper case
        {"ABC", "\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\xa3"},  // full-width letters are others
    };
    for (const auto& [a, b] : different) EXPECT_NE(fold_name_case(a), fold_name_case(b)) << a;
}

}  // namespace
}  // namespace tarvelin::protection

namespace tarvelin::library {
namespace {

// A mount made for one test and undone after it. Needs root (and, for vfat, the kernel module
// and mkfs.vfat); a test that can't have it is skipped and says why.
class ScopedMount {
  public:
    ScopedMount(const std::string& command, fs::path target)
        : target_(std::move(target)), ok_(std::system(command.c_str()) == 0) {}
    ~ScopedMount() {
        if (ok_) std::system(("umount -l '" + target_.native() + "' 2>/dev/null").c_str());
    }
    bool ok() const { return ok_; }

  private:
    fs::path target_;
    bool ok_;
};

// The access phase asked as a listing asks for a folder, and as the media route asks for a file.
access::Place resolve_directory(const MediaRoot& media, const protection::PasswordStore& store,
                                std::string_view spelling) {
    static const http::Access listing{
        .target = http::Access::Target::query, .field = "subdir", .need = http::Access::Need::list};
    http::Request request;
    request.query = {{"subdir", std::string(spelling)}};
    access::Gate gate(media, store, listing, request);
    return gate.directory(access::Report::quiet);
}

OpenedMedia open_media_file(const MediaRoot& media, const protection::PasswordStore& store,
                            const http::Request& base, std::string_view path) {
    static const http::Access reads{.target = http::Access::Target::path,
                                    .need = http::Access::Need::read};
    http::Request request;
    request.cookies = base.cookies;
    request.rest = std::string(path);
    access::Gate gate(media, store, reads, request);
    return gate.media_file();
}

class LockedFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root);
        fs::create_directories(app);
    }
    void protect(const std::string& key) { store.save_directory_password(key, "pw"); }

    TempDir t;
    fs::path root = t.path() / "media";
    fs::path app = t.path() / "app";
    protection::PasswordStore store{app, app / "dir_passwords.json"};
    http::Request anonymous;
};

// A bind mount shows a locked folder under a second name; its identity is the same.
TEST_F(LockedFolder, ABindMountOfItIsLockedToo) {
    fs::create_directories(root / "locked" / "sub");
    fs::create_directories(root / "alias");
    write_file(root / "locked" / "a.mp4");
    protect("locked");
    ScopedMount bind("mount --bind '" + (root / "locked").native() + "' '" +
                         (root / "alias").native() + "' 2>/dev/null",
                     root / "alias");
    if (!bind.ok()) GTEST_SKIP() << "bind mounts need root";
    MediaRoot media(root);
    for (const char* spelling : {"alias", "alias/", "./alias/sub", "alias/sub/../sub", "locked"}) {
        const access::Place held = resolve_directory(media, store, spelling);
        EXPECT_EQ(held.key, std::optional<std::string>("locked")) << spelling;
        EXPECT_FALSE(protection::check_access(*held.passwords, held.key, anonymous)) << spelling;
    }
    // Below it, where nothing exists yet, the deepest existing directory decides.
    EXPECT_TRUE(resolve_directory(media, store, "alias/new/deeper").is_protected());
    LogCapture log;
    try {
        open_media_file(media, store, anonymous, "alias/a.mp4");
        ADD_FAILURE() << "served";
    } catch (const http::HttpError& e) {
        EXPECT_EQ(e.status(), 403u);
        EXPECT_EQ(e.detail(), "需要密码访问");
    }
    EXPECT_FALSE(resolve_directory(media, store, "elsewhere").is_protected());
}

// On a file system that ignores letter case, every spelling names the locked folder.
TEST_F(LockedFolder, EverySpellingOnACaseInsensitiveDiskIsLocked) {
    const fs::path image = t.path() / "disk.img";
    ScopedMount disk("truncate -s 2M '" + image.native() + "' && mkfs.vfat '" + image.native() +
                         "' >/dev/null 2>&1 && mount -o loop '" + image.native() + "' '" +
                         root.native() + "' 2>/dev/null",
                     root);
    if (!disk.ok()) {
        GTEST_SKIP() << "no case-insensitive file system here: mounting a vfat image needs root, "
                        "mkfs.vfat and the vfat module (the identity rule's table covers the rest)";
    }
    fs::create_directories(root / "locked" / "sub");
    write_file(root / "locked" / "a.mp4");
    protect("locked");
    MediaRoot media(root);
    for (const char* spelling : {"LOCKED", "Locked", "lOcKeD/sub", "LOCKED/SUB/new"}) {
        const access::Place held = resolve_directory(media, store, spelling);
        EXPECT_EQ(held.key, std::optional<std::string>("locked")) << spelling;
    }
    LogCapture log;
    EXPECT_THROW(open_media_file(media, store, anonymous, "Locked/a.mp4"), http::HttpError);
    EXPECT_THROW(open_media_file(media, store, anonymous, "LOCKED/A.MP4"), http::HttpError);
}

}  // namespace
}  // namespace tarvelin::library
