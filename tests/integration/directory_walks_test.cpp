#include "harness.hpp"
#include "protection_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <vector>

namespace tarvelin::testing {
namespace {

namespace json = boost::json;

json::value tree(const TestServer& server) {
    Response response = get(server.port(), "/api/directories");
    EXPECT_EQ(response.status, 200u) << response.body;
    // Deep trees nest further than the parser's default limit of 32 levels.
    json::parse_options options;
    options.max_depth = 1000;
    return json::parse(response.body, {}, options);
}

json::value flat(const TestServer& server) {
    Response response = get(server.port(), "/api/all-directories");
    EXPECT_EQ(response.status, 200u) << response.body;
    return response.json();
}

// The flat list's "path" members in reply order.
std::vector<std::string> flat_paths(const json::value& reply) {
    std::vector<std::string> paths;
    for (const auto& entry : reply.at("directories").as_array()) {
        paths.emplace_back(entry.at("path").as_string());
    }
    return paths;
}

// The visible subdirectories of `directory` in the order the file system lists them.
std::vector<std::string> listed_order(const fs::path& directory,
                                      const std::vector<std::string>& wanted) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        std::string name = entry.path().filename().string();
        if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) names.push_back(name);
    }
    return names;
}

TEST(DirectoryWalks, TreeAndFlatListOfASmallLibrary) {
    TestServer server;
    const fs::path root = server.media_root();
    fs::create_directories(root / "a" / "b");
    fs::create_directories(root / ".cache" / "inner");
    write_file(root / "top.mp4", "x");  // files are never part of either reply
    write_file(root / "a" / "b" / "clip.mp4", "x");

    EXPECT_EQ(json::serialize(tree(server)),
              R"({"directories":[{"name":"a","path":"a","type":"directory","protected":false,)"
              R"("children":[{"name":"b","path":"a/b","type":"directory","protected":false,)"
              R"("children":[]}]}]})");
    EXPECT_EQ(json::serialize(flat(server)),
              R"({"directories":[{"name":"主目录","path":"","protected":false},)"
              R"({"name":"a","path":"a","protected":false},)"
              R"({"name":"a/b","path":"a/b","protected":false}]})");

    // A protected key marks its whole subtree; siblings come in the file system's order.
    fs::create_directories(root / "c");
    fs::create_directories(root / "ab");
    write_passwords(server, {{"a/", "pw"}});
    json::value nodes = tree(server);
    std::vector<std::string> order = listed_order(root, {"a", "ab", "c"});
    ASSERT_EQ(nodes.at("directories").as_array().size(), 3u);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const json::value& node = nodes.at("directories").at(i);
        EXPECT_EQ(node.at("name"), order[i].c_str());
        EXPECT_EQ(node.at("protected"), order[i] == "a") << order[i];
    }
    json::value entries = flat(server);
    for (const auto& entry : entries.at("directories").as_array()) {
        std::string path(entry.at("path").as_string());
        EXPECT_EQ(entry.at("protected"), path == "a" || path == "a/b") << path;
    }
    std::vector<std::string> expected = {""};
    for (const auto& name : order) {
        expected.push_back(name);
        if (name == "a") expected.push_back("a/b");
    }
    EXPECT_EQ(flat_paths(entries), expected);
}

TEST(DirectoryWalks, LinksAreFollowedAndCyclesCut) {
    TestServer server;
    const fs::path root = server.media_root();
    fs::create_directories(root / "a" / "b");
    fs::create_symlink("../..", root / "a" / "b" / "up");  // back to the root
    fs::create_symlink(".", root / "a" / "self");          // to itself
    fs::create_symlink("nowhere", root / "a" / "dangling");
    TempDir outside;
    fs::create_directories(outside.path() / "x");
    fs::create_symlink(outside.path(), root / "out");  // outside the root: walked all the same

    // Each link is listed once, and a directory already on the way down is not entered again.
    json::value entries = flat(server);
    std::vector<std::string> paths = flat_paths(entries);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths,
              (std::vector<std::string>{"", "a", "a/b", "a/b/up", "a/self", "out", "out/x"}));

    json::value nodes = tree(server);
    const json::value* a = nullptr;
    for (const auto& node : nodes.at("directories").as_array()) {
        if (node.at("name") == "a") a = &node;
    }
    ASSERT_NE(a, nullptr) << nodes;
    std::vector<std::string> under_a;
    for (const auto& child : a->at("children").as_array()) {
        under_a.emplace_back(child.at("path").as_string());
        EXPECT_EQ(child.at("children").as_array().size(), child.at("name") == "b" ? 1u : 0u)
            << child;
    }
    std::sort(under_a.begin(), under_a.end());
    EXPECT_EQ(under_a, (std::vector<std::string>{"a/b", "a/self"}));
    EXPECT_EQ(occurrences(server.log(), "ERROR"), 0u) << server.log();
}

