/*
 * Checks who may open a password-protected directory. The store's keys name directories;
 * get_top_protected_directory picks the key that governs a path, get_safe_cookie_key derives a
 * cookie name from that key, and access needs a cookie of that name holding the stored password
 * hash. The two helpers below run the silent and the logging form of this decision, and both let
 * the empty path through before touching the store. Tests change the rules through the store or by
 * overwriting its file, and the next check has to see either change.
 */
#include "protection/rules.hpp"

#include "log_capture.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

namespace tarvelin::protection {
namespace {

namespace fs = std::filesystem;
using tarvelin::testing::LogCapture;
using tarvelin::testing::TempDir;

std::string to_upper(std::string text) {
    // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast to unsigned char.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

http::Request with_cookies(http::Pairs cookies) {
    http::Request request;
    request.cookies = std::move(cookies);
    return request;
}

class Rules : public ::testing::Test {
  protected:
    // "movies" and "movies/kids" overlap, to show which one governs, and "photos/" keeps its
    // slash, to show that keys are used as stored.
    void SetUp() override {
        store.save_directory_password("movies", "m");
        store.save_directory_password("movies/kids", "k");
        store.save_directory_password("photos/", "p");
    }
    // Replaces the whole file without going through the store. The temporary stream closes at the
    // end of the statement, so the next check reads the complete text.
    void write_file(std::string_view text) { std::ofstream(file, std::ios::binary) << text; }

    TempDir t;
    fs::path file = t.path() / "dir_passwords.json";
    // Declared last because its initialiser uses both t and file.
    PasswordStore store{t.path(), file};
};

// The silent and the logged decision for a path, on one reading of the file.
bool check_dir_access(const PasswordStore& store, std::string_view path,
                      const http::Request& request) {
    if (path.empty()) return true;  // the root never reads the store
    return check_access(*store.snapshot(), get_top_protected_directory(store, path), request);
}

// Takes the path as requested besides the governing key, because the log line quotes the former.
bool verify_dir_access(const PasswordStore& store, const http::Request& request,
                       std::string_view path) {
    if (path.empty()) return true;
    return verify_access(*store.snapshot(), request, path,
                         get_top_protected_directory(store, path));
}

// The slash is part of what gets hashed, so "photos/" and "photos" have different cookie names.
TEST(SafeCookieKey, Md5OfTheKeyAsStored) {
    EXPECT_EQ(get_safe_cookie_key("movies"), "auth_55ba44c548d3ebafd9f70e64a7f232b0");
    EXPECT_EQ(get_safe_cookie_key("movies/kids"), "auth_0fda16d145bef7a3857bec3878fbe47e");
    EXPECT_EQ(get_safe_cookie_key("photos/"), "auth_e47c643acb4565a704b40b1ba90a6178");
    EXPECT_EQ(get_safe_cookie_key("photos"), "auth_d68f0b43acf6d58599009d506a6f9c78");
    EXPECT_EQ(get_safe_cookie_key("音乐"), "auth_95521bb744463633c858cc50abb44e7d");
}

TEST_F(Rules, ShallowestCoveringKeyGoverns) {
    struct Case {
        std::string path;
        std::optional<std::string> top;
    };
    // The answer is the key as stored: "photos" gives "photos/". Doubled slashes and a "." after
    // the key are tolerated, whereas a leading "./" or "/" matches no key. Comparison goes by
    // component and by case, so "movies2" and "Movies" are not covered.
    const Case cases[] = {
        {"movies", "movies"},       {"movies/", "movies"},
        {"movies/kids", "movies"},  {"movies/kids/2020", "movies"},
        {"movies/.", "movies"},     {"movies//kids", "movies"},
        {"photos", "photos/"},      {"photos/2021", "photos/"},
        {"photos//", "photos/"},    {"", std::nullopt},
        {"movies2", std::nullopt},  {"old/movies", std::nullopt},
        {"./movies", std::nullopt}, {"Movies", std::nullopt},
        {"/movies", std::nullopt},  {"photo", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_top_protected_directory(store, c.path).has_value(), c.top.has_value())
            << c.path;
        EXPECT_EQ(get_top_protected_directory(store, c.path), c.top) << c.path;
    }
}

TEST_F(Rules, TiesGoToTheFirstKeyInFileOrder) {
    // "x/" and "x" lie equally deep, so the earlier one wins. Depth comes before order, though:
    // "a" governs "a/b/c" although "a/b" stands first in the file.
    write_file(R"({"a/b": {}, "x/": {}, "x": {}, "a": {}})");
    EXPECT_EQ(get_top_protected_directory(store, "x/1"), "x/");
    EXPECT_EQ(get_top_protected_directory(store, "a/b/c"), "a");
    // The same two keys swapped, which turns the answer round.
    write_file(R"({"x": {}, "x/": {}})");
    EXPECT_EQ(get_top_protected_directory(store, "x/1"), "x");
}

TEST_F(Rules, OnlyTheTopDirectorysCookieWithItsStoredHashOpens) {
    const auto movies = get_safe_cookie_key("movies");
    const auto kids = get_safe_cookie_key("movies/kids");
    struct Case {
        const char* what;
        http::Pairs cookies;
        std::string path;
        bool allowed;
    };
    // The cookie for "movies/kids" carries the right hash for its own key and still opens nothing,
    // because "movies" governs that path. Hashes are compared exactly, so an upper-case copy
    // fails.
    const Case cases[] = {
        {"no cookie", {}, "movies/kids/2020", false},
        {"no cookie, unprotected", {}, "movies2", true},
        {"no cookie, root", {}, "", true},
        {"top cookie", {{movies, hash_password("m")}}, "movies/kids/2020", true},
        {"nested key's cookie", {{kids, hash_password("k")}}, "movies/kids", false},
        {"wrong value", {{movies, hash_password("k")}}, "movies", false},
        {"empty value", {{movies, ""}}, "movies", false},
        {"password instead of hash", {{movies, "m"}}, "movies", false},
        {"upper-case hash", {{movies, to_upper(hash_password("m"))}}, "movies", false},
        {"slash kept in the name",
         {{get_safe_cookie_key("photos/"), hash_password("p")}},
         "photos/2021",
         true},
        {"slash dropped from the name",
         {{get_safe_cookie_key("photos"), hash_password("p")}},
         "photos",
         false},
    };
    for (const auto& c : cases) {
        auto request = with_cookies(c.cookies);
        LogCapture log;
        EXPECT_EQ(check_dir_access(store, c.path, request), c.allowed) << c.what;
        EXPECT_TRUE(log.lines().empty()) << c.what;
        // Comes after the check for an empty log, since this form writes a line for protected
        // paths.
        EXPECT_EQ(verify_dir_access(store, request, c.path), c.allowed) << c.what;
    }
}

TEST_F(Rules, EntryWithoutAHashOpensNothing) {
    write_file(
        R"({"open": {"created_at": "2024-05-01T10:20:30"}, "blank": {"password_hash": ""}})");
    for (const std::string key : {"open", "blank"}) {
        // The empty cookie equals the blank entry's stored hash and must still be refused;
        // otherwise an entry without a password would open to anyone sending an empty value. The
        // hash of an empty password is refused as well.
        for (const std::string& value : {std::string(), std::string("x"), hash_password("")}) {
            auto request = with_cookies({{get_safe_cookie_key(key), value}});
            EXPECT_FALSE(check_dir_access(store, key + "/sub", request)) << key << " " << value;
        }
    }
}

TEST_F(Rules, VerifyLogsOneLineForProtectedPathsOnly) {
    auto unlocked = with_cookies({{get_safe_cookie_key("movies"), hash_password("m")}});
    auto locked = with_cookies({});
    LogCapture log;
    EXPECT_TRUE(verify_dir_access(store, unlocked, "movies/kids/"));
    EXPECT_FALSE(verify_dir_access(store, locked, "movies/kids/"));
    EXPECT_TRUE(verify_dir_access(store, locked, "movies2"));
    EXPECT_TRUE(verify_dir_access(store, locked, ""));
    // Four calls give two lines: the unprotected path and the root pass without a word. The path
    // appears as requested, trailing slash included.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info: 目录访问验证通过: movies/kids/ (Cookie认证)",
                               "warning: 目录访问验证失败: movies/kids/ (缺少有效Cookie)",
                           }));
}

TEST_F(Rules, EveryCheckReadsTheFileAnew) {
    auto request = with_cookies({});
    EXPECT_TRUE(check_dir_access(store, "movies2/x", request));
    store.save_directory_password("movies2", "z");
    EXPECT_FALSE(check_dir_access(store, "movies2/x", request));
    // Written behind the store's back. With no keys left, "movies/kids" opens without a cookie,
    // which shows that no earlier reading is reused.
    write_file("{}");
    EXPECT_TRUE(check_dir_access(store, "movies/kids", request));
}

TEST_F(Rules, StoreFailuresReachTheCaller) {
    // Valid JSON, but an array where the store expects an object. The failure comes out as an
    // exception, so it can't be mistaken for an allowed or a refused access.
    write_file("[]");
    auto request = with_cookies({});
    EXPECT_THROW(check_dir_access(store, "movies", request), std::runtime_error);
    EXPECT_NO_THROW(check_dir_access(store, "", request));  // the root never reads the store
}

}  // namespace
}  // namespace tarvelin::protection
