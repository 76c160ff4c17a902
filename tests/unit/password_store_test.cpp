/*
 * Pins down the exact text the store writes and how it treats damaged, foreign or changing files.
 * The tests drive the store through its public calls and then read the file itself, as its bytes
 * are part of what is promised. Text that doesn't parse is copied aside and reset, whereas invalid
 * UTF-8 and JSON that is no object are left alone and make the operations throw. The JSON writer,
 * the hash and the time format have tests of their own. The last tests cover links, the descriptor
 * held between calls and a lock file that can't be made.
 */
#include "protection/password_store.hpp"

#include "../support/text_files.hpp"
#include "log_capture.hpp"
#include "protection/json_pretty.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <fstream>
#include <functional>
#include <iterator>
#include <regex>

namespace tarvelin::protection {
namespace {

namespace fs = std::filesystem;
using tarvelin::testing::LogCapture;
using tarvelin::testing::read_text;
using tarvelin::testing::TempDir;
using tarvelin::testing::write_text;

class Store : public ::testing::Test {
  protected:
    // Reads the time from the file and not through the store, so that expected text can be built
    // around a value no test can predict. An absent key or member throws and so fails the test.
    std::string created_at(std::string_view key) const {
        auto value = boost::json::parse(read_text(file));
        return std::string(value.at(key).at("created_at").as_string());
    }
    // The order is that of the directory, which is unspecified, so a caller with several copies
    // has to sort what it compares.
    std::vector<fs::path> damaged_copies() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(app)) {
            if (entry.path().filename().native().starts_with("dir_passwords.json.damaged-")) {
                out.push_back(entry.path());
            }
        }
        return out;
    }

    TempDir t;
    // Neither level exists in a new temporary directory, so making the app directory means making
    // its parent too.
    fs::path app = t.path() / "deep" / "app";
    fs::path file = app / "dir_passwords.json";
    // Declared last because it is built from the two paths above.
    PasswordStore store{app, file};
};

