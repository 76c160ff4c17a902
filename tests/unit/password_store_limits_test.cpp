/*
 * Tests the store at its bounds: nesting depth, numbers no machine type can hold, duplicate keys,
 * the key and byte caps, and the reuse of a parsed snapshot. Several tests write the file behind
 * the store's back and then compare the store's answers with the file's text. A save refused by a
 * cap must leave that text unchanged, while a file nested too deeply is set aside under a
 * .damaged- name and reset.
 */
#include "protection/password_store.hpp"

#include "../support/text_files.hpp"
#include "protection/store_text.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace tarvelin::protection {
namespace {

namespace fs = std::filesystem;
using tarvelin::testing::read_text;
using tarvelin::testing::TempDir;
using tarvelin::testing::write_text;

// Gives that many arrays inside one another: nested(3) is [[[]]].
std::string nested(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "[";
    for (std::size_t i = 0; i < levels; ++i) text += "]";
    return text;
}

std::size_t damaged_copies(const fs::path& dir) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        // The comparison yields 0 or 1, so each matching name adds one.
        count += entry.path().filename().native().find(".damaged-") != std::string::npos;
    }
    return count;
}

class Limits : public ::testing::Test {
  protected:
    // Must stay above the two paths, whose initializers call t.path(); members are built in
    // declaration order.
    TempDir t;
    fs::path app = t.path() / "app";
    fs::path file = app / "dir_passwords.json";
};

// A hand-edited file with deep members of its own keeps protecting; only beyond the bound is it
// damaged (set aside and reset), as any unreadable file is.
TEST_F(Limits, DeepUnknownMembersKeepTheFileInUse) {
    PasswordStore store(app, file);
    // The outer object and the movies object take two levels, so MAX_STORE_DEPTH - 2 arrays reach
    // the bound exactly, which is still accepted.
    write_text(
        file, R"({"movies": {"password_hash": "h", "deep": )" + nested(MAX_STORE_DEPTH - 2) + "}}");
    EXPECT_EQ(store.get_protected_directories(), std::vector<std::string>{"movies"});
    EXPECT_EQ(store.get_directory_password("movies"), "h");
    EXPECT_EQ(damaged_copies(app), 0u);

    // The save form indents every level, so a save of a deep file grows with the square of its
    // depth; a thousand levels stay well inside the size limit.
    write_text(file, R"({"movies": {"password_hash": "h", "deep": )" + nested(1000) + "}}");
    store.save_directory_password("music", "pw");
    const std::string saved = read_text(file);
    // Keys, hashes and times hold no brackets, so the counts show that each level was written
    // back.
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '['), 1000);
    EXPECT_EQ(std::count(saved.begin(), saved.end(), ']'), 1000);
    EXPECT_EQ(store.get_protected_directories(), (std::vector<std::string>{"movies", "music"}));
    EXPECT_EQ(damaged_copies(app), 0u);

    // With the two objects around it, this text goes two levels past the bound.
    write_text(file,
               R"({"movies": {"password_hash": "h", "deep": )" + nested(MAX_STORE_DEPTH) + "}}");
    EXPECT_TRUE(store.get_protected_directories().empty());
    EXPECT_EQ(read_text(file), "{}");
    EXPECT_EQ(damaged_copies(app), 1u);
}

// 1e400 overflows a double, 0.1e-999 underflows to zero, 18446744073709551616 is one more than 64
// bits can hold, and 1.10 would lose its last zero. Finding them unchanged shows that a save
// copies the text of a number.
TEST_F(Limits, NumbersInUnknownMembersSurviveASaveAsWritten) {
    PasswordStore store(app, file);
    write_text(file,
               R"({"movies": {"password_hash": "h", "n": 123456789012345678901234567890,)"
               R"( "big": 1e400, "f": 1.10}, "extra": [-1e400, 0.1e-999, 18446744073709551616]})");
    store.save_directory_password("music", "pw");
    const std::string saved = read_text(file);
    EXPECT_NE(saved.find(R"("n": 123456789012345678901234567890,)"), std::string::npos) << saved;
    EXPECT_NE(saved.find(R"("big": 1e400,)"), std::string::npos) << saved;
    EXPECT_NE(saved.find(R"("f": 1.10)"), std::string::npos) << saved;
    EXPECT_NE(saved.find("    -1e400,\n    0.1e-999,\n    18446744073709551616\n"),
              std::string::npos)
        << saved;
}

TEST_F(Limits, DuplicateKeysKeepTheirFirstPlaceAndLastValue) {
    PasswordStore store(app, file);
    write_text(file, R"({"a": {"password_hash": "1"}, "b": {}, "a": {"password_hash": "2"}})");
    EXPECT_EQ(store.get_protected_directories(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(store.get_directory_password("a"), "2");
}

TEST_F(Limits, KeyCapRefusesNewKeysButNotReplacements) {
    // Two keys and 1 MiB: the byte cap is far off, so only the key cap can refuse.
    PasswordStore store(app, file, StoreLimits{2, 1 << 20});
    store.save_directory_password("a", "1");
    store.save_directory_password("b", "2");
    EXPECT_FALSE(store.has_room_for("c"));
    EXPECT_TRUE(store.has_room_for("a"));
    const std::string before = read_text(file);
    try {
        store.save_directory_password("c", "3");
        FAIL() << "saved past the cap";
    } catch (const StoreFull& full) {
        EXPECT_STREQ(full.what(), "密码文件已满：最多保存 2 个受保护目录");
    }
    EXPECT_EQ(read_text(file), before);
    EXPECT_NO_THROW(store.save_directory_password("a", "again"));
    EXPECT_EQ(store.get_directory_password("a"), hash_password("again"));
}

TEST_F(Limits, ByteCapRefusesAFileThatWouldGrowPastIt) {
    // Now the 100 keys are out of reach and the 400 bytes decide. Two entries take about 290
    // bytes, roughly 145 each, so a third would bring the file to about 435.
    PasswordStore store(app, file, StoreLimits{100, 400});
    store.save_directory_password("a", "1");
    store.save_directory_password("b", "2");  // about 290 bytes now
    EXPECT_FALSE(store.has_room_for("c"));
    const std::string before = read_text(file);
    EXPECT_THROW(store.save_directory_password("c", "3"), StoreFull);
    EXPECT_EQ(read_text(file), before);
}

// An unchanged file is parsed once; any change, even one that keeps size and modification time,
// is seen by the next look.
TEST_F(Limits, SnapshotIsReusedUntilTheFileChanges) {
    PasswordStore store(app, file);
    write_text(file, R"({"a": {"password_hash": "1"}})");
    const auto first = store.snapshot();
    EXPECT_EQ(store.snapshot().get(), first.get());

    const auto modified = fs::last_write_time(file);
    {
        std::fstream edit(file, std::ios::in | std::ios::out | std::ios::binary);
        // The literal is the text in front of the hash, so its length is the offset of the one
        // digit to overwrite.
        edit.seekp(static_cast<std::streamoff>(std::string(R"({"a": {"password_hash": ")").size()));
        edit << '2';
    }
    // Runs after the block has closed the stream, since a later flush would set a new time again.
    // With size and time as before, something else has to give the change away.
    fs::last_write_time(file, modified);
    const auto second = store.snapshot();
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(second->password_hash("a"), "2");
    EXPECT_EQ(first->password_hash("a"), "1");  // a decision in progress keeps what it saw
}

}  // namespace
}  // namespace tarvelin::protection
