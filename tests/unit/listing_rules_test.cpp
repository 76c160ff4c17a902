/*
 * Checks the order of media names, which paths a protected folder's key covers, and how invalid
 * bytes in a name are printed. The coverage table is put to KeyPlaces, key_covers and the password
 * store in turn, and the three must agree on every path, so a change to one rule has to be made in
 * the others too.
 */
#include "library/directory_reader.hpp"
#include "library/name_order.hpp"
#include "protection/rules.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarvelin::library {
namespace {

TEST(MediaNameOrder, ShorterNamesFirstThenCodePoints) {
    // Equal lengths compare by code point: U+00E9 (two bytes) after "z", U+4E00 (three bytes)
    // after that, and a supplementary-plane character after U+FFFD (UTF-16 order would not).
    std::vector<std::string> names = {
        "ep10.mp4",
        "aa.jpg",
        "ep2.mp4",
        "b.mp4",
        "B.mp4",
        "abc",
        ".a.mp3",
        "\xF0\x9F\x8E\xAC!",
        "\xEF\xBF\xBD!",
        "电影",
        "\xE4\xB8\x80!",
        "\xC3\xA9!",
        "z!",
    };
    // Length counts characters, not bytes: "电影" takes six bytes but sorts with the two-character
    // names, ahead of "abc". The length rule also puts "ep2.mp4" before "ep10.mp4" without reading
    // the numbers.
    std::sort(names.begin(), names.end(), media_name_less);
    const std::vector<std::string> expected = {
        "z!",       "\xC3\xA9!", "\xE4\xB8\x80!", "电影",   "\xEF\xBF\xBD!", "\xF0\x9F\x8E\xAC!",
        "abc",      "B.mp4",     "b.mp4",         ".a.mp3", "aa.jpg",        "ep2.mp4",
        "ep10.mp4",
    };
    EXPECT_EQ(names, expected);
}

TEST(KeyPlaces, KeysWithoutTheirFolderCoverByWholeComponents) {
    const std::vector<std::string> keys = {"movies", "photos/", "a/b", "音乐"};
    struct Case {
        const char* path;
        bool covered;
    };
    // A key covers itself and what lies below it, not its parent: "a/b" covers "a/b/c" but neither
    // "a" nor "a/bc". Trailing slashes make no difference, while case and a leading "./" do.
    const Case cases[] = {
        {"", false},
        {"movies", true},
        {"movies/", true},
        {"movies//", true},
        {"movies/kids/2020", true},
        {"movies2", false},
        {"old/movies", false},
        {"Movies", false},
        {"./movies", false},
        {"photos", true},
        {"photos/2021", true},
        {"photo", false},
        {"a", false},
        {"a/b", true},
        {"a/bc", false},
        {"a/b/c", true},
        {"音乐/专辑", true},
        {"音乐专辑", false},
    };
    // Keys whose folders don't exist mark the walks by the text rule, as the store's own
    // per-path rule decides.
    testing::TempDir app;
    protection::PasswordStore store(app.path(), app.path() / "dir_passwords.json");
    for (const auto& key : keys) store.save_directory_password(key, "pw");
    std::vector<protection::KeyPlace> places;
    // The keys are read back from the store, so KeyPlaces gets them in the form the store returns,
    // while key_covers below gets them as typed, "photos/" with its slash.
    for (const auto& key : store.get_protected_directories()) places.push_back({key, {}});
    const protection::KeyPlaces marks(places);
    for (const auto& c : cases) {
        EXPECT_EQ(marks.covers_by_text(c.path), c.covered) << c.path;
        const bool by_key = std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
            return protection::key_covers(key, c.path);
        });
        EXPECT_EQ(by_key, c.covered) << c.path;
        EXPECT_EQ(protection::get_top_protected_directory(store, c.path).has_value(), c.covered)
            << c.path;
    }
    // With no keys at all, nothing is covered.
    EXPECT_FALSE(protection::KeyPlaces().covers_by_text("movies"));
}

TEST(PrintableName, EscapesOnlyTheInvalidBytes) {
    EXPECT_EQ(printable_name("电影.mp4"), "电影.mp4");
    // The two bytes of the cut character are escaped one by one, and the "." that follows is kept.
    // The hex digits are upper case here, unlike those of escape_for_log.
    EXPECT_EQ(printable_name("a\xFF"
                             "b\xE4\xB8.mp4"),
              "a\\xFFb\\xE4\\xB8.mp4");
    EXPECT_EQ(printable_name("\xC3\xA9\xC3"), "\xC3\xA9\\xC3");
}

}  // namespace
}  // namespace tarvelin::library