TEST(HashPassword, Sha256OfTheUtf8BytesInLowerHex) {
    EXPECT_EQ(hash_password("secret"),
              "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b");
    EXPECT_EQ(hash_password("密码"),
              "a621ab606db2a11f63edc576a729843b8269250dc324206871d90635ac5e531c");
    // An empty password still gives a full digest. An empty stored hash is something else:
    // check_directory_password accepts any password for it.
    EXPECT_EQ(hash_password(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FormatCreatedAt, MicrosecondsOnlyWhenNonZero) {
    using namespace std::chrono;
    const auto second = system_clock::from_time_t(1714558830);
    // Formats the same second through localtime_r, so the expected text follows the time zone of
    // the machine running the test.
    std::time_t raw = 1714558830;
    std::tm local{};
    ::localtime_r(&raw, &local);
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
    EXPECT_EQ(format_created_at(second), base);
    EXPECT_EQ(format_created_at(second + microseconds(123456)), std::string(base) + ".123456");
    // The fraction is padded to six digits, so one microsecond is .000001 and not .1.
    EXPECT_EQ(format_created_at(second + microseconds(1)), std::string(base) + ".000001");
}

TEST_F(Store, FreshAppDirectoryGetsAnEmptyObject) {
    store.init_password_file();
    EXPECT_EQ(read_text(file), "{}");
    EXPECT_TRUE(store.get_protected_directories().empty());
}

TEST_F(Store, SaveFormIsIndentedAsciiInReadOrder) {
    store.save_directory_password("movies", "secret");
    store.save_directory_password("音乐", "pw");
    // Taken before movies is saved again, for the comparison near the end of the test.
    const std::string first_movies_time = created_at("movies");
    store.save_directory_password("movies", "other");  // keeps its place, new hash and time

    EXPECT_EQ(read_text(file),
              "{\n"
              "  \"movies\": {\n"
              "    \"password_hash\": \"" +
                  hash_password("other") +
                  "\",\n"
                  "    \"created_at\": \"" +
                  created_at("movies") +
                  "\"\n"
                  "  },\n"
                  "  \"\\u97f3\\u4e50\": {\n"
                  "    \"password_hash\": \"" +
                  hash_password("pw") +
                  "\",\n"
                  "    \"created_at\": \"" +
                  created_at("音乐") +
                  "\"\n"
                  "  }\n"
                  "}");
    EXPECT_EQ(store.get_protected_directories(), (std::vector<std::string>{"movies", "音乐"}));
    EXPECT_EQ(store.get_directory_password("音乐"), hash_password("pw"));
    EXPECT_TRUE(store.check_directory_password("movies", "other"));
    EXPECT_FALSE(store.check_directory_password("movies", "secret"));
    // Times carry microseconds, so two saves within the same second can still be told apart.
    EXPECT_NE(created_at("movies"), first_movies_time);
    EXPECT_TRUE(std::regex_match(created_at("movies"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
}

TEST_F(Store, UnknownMembersAreWrittenBackAndTheSavedEntryIsReplacedWhole) {
    write_text(file,
               R"({"extra": {"list": [1, -2, 3.5, 1e5, 12345678901234567890, true, false, null,)"
               R"( [], {}], "text": "t\tq\"\\/ \u007f \b\f\n\r é 😀 \u0001"},)"
               R"( "电影": {"password_hash": "abc", "note": "x"}, "plain": {"note": 1}})");
    store.save_directory_password("新", "pw");
    store.save_directory_password("电影", "pw");
    EXPECT_EQ(read_text(file), R"({
  "extra": {
    "list": [
      1,
      -2,
      3.5,
      1e5,
      12345678901234567890,
      true,
      false,
      null,
      [],
      {}
    ],
    "text": "t\tq\"\\/ \u007f \b\f\n\r \u00e9 \ud83d\ude00 \u0001"
  },
  "\u7535\u5f71": {
    "password_hash": ")" + hash_password("pw") +
                                   R"(",
    "created_at": ")" + created_at("电影") +
                                   R"("
  },
  "plain": {
    "note": 1
  },
  "\u65b0": {
    "password_hash": ")" + hash_password("pw") +
                                   R"(",
    "created_at": ")" + created_at("新") +
                                   R"("
  }
})");
}

// Numbers are copied as written: the reader's double would lose digits and range.
TEST(PrettyJson, NumbersAndLiteralsAreCopiedAsWritten) {
    for (const char* number :
         {"1.10", "1e5", "1E+5", "1.5e-7", "-0.0", "1e400", "-1e400", "18446744073709551616",
          "123456789012345678901234567890", "0.100000000000000000000000000001", "true", "null"}) {
        // A bare value gets no indentation or line break. Within an array it moves to a line of
        // its own and the blanks of the input are dropped.
        EXPECT_EQ(to_pretty_ascii_json(number), number);
        EXPECT_EQ(to_pretty_ascii_json(std::string("[ ") + number + " ]"),
                  std::string("[\n  ") + number + "\n]");
    }
}

TEST(PrettyJson, StringsAreReEscapedAsAscii) {
    const std::pair<const char*, const char*> cases[] = {
        {R"("\u0041\/\u00E9\uD83D\uDE00")", R"("A/\u00e9\ud83d\ude00")"},
        {"\"\x7f\"", R"("\u007f")"},
        {R"("\u000a\u0022\u005c\t")", R"("\n\"\\\t")"},
        {"\"\xe9\x9f\xb3\"", R"("\u97f3")"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(to_pretty_ascii_json(in), out) << in;
}

// A missing or null hash reads as nullopt, and a missing or empty one lets any password pass. An
// entry that is no object, or a hash that is no string, throws instead, so a malformed entry isn't
// taken for an open one.
TEST_F(Store, EntriesWithoutAHashOrNotObjects) {
    write_text(file, R"({"open": {"created_at": "x"}, "null": {"password_hash": null},)"
                     R"( "empty": {"password_hash": ""}, "odd": 1, "num": {"password_hash": 5}})");
    EXPECT_EQ(store.get_directory_password("open"), std::nullopt);
    EXPECT_EQ(store.get_directory_password("null"), std::nullopt);
    EXPECT_EQ(store.get_directory_password("missing"), std::nullopt);
    EXPECT_TRUE(store.check_directory_password("open", "anything"));
    EXPECT_TRUE(store.check_directory_password("empty", "anything"));
    EXPECT_THROW(store.get_directory_password("odd"), std::runtime_error);
    EXPECT_THROW(store.get_directory_password("num"), std::runtime_error);
    // Listing doesn't look into the entries: even those that throw above are named, in file order.
    EXPECT_EQ(store.get_protected_directories(),
              (std::vector<std::string>{"open", "null", "empty", "odd", "num"}));
}

// Zero bytes leave nothing to keep, so there is no copy and no log line. A file with just a blank
// and a line break is treated as damaged, as the next test shows.
TEST_F(Store, EmptyFileIsRewrittenWithoutKeepingACopy) {
    write_text(file, "");
    LogCapture log;
    EXPECT_TRUE(store.get_protected_directories().empty());
    EXPECT_EQ(read_text(file), "{}");
    EXPECT_TRUE(damaged_copies().empty());
    EXPECT_TRUE(log.lines().empty());
}

// A file that is not JSON protects nothing; its bytes are kept aside before it is reset.
TEST_F(Store, UnparsableFileIsKeptAsideAndReset) {
    // Plain text, an object cut short, a byte order mark before valid JSON, white space alone, and
    // valid JSON with more text behind it. The valid part of such a file isn't used.
    const std::string cases[] = {
        "plain text", R"({"movies": {"password_hash": "ab)", "\xEF\xBB\xBF{\"movies\": {}}",
        " \n",        R"({"movies": {}} trailing)",
    };
    for (const auto& content : cases) {
        write_text(file, content);
        // Clears the copy of the previous round, so the one found below must come from this
        // content.
        for (const auto& copy : damaged_copies()) fs::remove(copy);
        LogCapture log;
        EXPECT_TRUE(store.get_protected_directories().empty()) << content;
        auto copies = damaged_copies();
        // Has to stop the test on failure, because copies[0] is read next.
        ASSERT_EQ(copies.size(), 1u) << content;
        EXPECT_EQ(read_text(copies[0]), content);
        EXPECT_EQ(read_text(file), "{}");
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"error: 密码文件 " + file.native() +
                                           " 不是有效的 JSON，原内容已保存到 " +
                                           copies[0].native() + "，密码文件已重置为 {}"});
    }
}

TEST_F(Store, DamagedCopiesNeverOverwriteEachOther) {
    write_text(file, "first");
    store.init_password_file();
    // The second reset follows at once, when a name built from a coarse clock alone would repeat.
    write_text(file, "second");
    store.init_password_file();
    std::vector<std::string> contents;
    for (const auto& copy : damaged_copies()) contents.push_back(read_text(copy));
    // Puts the two texts in a fixed order, whatever order the directory gave them in.
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"first", "second"}));
}

