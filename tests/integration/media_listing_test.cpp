/*
 * Asks a running TestServer for folder listings over HTTP and checks the JSON replies together
 * with the log lines they leave behind. Each test starts its own server and, apart from the one
 * whose root is missing, fills the media root before the first request. Requests go through
 * media(), which can carry an access cookie, and replies are cut down by keys_of() and names_of()
 * to plain vectors, so the order of keys and items is checked along with their presence. Refused
 * and locked folders still answer 200, so these tests judge the body rather than the status.
 */
#include "harness.hpp"
#include "protection_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <string>
#include <thread>
#include <vector>

namespace tarvelin::testing {
namespace {

namespace json = boost::json;

// A Boost.JSON object iterates in insertion order, and parsing inserts keys as they are read, so
// comparing this vector checks the order in which the server wrote them.
std::vector<std::string> keys_of(const json::object& object) {
    std::vector<std::string> keys;
    for (const auto& member : object) keys.emplace_back(member.key());
    return keys;
}

// Keeps the reply's order. A reply without "media", or with items of another shape, throws and
// fails the test instead of passing for an empty listing.
std::vector<std::string> names_of(const json::value& reply) {
    std::vector<std::string> names;
    for (const auto& item : reply.at("media").as_array()) {
        names.emplace_back(item.at("name").as_string());
    }
    return names;
}

// GET /api/media with `query` appended as it stands (already percent-encoded).
Response media(const TestServer& server, const std::string& query = "",
               const std::string& cookie = "") {
    Headers headers;
    // Without a cookie the header is left out altogether, not sent empty.
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    return get(server.port(), "/api/media" + query, headers);
}

// Sets access and modification time alike. The ASSERT leaves only this helper, so a caller carries
// on after a failure here.
void set_mtime(const fs::path& path, time_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(MediaListing, ListsSupportedFilesShortestNameFirst) {
    TestServer server;
    const fs::path root = server.media_root();
    for (const char* name : {"ep10.mp4", "aa.jpg", "c.txt", "b.mp4", "ep2.mp4", ".hidden.mp3",
                             "Clip.MP4", "noext", "movie."}) {
        write_file(root / name, "12345");
    }
    fs::create_directories(root / "sub.mp4");  // a directory is never an item
    // Done after the file is written, because writing would set a new time. 123456000 nanoseconds
    // is the fraction .123456 looked for below.
    set_mtime(root / "b.mp4", 1714558830, 123456000);

    Response response = media(server);
    ASSERT_EQ(response.status, 200u);
    json::object reply = response.json().as_object();
    EXPECT_EQ(keys_of(reply),
              (std::vector<std::string>{"media", "current_dir", "protected", "top_protected_dir"}));
    // Name lengths run 5, 6, 7, 8, 8, 11. The two names of eight characters are settled by their
    // text, "Clip.MP4" before "ep10.mp4". The names ending in ".txt", in a bare dot or in no
    // extension are gone.
    EXPECT_EQ(names_of(reply), (std::vector<std::string>{"b.mp4", "aa.jpg", "ep2.mp4", "Clip.MP4",
                                                         "ep10.mp4", ".hidden.mp3"}));
    EXPECT_EQ(reply.at("current_dir"), "");
    EXPECT_EQ(reply.at("protected"), false);
    EXPECT_TRUE(reply.at("top_protected_dir").is_null());

    const json::object& first = reply.at("media").at(0).as_object();
    EXPECT_EQ(keys_of(first),
              (std::vector<std::string>{"name", "type", "extension", "size", "modified", "path"}));
    EXPECT_EQ(first.at("type"), "video");
    EXPECT_EQ(first.at("extension"), ".mp4");
    EXPECT_EQ(first.at("size"), 5);
    EXPECT_EQ(first.at("path"), (root / "b.mp4").c_str());
    // The time keeps its fraction and is written in plain decimal.
    EXPECT_NE(response.body.find("\"modified\":1714558830.123456,"), std::string::npos)
        << response.body;

    const json::array& items = reply.at("media").as_array();
    EXPECT_EQ(items.at(1).at("type"), "image");
    EXPECT_EQ(items.at(3).at("extension"), ".mp4");  // "Clip.MP4", lower-cased
    EXPECT_EQ(items.at(5).at("type"), "audio");

    // One request, so exactly one line. Nine files were written and three have no media extension,
    // which leaves six.
    EXPECT_EQ(occurrences(server.log(), "INFO - Found 6 media files in " + root.string() + "\n"),
              1u)
        << server.log();
}

TEST(MediaListing, ManyClientsAtOnceAllGetTheWholeListing) {
    // More clients than listings produced at once: the rest wait their turn, none is dropped.
    TestServer server;
    for (int i = 0; i < 400; ++i) {
        write_file(server.media_root() / "many" / ("clip-" + std::to_string(i) + ".mp4"), "x");
    }
    // Fetched by one client alone and checked for all 400 items, so the comparisons below rest on
    // a complete listing.
    const std::string expected = media(server, "?subdir=many").body;
    ASSERT_EQ(json::parse(expected).at("media").as_array().size(), 400u);
    constexpr int CLIENTS = 16;
    // Sized before the threads start: each thread writes only its own element, so no lock is
    // needed, and the main thread reads them after the joins.
    std::vector<std::string> bodies(CLIENTS);
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.emplace_back([&, i] { bodies[i] = media(server, "?subdir=many").body; });
    }
    for (auto& client : clients) client.join();
    for (int i = 0; i < CLIENTS; ++i) EXPECT_EQ(bodies[i], expected) << i;
}

TEST(MediaListing, LinksCountAsWhatTheyPointTo) {
    TestServer server;
    const fs::path root = server.media_root();
    write_file(root / "d" / "real.mp4", "0123456789");
    // The target is relative and resolves against the link's own folder, not the working directory
    // of the test.
    fs::create_symlink("real.mp4", root / "d" / "link.mp4");
    fs::create_symlink("missing.mp4", root / "d" / "gone.mp4");  // leads nowhere: left out
    fs::create_symlink("loop.mp4", root / "d" / "loop.mp4");     // a loop: left out
    fs::create_directories(root / "d" / "folder");
    fs::create_symlink("folder", root / "d" / "dir.mp4");  // a directory: left out

    json::value reply = media(server, "?subdir=d").json();
    ASSERT_FALSE(reply.as_object().contains("error")) << reply;
    EXPECT_EQ(names_of(reply), (std::vector<std::string>{"link.mp4", "real.mp4"}));
    // Both names have eight characters and "link.mp4" sorts first, so item 0 is the link. Its size
    // is the target's 10 bytes, not the 8 bytes of the link's text, while its path stays that of
    // the link.
    EXPECT_EQ(reply.at("media").at(0).at("size"), 10);
    EXPECT_EQ(reply.at("media").at(0).at("path"), (root / "d" / "link.mp4").c_str());
}

TEST(MediaListing, NameThatIsNotUtf8IsSkippedWithAWarning) {
    TestServer server;
    const fs::path root = server.media_root();
    write_file(root / "good.mp4", "x");
    // The byte 0xFF can't occur in UTF-8. The log is expected to show it as the four characters
    // \xFF, hence the doubled backslash in the check below.
    write_file(root / "bad\xFF.mp4", "x");

    Response response = media(server);
    ASSERT_EQ(response.status, 200u);
    EXPECT_EQ(names_of(response.json()), std::vector<std::string>{"good.mp4"});
    EXPECT_NE(server.log().find("WARNING - Skipping media file whose name is not valid UTF-8: " +
                                (root / "bad\\xFF.mp4").string()),
              std::string::npos)
        << server.log();
}

TEST(MediaListing, ProtectionIsDecidedOnTheResolvedDirectory) {
    TestServer server;
    write_file(server.media_root() / "movies" / "a.mp4", "abc");
    write_file(server.media_root() / "movies" / "kids" / "k.mp4", "abc");
    write_passwords(server, {{"movies", "secret"}, {"movies/kids", "kid"}});

    // The query as sent, and "current_dir" as the server decodes it once.
    const std::pair<std::string, std::string> spellings[] = {
        {"movies", "movies"},           {"./movies", "./movies"},
        {"movies/", "movies/"},         {"movies/.", "movies/."},
        {"%6Dovies", "movies"},         {"%256Dovies", "%6Dovies"},
        {"movies/kids", "movies/kids"}, {"movies/kids/../kids", "movies/kids/../kids"},
    };
    // Each spelling must reach a protected folder. "%256Dovies" is the telling one: decoded once
    // it is "%6Dovies", which is what "current_dir" shows, yet the lock and the single item are
    // still those of "movies".
    for (const auto& [query, current_dir] : spellings) {
        SCOPED_TRACE(query);
        Response locked = media(server, "?subdir=" + query);
        ASSERT_EQ(locked.status, 200u);
        json::object reply = locked.json().as_object();
        EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"media", "current_dir", "protected",
                                                            "top_protected_dir"}));
        EXPECT_EQ(reply.at("media"), json::array());
        EXPECT_EQ(reply.at("current_dir"), current_dir.c_str());
        EXPECT_EQ(reply.at("protected"), true);
        // The outermost protected folder is the one reported, so "movies/kids" names "movies"
        // although it has a password of its own.
        EXPECT_EQ(reply.at("top_protected_dir"), "movies");

