/*
 * Turns request text into paths below a root and checks what is accepted, what is refused and what
 * gets logged. safe_join reports a refusal by throwing PathRefusal and logs nothing; the tests
 * catch it and pass it on to log_path_refusal with a client address. The SafeJoin tests build the
 * same directory layout afresh for each test, but the limit on repeated warnings lives outside the
 * fixture, so the test that changes it sets it again before ending. The other tests cover
 * resolve_path and the component-wise comparison with a base.
 */
#include "library/paths.hpp"

#include "log_capture.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

namespace tarvelin::library {
namespace {

using tarvelin::testing::LogCapture;
using tarvelin::testing::TempDir;

// T/media is the root; T/media2 (a sibling sharing its prefix) and T/outside lie outside it.
class SafeJoin : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root / "a");
        fs::create_directories(root / "b" / "c");
        fs::create_directories(root / "a+b");
        fs::create_directories(t.path() / "media2");
        fs::create_directories(t.path() / "outside" / "sub");
        fs::create_symlink(t.path() / "outside", root / "out");
        // A relative target counts from the directory holding the link, so this leads from T/media
        // to T/media2.
        fs::create_symlink("../media2", root / "up");
        fs::create_symlink("a", root / "inlink");
        fs::create_symlink(root / "b" / "c", root / "a" / "in");
        // Points one level below T/outside so that "toout/.." lands on T/outside, a place the text
        // alone doesn't reveal.
        fs::create_symlink(t.path() / "outside" / "sub", root / "toout");
        // The two links name each other. A link can be made before its target exists, so the order
        // doesn't matter.
        fs::create_symlink("loop2", root / "loop1");
        fs::create_symlink("loop1", root / "loop2");
    }

    TempDir t;
    // Must stay below t: members are initialised in declaration order and this one reads t.path().
    fs::path root = t.path() / "media";
};

TEST_F(SafeJoin, AcceptsPlacesUnderTheRoot) {
    struct Case {
        std::string part;
        fs::path expected;
    };
    // Links are followed before ".." is applied: "a/in/../d" goes to root/b/c, up to root/b, then
    // to root/b/d, where dropping components from the text would give root/a/d. Several expected
    // places, such as root/x, don't exist; acceptance doesn't depend on that.
    const Case cases[] = {
        {"", root},
        {"a/../b", root / "b"},
        {"./a/./", root / "a"},
        {"a//c", root / "a" / "c"},
        {root.native() + "/x", root / "x"},  // absolute, but under the root
        {"a+b", root / "a+b"},               // "+" is not a space in a path
        {"a%2Bb", root / "a+b"},
        {"inlink", root / "a"},           // relative link inside the root
        {"a/in", root / "b" / "c"},       // absolute link inside the root
        {"a/in/../d", root / "b" / "d"},  // ".." applies to the link's target
        {"missing/../a", root / "a"},
        {"%E4%B8", root / "\uFFFD"},  // ill-formed UTF-8: one U+FFFD per maximal part
        {"%FF%FE", root / "\uFFFD\uFFFD"},
        {"%E7%94%B5%E5%BD%B1/x", root / "电影" / "x"},
        {"100%/%zz", root / "100%" / "%zz"},  // a "%" without two hex digits stays
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(safe_join(root, c.part), c.expected) << c.part;
        EXPECT_TRUE(log.lines().empty()) << c.part;
    }
}

TEST_F(SafeJoin, RefusesPlacesOutsideTheRootAndLogsWhere) {
    struct Case {
        std::string part;
        // Where the text leads once decoded and resolved. It shows up in the log line, not in the
        // message the exception carries.
        fs::path resolved;
    };
    const fs::path parent = t.path();
    // Decoding comes before the split into components: "%2e%2e%2f%2e%2e%2fetc" becomes
    // "../../etc", which climbs from T/media to T and then to T's parent.
    const Case cases[] = {
        {"../x", parent / "x"},
        {"a/../../x", parent / "x"},
        {"%2e%2e/x", parent / "x"},
        {"%2e%2e%2f%2e%2e%2fetc", parent.parent_path() / "etc"},
        {"/etc", "/etc"},
        {"/", "/"},
        {"../media2", parent / "media2"},  // shares the root's prefix, not its components
        {"../media2/x", parent / "media2" / "x"},
        {"up", parent / "media2"},
        {"out", parent / "outside"},
        {"out/file", parent / "outside" / "file"},
        {"toout/../x", parent / "outside" / "x"},  // lexically root/x, but the link leads out
    };
    for (const auto& c : cases) {
        LogCapture log;
        try {
            safe_join(root, c.part);
            // Records a failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "accepted " << c.part;
        } catch (const PathRefusal& e) {
            EXPECT_EQ(e.status, 403u) << c.part;
            EXPECT_STREQ(e.what(), "无效路径（越权访问）") << c.part;
            // The rule logs nothing; the line is written by whoever answers the client.
            EXPECT_TRUE(log.lines().empty()) << c.part;
            log_path_refusal(e, "192.0.2.1");
        }
        EXPECT_EQ(log.lines(), std::vector<std::string>{"error: 路径越权：" + c.resolved.native() +
                                                        " 不在 " + root.native() + " 范围内"})
            << c.part;
    }
}