// A directory the walks can't open is listed, with nothing beneath it, and costs one error
// line per walk; its siblings are walked as usual.
void expect_one_unopenable(const TestServer& server, const std::string& shut_path) {
    json::value entries = flat(server);
    std::vector<std::string> paths = flat_paths(entries);
    EXPECT_NE(std::find(paths.begin(), paths.end(), shut_path), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "open/inner"), paths.end());
    EXPECT_EQ(occurrences(server.log(), "ERROR - Error traversing all directories: "), 1u)
        << server.log();

    json::value nodes = tree(server);
    std::string text = json::serialize(nodes);
    EXPECT_NE(text.find(R"("path":")" + shut_path +
                        R"(","type":"directory","protected":false,"children":[]})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("path":"open/inner")"), std::string::npos) << text;
    EXPECT_EQ(occurrences(server.log(), "ERROR - Directory traversal error: "), 1u) << server.log();
}

TEST(DirectoryWalks, UnreadableDirectoryEndsOnlyItsOwnWalk) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
    TestServer server;
    fs::create_directories(server.media_root() / "shut" / "hidden-inside");
    fs::create_directories(server.media_root() / "open" / "inner");
    fs::permissions(server.media_root() / "shut", fs::perms::none);
    expect_one_unopenable(server, "shut");
    fs::permissions(server.media_root() / "shut", fs::perms::owner_all);
}

// Removes `name` under the directory open as `parent` with everything in it, by descriptors,
// since its full path may be too long for path-based calls.
void remove_tree_at(int parent, const char* name) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
        DIR* dir = ::fdopendir(fd);
        std::vector<std::string> children;
        while (const dirent* entry = ::readdir(dir)) {
            std::string child = entry->d_name;
            if (child != "." && child != "..") children.push_back(child);
        }
        for (const auto& child : children) remove_tree_at(::dirfd(dir), child.c_str());
        ::closedir(dir);
    }
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) ::unlinkat(parent, name, 0);
}