TEST_F(Store, InvalidUtf8IsLeftUntouchedAndEveryOperationFails) {
    // The byte 0xFF can't occur in UTF-8. Here even init throws, and the file is neither reset nor
    // copied.
    const std::string content = "{\"\xff\": {}}";
    write_text(file, content);
    EXPECT_THROW(store.init_password_file(), std::runtime_error);
    EXPECT_THROW(store.get_protected_directories(), std::runtime_error);
    EXPECT_THROW(store.save_directory_password("a", "b"), std::runtime_error);
    try {
        store.get_directory_password("a");
        // FAIL returns from the test by default and doesn't throw, so the handler below sees only
        // the store's own exception.
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "密码文件 " + file.native() + " 不是有效的 UTF-8 文本");
    }
    EXPECT_EQ(read_text(file), content);
    EXPECT_TRUE(damaged_copies().empty());
}

TEST_F(Store, JsonThatIsNotAnObjectFailsEveryOperationButInit) {
    // These texts parse, so init accepts them and leaves them as they are. The calls that need
    // entries throw, and a save doesn't replace the file either.
    for (const std::string content : {"[]", "null", "3", "\"text\""}) {
        write_text(file, content);
        EXPECT_NO_THROW(store.init_password_file()) << content;
        EXPECT_THROW(store.get_protected_directories(), std::runtime_error) << content;
        EXPECT_THROW(store.get_directory_password("a"), std::runtime_error) << content;
        EXPECT_THROW(store.check_directory_password("a", "b"), std::runtime_error) << content;
        EXPECT_THROW(store.save_directory_password("a", "b"), std::runtime_error) << content;
        EXPECT_EQ(read_text(file), content);
    }
}