TEST_F(SafeJoin, RefusesTextThatCannotBeResolved) {
    struct Case {
        std::string part;
        std::string log_prefix;
    };
    // A zero byte is refused even where a later ".." would drop its component, as in "a%00/../b".
    // "loop2/../a" fails likewise, since the link has to be followed before ".." can apply. The
    // raw zero byte needs the explicit length 3, or the string would end after "a".
    const Case cases[] = {
        {"%00", "error: Path security check failed: embedded null byte"},
        {"a%00/../b", "error: Path security check failed: embedded null byte"},
        {std::string("a\0b", 3), "error: Path security check failed: embedded null byte"},
        {"loop1", "error: Path security check failed: Too many levels of symbolic links"},
        {"loop2/../a", "error: Path security check failed: Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        try {
            safe_join(root, c.part);
            ADD_FAILURE() << "accepted " << c.part;
        } catch (const PathRefusal& e) {
            EXPECT_EQ(e.status, 403u);
            EXPECT_STREQ(e.what(), "Invalid path");
            log_path_refusal(e, "192.0.2.1");
        }
        auto lines = log.lines();
        // Fatal on purpose: lines[0] below must not be read from an empty list.
        ASSERT_EQ(lines.size(), 1u) << c.part;
        EXPECT_TRUE(lines[0].starts_with(c.log_prefix)) << lines[0];
    }
}

// A client that repeats refused paths: the first lines of each kind from its address as they
// came, the rest summed up in one ERROR line once the window ends; another address and another
// kind of refusal keep their own first lines.
TEST_F(SafeJoin, RepeatedRefusalsFromOneAddressAreSummedUp) {
    LogCapture log;
    // Two lines per kind and address within 200 ms. The refusals below must all fall inside that
    // window for the counts to hold.
    configure_repeated_warnings(2, std::chrono::milliseconds(200));
    const auto refuse = [&](const std::string& part, const char* client) {
        try {
            safe_join(root, part);
            ADD_FAILURE() << "accepted " << part;
        } catch (const PathRefusal& e) {
            log_path_refusal(e, client);
        }
    };
    // Six equal refusals: two are written at once, four are held back and counted.
    for (int i = 0; i < 6; ++i) refuse("../x", "192.0.2.1");
    refuse("%00", "192.0.2.1");
    refuse("../x", "192.0.2.2");
    const std::string outside =
        "error: 路径越权：" + (t.path() / "x").native() + " 不在 " + root.native() + " 范围内";
    // In order of arrival: two lines from the first address, its zero-byte refusal as a separate
    // kind, then the second address's own first line.
    const std::vector<std::string> first = {
        outside, outside, "error: Path security check failed: embedded null byte", outside};
    EXPECT_EQ(log.lines(), first);
    // Outlasts the 200 ms window, so the flush finds it ended and writes the summary.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    flush_repeated_warnings();
    std::vector<std::string> summed = first;
    summed.push_back(outside + " … repeated 4 times from 192.0.2.1");
    EXPECT_EQ(log.lines(), summed);
    // The setting outlives this test, so later ones in the same process would otherwise inherit
    // the short window. Failed EXPECT checks don't return early, so they can't skip this line.
    configure_repeated_warnings(5, std::chrono::seconds(60));
}

TEST(ResolvePath, MakesRelativePathsAbsoluteAndKeepsMissingParts) {
    fs::path cwd = fs::current_path();
    // A missing component can't be a link, so ".." simply removes "x".
    EXPECT_EQ(resolve_path("no-such-dir/x/../y"), cwd / "no-such-dir" / "y");
    // The first ".." reaches "/", and the second stays there.
    EXPECT_EQ(resolve_path("/no-such-dir/../.."), fs::path("/"));
    EXPECT_EQ(resolve_path("/no-such-dir//a/./b/"), fs::path("/no-such-dir/a/b"));
}

TEST(ResolvePath, ThrowsEloopOnALinkLoop) {
    TempDir t;
    fs::create_symlink("self", t.path() / "self");
    try {
        resolve_path(t.path() / "self" / "x");
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        // Equality of error codes covers the category as well as the number, so the exception must
        // carry the code in the generic category, as make_error_code builds it.
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
}

// A path equal to its base yields ".", one below it the remaining components, and one elsewhere
// its own text unchanged. Whole components are compared, so "/x/media2" isn't below "/x/media",
// and a trailing slash on either side makes no difference.
TEST(PathRelativeTo, ComponentsAfterTheBase) {
    struct Case {
        fs::path path, base;
        bool below;
        std::string relative;
    };
    const Case cases[] = {
        {"/x/media", "/x/media", true, "."},
        {"/x/media/", "/x/media", true, "."},
        {"/x/media/a/b", "/x/media", true, "a/b"},
        {"/x/media/a", "/x/media/", true, "a"},
        {"/x/media2", "/x/media", false, "/x/media2"},
        {"/x/media2/a", "/x/media", false, "/x/media2/a"},
        {"/x", "/x/media", false, "/x"},
        {"/", "/", true, "."},
        {"/a/b", "/", true, "a/b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_is_relative_to(c.path, c.base), c.below) << c.path << " " << c.base;
        EXPECT_EQ(path_relative_to(c.path, c.base), c.relative) << c.path << " " << c.base;
    }
}

}  // namespace
}  // namespace tarvelin::library