TEST(DirectoryWalks, DirectoryBeyondThePathLimitEndsOnlyItsOwnWalk) {
    // Even root can't open a directory whose full path reaches PATH_MAX.
    TestServer server;
    fs::create_directories(server.media_root() / "open" / "inner");
    const std::string component(200, 'd');
    // The temporary directory's own removal goes by paths; take the deep chain away first.
    struct Cleanup {
        const fs::path& root;
        const std::string& name;
        ~Cleanup() {
            int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
            remove_tree_at(fd, name.c_str());
            ::close(fd);
        }
    } cleanup{server.media_root(), component};
    int fd = ::open(server.media_root().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string relative;
    for (std::size_t length = server.media_root().string().size(); length < PATH_MAX;) {
        ASSERT_EQ(::mkdirat(fd, component.c_str(), 0755), 0);
        int next = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        relative += (relative.empty() ? "" : "/") + component;
        length += 1 + component.size();
    }
    ASSERT_EQ(::mkdirat(fd, "below", 0755), 0);
    ::close(fd);

    expect_one_unopenable(server, relative);
}

TEST(DirectoryWalks, StoreThatCannotBeRead) {
    TestServer server;
    fs::create_directories(server.media_root() / "a" / "deeper");
    fs::create_directories(server.media_root() / "b");
    write_file(server.settings().password_file, "{\"\xFF\": {}}");  // not UTF-8: every read fails

    // The tree reads the store first and doesn't catch its failure.
    EXPECT_EQ(get(server.port(), "/api/directories").status, 500u);

    // The flat list keeps the root entry; each directory under it fails on its own mark.
    EXPECT_EQ(json::serialize(flat(server)),
              R"({"directories":[{"name":"主目录","path":"","protected":false}]})");
    EXPECT_EQ(occurrences(server.log(), "ERROR - Error traversing all directories: "), 2u)
        << server.log();
}

// Every "protected" mark in both walks: path -> mark.
std::map<std::string, bool> marks_of_tree(const json::value& nodes) {
    std::map<std::string, bool> marks;
    std::vector<const json::value*> pending{&nodes.at("directories")};
    while (!pending.empty()) {
        const json::array& level = pending.back()->as_array();
        pending.pop_back();
        for (const auto& node : level) {
            marks[std::string(node.at("path").as_string())] = node.at("protected").as_bool();
            pending.push_back(&node.at("children"));
        }
    }
    return marks;
}

std::map<std::string, bool> marks_of_flat(const json::value& entries) {
    std::map<std::string, bool> marks;
    for (const auto& entry : entries.at("directories").as_array()) {
        std::string path(entry.at("path").as_string());
        if (!path.empty()) marks[path] = entry.at("protected").as_bool();
    }
    return marks;
}

// The walks mark a folder as its access is decided: by the directory it is, not by how the
// walk spelled its way there. A key whose directory can't be found beneath the root keeps its
// text rule.
TEST(DirectoryWalks, MarksFollowTheDirectoryNotItsName) {
    TestServer server;
    const fs::path root = server.media_root();
    fs::create_directories(root / "locked" / "sub");
    fs::create_directories(root / "plain");
    fs::create_symlink("locked", root / "alias");              // the locked folder itself
    fs::create_symlink("locked/sub", root / "pub");            // a folder inside it
    fs::create_symlink("../plain", root / "locked" / "back");  // out of it again
    TempDir outside;
    fs::create_directories(outside.path() / "b");
    fs::create_symlink(outside.path(), root / "out");
    write_passwords(server, {{"locked", "pw"}, {"out/b", "pw"}});

    const std::map<std::string, bool> expected = {
        {"locked", true},    {"locked/sub", true},  {"locked/back", false}, {"alias", true},
        {"alias/sub", true}, {"alias/back", false}, {"pub", true},          {"plain", false},
        {"out", false},      {"out/b", true}};
    EXPECT_EQ(marks_of_tree(tree(server)), expected);
    EXPECT_EQ(marks_of_flat(flat(server)), expected);

    // Each mark is what a listing of that folder meets.
    for (const auto& [path, is_protected] : expected) {
        if (path.starts_with("out")) continue;  // outside the root: no listing reaches it
        const json::value listing = get(server.port(), "/api/media?subdir=" + path).json();
        EXPECT_EQ(listing.at("protected"), is_protected) << path;
    }
}

// A reply too large to keep in memory is written to a temporary file as the walk goes and sent
// from there: the same bytes as the same tree held whole.
TEST(DirectoryWalks, LargeTreeIsTheSameReplyWhateverItsSize) {
    TestServer server;
    const fs::path root = server.media_root();
    std::vector<std::string> names;
    for (int i = 0; i < 1500; ++i) {
        names.push_back(std::to_string(i) + "-" + std::string(200, 'n') + "-目录");
        fs::create_directory(root / names.back());
    }
    write_passwords(server, {{names[7], "pw"}});
    json::array nodes;
    json::array entries;
    entries.push_back(json::object{{"name", "主目录"}, {"path", ""}, {"protected", false}});
    for (const auto& name : listed_order(root, names)) {
        const bool is_protected = name == names[7];
        nodes.push_back(json::object{{"name", name},
                                     {"path", name},
                                     {"type", "directory"},
                                     {"protected", is_protected},
                                     {"children", json::array()}});
        entries.push_back(
            json::object{{"name", name}, {"path", name}, {"protected", is_protected}});
    }
    const Response whole = get(server.port(), "/api/directories");
    EXPECT_GT(whole.body.size(), 512u * 1024);  // past what is held in memory
    EXPECT_EQ(whole.header("Content-Type"), "application/json");
    EXPECT_EQ(whole.body, json::serialize(json::object{{"directories", nodes}}));
    const Response list = get(server.port(), "/api/all-directories");
    EXPECT_EQ(list.body, json::serialize(json::object{{"directories", entries}}));
    // HEAD gives the same length without the body.
    const Response head = request(server.port(), "HEAD", "/api/directories");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(whole.body.size()));
}

TEST(DirectoryWalks, MissingMediaRootGivesEmptyLists) {
    TestServer server(
        [](app::Settings& settings) { settings.video_root = settings.video_root / "not-there"; });
    EXPECT_EQ(json::serialize(tree(server)), R"({"directories":[]})");
    EXPECT_EQ(json::serialize(flat(server)), R"({"directories":[]})");
}

}  // namespace
}  // namespace tarvelin::testing