TEST_F(Store, UnwritableAppDirectoryIsAReadableFailure) {
    // A regular file stands where a directory is needed, so creating one below it fails even for
    // root, whom permission bits would not stop.
    write_text(t.path() / "blocker", "x");
    PasswordStore blocked(t.path() / "blocker" / "app", t.path() / "blocker" / "app" / "p.json");
    try {
        blocked.init_password_file();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("无法创建应用目录 " + t.path().native()))
            << e.what();
    }
}

TEST_F(Store, ASymbolicLinkToTheFileIsKept) {
    write_text(t.path() / "real.json", "{}");
    // create_symlink doesn't make parent directories.
    fs::create_directories(app);
    fs::create_symlink(t.path() / "real.json", file);
    // Renaming a new file over the link's own path would turn the link into a regular file and
    // leave real.json behind, so the save has to go through to the target.
    store.save_directory_password("movies", "secret");
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(store.get_directory_password("movies"), hash_password("secret"));
}

// The event loop's check answers from a descriptor held on the file, between looks at its path:
// every way the file can change must show on the very next call.
TEST_F(Store, TheHeldChecksSeesEveryChangeOfTheFileAtOnce) {
    // Rewriting in place alters the file the descriptor is open on. A rename over it, a move, a
    // removal or a link leaves its bytes as they were and changes what the path leads to, so
    // comparing content or size alone would miss those.
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"saved by the store", [&] { store.save_directory_password("movies", "secret"); }},
        {"replaced by a rename",
         [&] {
             write_text(app / "next.json", R"({"a": {"password_hash": "x"}})");
             fs::rename(app / "next.json", file);
         }},
        {"rewritten in place", [&] { write_text(file, R"({"b": {"password_hash": "y"}})"); }},
        {"moved away", [&] { fs::rename(file, app / "old.json"); }},
        {"removed", [&] { fs::remove(file); }},
        {"a link put in its place",
         [&] {
             write_text(t.path() / "elsewhere.json", "{}");
             fs::remove(file);
             fs::create_symlink(t.path() / "elsewhere.json", file);
         }},
    };
    fs::create_directories(app);
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        // Removing comes before writing so that each round starts from a new regular file and not
        // from an old one rewritten. If nothing is there, remove returns false and doesn't throw.
        fs::remove(file);
        write_text(file, "{}");
        // This read makes the file the held one; the calls below have to return this very
        // snapshot, not an equal copy.
        const auto before = store.snapshot();
        ASSERT_TRUE(before->keys().empty());
        EXPECT_EQ(store.snapshot_if_still_held(), before);  // its path looked at
        EXPECT_EQ(store.snapshot_if_still_held(), before);  // its descriptor looked at
        change();
        // Null tells the caller that the held snapshot can't be used and that snapshot() has to
        // look again.
        EXPECT_EQ(store.snapshot_if_still_held(), nullptr);
        // Once read again (or made anew), the new file is the one held.
        store.snapshot();
        const auto after = store.snapshot();
        EXPECT_EQ(store.snapshot_if_still_held(), after);
    }
    // A file reached through a link is looked at by its path each time: a link turned to
    // another file shows at once too.
    write_text(t.path() / "locked.json", R"({"c": {"password_hash": "z"}})");
    // The path is still the link from the last round. remove takes away the link and not its
    // target, so elsewhere.json is there to be linked to again below.
    fs::remove(file);
    fs::create_symlink(t.path() / "locked.json", file);
    const auto linked = store.snapshot();
    EXPECT_EQ(store.snapshot_if_still_held(), linked);
    fs::remove(file);
    fs::create_symlink(t.path() / "elsewhere.json", file);
    // locked.json itself is unchanged, so a look at its descriptor alone would still find the old
    // snapshot valid.
    EXPECT_EQ(store.snapshot_if_still_held(), nullptr);
}

// Where no lock file can be made beside it, the store still reads (and here, writes) the file.
TEST_F(Store, WorksWhereTheLockFileCannotBeCreated) {
    fs::create_directories(app / "dir_passwords.json.lock");  // a directory can't be opened
    store.save_directory_password("movies", "secret");
    EXPECT_EQ(store.get_directory_password("movies"), hash_password("secret"));
}

}  // namespace
}  // namespace tarvelin::protection