        // The nested key's own cookie opens nothing while "movies" is protected.
        EXPECT_EQ(media(server, "?subdir=" + query, access_cookie("movies/kids", "kid"))
                      .json()
                      .at("media"),
                  json::array());

        json::value opened =
            media(server, "?subdir=" + query, access_cookie("movies", "secret")).json();
        EXPECT_EQ(opened.at("protected"), true);
        EXPECT_EQ(opened.at("top_protected_dir"), "movies");
        // Both folders hold one file directly; the "kids" folder inside "movies" is not an item.
        EXPECT_EQ(opened.at("media").as_array().size(), 1u);
    }
    EXPECT_EQ(occurrences(server.log(), "WARNING"), 0u) << server.log();  // the check is silent
}

TEST(MediaListing, RefusedMissingAndBlankPaths) {
    TestServer server;
    write_file(server.media_root() / "b.mp4", "x");

    Response refused = media(server, "?subdir=../");
    EXPECT_EQ(refused.status, 200u);
    // The whole body is compared, so this also checks that a refusal carries neither "protected"
    // nor "top_protected_dir".
    EXPECT_EQ(refused.body, R"({"media":[],"current_dir":"../","error":"无效路径（越权访问）"})");
    EXPECT_NE(server.log().find("ERROR - Error getting media list: 无效路径（越权访问）\n"),
              std::string::npos)
        << server.log();

    // A file in place of a folder, a missing folder and a missing parent all give the same empty
    // reply, with no "error" key.
    for (const char* query : {"b.mp4", "nowhere", "nowhere/deeper"}) {
        Response missing = media(server, std::string("?subdir=") + query);
        EXPECT_EQ(missing.status, 200u);
        EXPECT_EQ(missing.body, std::string(R"({"media":[],"current_dir":")") + query + "\"}");
    }

    // White space only (a space and an ideographic space) lists the root, keeping the text.
    json::value blank = media(server, "?subdir=%20%E3%80%80").json();
    EXPECT_EQ(blank.at("current_dir"), " \u3000");
    EXPECT_EQ(names_of(blank), std::vector<std::string>{"b.mp4"});
    EXPECT_EQ(blank.at("protected"), false);
    EXPECT_TRUE(blank.at("top_protected_dir").is_null());

    // An empty subdir is the root as well.
    EXPECT_EQ(names_of(media(server, "?subdir=").json()), std::vector<std::string>{"b.mp4"});
}

TEST(MediaListing, DirectoryThatCannotBeReadFailsTheListing) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
    TestServer server;
    const fs::path shut = server.media_root() / "shut";
    write_file(shut / "a.mp4", "x");
    fs::permissions(shut, fs::perms::owner_exec);  // enterable, not listable

    json::value reply = media(server, "?subdir=shut").json();
    // Restored before the checks, because at() throws on a missing key and would leave the folder
    // unreadable.
    fs::permissions(shut, fs::perms::owner_all);
    EXPECT_EQ(reply.at("media"), json::array());
    EXPECT_NE(std::string(reply.at("error").as_string()).find("Permission denied"),
              std::string::npos);
    EXPECT_NE(server.log().find("ERROR - Error getting media list: "), std::string::npos);
}

TEST(MediaListing, MissingMediaRootAnswersMissing) {
    TestServer server(
        [](app::Settings& settings) { settings.video_root = settings.video_root / "not-there"; });
    EXPECT_EQ(media(server).body, R"({"media":[],"current_dir":""})");
}

}  // namespace
}  // namespace tarvelin::testing
