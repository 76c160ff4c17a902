/*
 * Drives a running server over HTTP: each test puts files on disk, asks `/api/search` and compares
 * the set of paths that comes back. Indexing goes on in the background, so most tests lay out the
 * tree in the settings callback, before the server starts, and call `wait_indexed` before they
 * trust a result. Changes made behind the server's back are then awaited with `eventually`, while
 * a plain `found` demands that the answer be right at the first asking. Searches are rate limited
 * by address, so a test either lifts the limit with `unlimited_rate` or sets a small allowance and
 * counts what it spends.
 */
#include "harness.hpp"
#include "protection_files.hpp"
#include "raw_socket.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarvelin::testing {
namespace {

namespace json = boost::json;
using Paths = std::set<std::string>;

// Needed wherever a test polls: `eventually` sends a search about every 20 ms, up to some 75 in
// its default 1.5 seconds, and a search past the allowance is answered with 429 and an error in
// place of results. It can be given to `TestServer` as it is or called from a larger settings
// callback.
void unlimited_rate(app::Settings& settings) {
    settings.search_rate_per_second = 1e6;
    settings.search_burst = 1e6;
}

// The query is percent-encoded down to the unreserved characters, so spaces, "&", "+" and Chinese
// text reach the server as part of `q`. `extra` is appended untouched: it must begin with "&" and
// be encoded already, as "&kind=dir" is. An empty `cookie` sends no Cookie header at all.
Response search(const TestServer& server, const std::string& query, const std::string& extra = "",
                const std::string& cookie = "") {
    Headers headers;
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    return get(server.port(),
               "/api/search?q=" + boost::urls::encode(query, boost::urls::unreserved_chars) + extra,
               headers);
}

// Gathers the paths in a set, so comparisons don't depend on the order of the results. It expects
// a successful reply, since an error body holds no "results".
Paths paths_of(const Response& response) {
    Paths paths;
    // `as_array()` refers into this value, so it is kept in a local that outlives the loop.
    const json::value reply = response.json();
    for (const auto& item : reply.at("results").as_array()) {
        paths.emplace(item.at("path").as_string());
    }
    return paths;
}

Paths found(const TestServer& server, const std::string& query, const std::string& cookie = "") {
    return paths_of(search(server, query, "", cookie));
}

// Polls until `done` holds or the time is up; changes must show within a second.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(1500)) {
    // The steady clock keeps the limit true even if the system time is set while a test runs.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last try after the deadline: the change may have landed during the final sleep, or
    // `done` itself may have been slow.
    return done();
}

// The query is of no matter here, as the "indexing" flag alone is read. Every poll is a search and
// takes from the allowance, so the tests that call this lift the rate first. A failed ASSERT
// leaves this helper but not the test that called it.
void wait_indexed(const TestServer& server) {
    ASSERT_TRUE(eventually([&] { return !search(server, "x").json().at("indexing").as_bool(); },
                           std::chrono::seconds(10)));
}

// Six folders count towards the index: Movies with its two subfolders, Photos with one, and Music.
// The five media files join them, while `notes.txt` and everything under `.hidden` stay out. The
// contents matter in one place: the three bytes of `wedding-video.MP4` are the size checked later.
void build_library(const fs::path& root) {
    write_file(root / "Movies/电影合集/老电影.mkv", "12345");
    write_file(root / "Movies/Wedding 2019/wedding-video.MP4", "123");
    write_file(root / "Movies/Wedding 2019/notes.txt", "not media");
    write_file(root / "Photos/生日/生日快乐.jpg", "1");
    write_file(root / "Music/Ｂｅａｔｌｅｓ - Help!.mp3", "1");
    write_file(root / "Music/ep.01 (live).flac", "1");
    write_file(root / ".hidden/secret wedding.mp4", "1");
}

TEST(Search, AnswersQueriesWithTheirShape) {
    // The library is there before the server starts, as it is at a real start.
    TestServer server([](app::Settings& settings) {
        unlimited_rate(settings);
        build_library(settings.video_root);
    });
    wait_indexed(server);

    // The sets are compared whole, so a result too many fails as well as one missing. "快乐 生日"
    // names its words in the opposite order to the file name, and the folder "生日" must not come up
    // because it has just one of them. The Beatles query differs from the file in letter case, and
    // its "help!" is in ordinary width while the band's name is full-width.
    const std::vector<std::pair<std::string, Paths>> cases = {
        {"WEDDING", {"Movies/Wedding 2019", "Movies/Wedding 2019/wedding-video.MP4"}},
        {"ＢＥＡＴＬＥＳ help!", {"Music/Ｂｅａｔｌｅｓ - Help!.mp3"}},
        {"电影", {"Movies/电影合集", "Movies/电影合集/老电影.mkv"}},
        {"快乐 生日", {"Photos/生日/生日快乐.jpg"}},
        {"ep.01 (live)", {"Music/ep.01 (live).flac"}},
        {"notes", {}},   // not media
        {"secret", {}},  // under a folder whose name begins with "."
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(found(server, query), expected) << query;

    // Both words have to match: the folder "Wedding 2019" lacks "video", which leaves a total of
    // 1.
    Response response = search(server, "wedding video");
    ASSERT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_EQ(response.body.substr(0, 12), R"({"results":[)");
    const json::object reply = response.json().as_object();
    // A Boost.JSON object keeps its members in the order they were parsed, so this list checks the
    // order in the reply and not just which names are there.
    std::vector<std::string> keys;
    for (const auto& member : reply) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"results", "total", "indexing", "indexed"}));
    EXPECT_EQ(reply.at("total").as_int64(), 1);
    EXPECT_EQ(reply.at("indexed").as_int64(), 11);  // 6 folders, 5 media files
    const json::object& item = reply.at("results").as_array().at(0).as_object();
    keys.clear();
    for (const auto& member : item) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "kind", "size", "mtime"}));
    EXPECT_EQ(item.at("name").as_string(), "wedding-video.MP4");
    EXPECT_EQ(item.at("kind").as_string(), "video");
    EXPECT_EQ(item.at("size").as_int64(), 3);
    // Seconds since 1970: 1.6e9 falls in September 2020, so a file written a moment ago must lie
    // above it. A time counted from a different epoch could fall below.
    EXPECT_GT(item.at("mtime").as_double(), 1.6e9);

    // Without the kind, the video inside the folder would match "wedding" too.
    EXPECT_EQ(paths_of(search(server, "wedding", "&kind=dir")), (Paths{"Movies/Wedding 2019"}));
}

TEST(Search, RefusesBadQueries) {
    // With no refill, the burst of 3 is all this address ever gets. `wait_indexed` is left out on
    // purpose of the count, since its polls would use the allowance up.
    TestServer server([](app::Settings& settings) {
        settings.search_rate_per_second = 0;
        settings.search_burst = 3;
    });
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/search", "搜索词不能为空"},
        {"/api/search?q=", "搜索词不能为空"},
        {"/api/search?q=%20%E3%80%80+", "搜索词不能为空"},  // spaces, the ideographic one too
        {"/api/search?q=" + std::string(101, 'a'), "搜索词过长（最多 100 个字符）"},
        {"/api/search?q=a&kind=text", "不支持的类型: text（可选 video、audio、image、dir）"},
    };
    // Five bad queries go out against an allowance of 3. If they were charged, the last of them
    // would get 429 instead of 400, and the good searches below would be refused.
    for (const auto& [target, detail] : cases) {
        Response response = get(server.port(), target);
        EXPECT_EQ(response.status, 400u) << target;
        EXPECT_EQ(response.body, json::serialize(json::object{{"detail", detail}})) << target;
    }
    // Bad queries take nothing from the allowance; past it the service asks to slow down.
    EXPECT_EQ(get(server.port(), "/api/search?q=" + std::string(100, 'a')).status, 200u);
    // These two and the search of exactly 100 characters, the longest allowed, make up the burst
    // of 3, so the next one is the first to be refused.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(get(server.port(), "/api/search?q=a").status, 200u);
    Response refused = get(server.port(), "/api/search?q=a");
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.json().at("detail").as_string(), "搜索请求过于频繁，请稍后再试");
}

// A search sent from another loopback address (host order), standing for another machine: its
// status.
unsigned search_status_from(const TestServer& server, in_addr_t source) {
    RawSocket client(server.port(), 0, source);
    // "Connection: close" has the server end the connection after its reply, so the read need not
    // wait for more on an idle one.
    client.send("GET /api/search?q=a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string reply = client.receive(std::chrono::seconds(5));
    // The status follows the nine characters of "HTTP/1.1 ", at positions 9 to 11. A reply too
    // short to hold it gives 0, which equals none of the expected statuses.
    return reply.size() > 12 ? static_cast<unsigned>(std::stoi(reply.substr(9, 3))) : 0;
}

TEST(Search, OneAddressHammeringLeavesTheOthersServed) {
    TestServer server([](app::Settings& settings) {
        settings.search_rate_per_second = 0;  // nothing refills while the test runs
        settings.search_burst = 5;
    });
    // One client looping over a keep-alive connection takes its own allowance, then is told to
    // slow down...
    std::size_t served = 0, refused = 0;
    for (int i = 0; i < 40; ++i) {
        const unsigned status = get(server.port(), "/api/search?q=a").status;
        // The two are counted apart, so a status other than 200 or 429 would leave the sum short
        // of 40 and fail the checks below.
        served += status == 200;
        refused += status == 429;
    }
    EXPECT_EQ(served, 5u);
    EXPECT_EQ(refused, 35u);
    // ...while another address still has all of its own.
    const in_addr_t other = INADDR_LOOPBACK + 1;  // 127.0.0.2
    for (int i = 0; i < 5; ++i) EXPECT_EQ(search_status_from(server, other), 200u) << i;
    // The sixth search is refused: the second address has an allowance of the same size, not a
    // free pass.
    EXPECT_EQ(search_status_from(server, other), 429u);
}

TEST(Search, ALockedFolderIsNeitherMatchedNorCountedNorTimed) {
    constexpr int HIDDEN = 2000;
    TestServer server([](app::Settings& settings) {
        unlimited_rate(settings);
        const fs::path& root = settings.video_root;
        write_file(root / "open/holiday.mp4", "1");
        write_file(root / "locked/zqxj secret.mp4", "1");
        for (int i = 0; i < HIDDEN; ++i) {
            write_file(root / "locked/many" / ("clip " + std::to_string(i) + ".mp4"), "1");
        }
    });
    write_passwords(server, {{"locked", "pw"}});
    wait_indexed(server);

    // What this request may see: "open", its file and the locked folder's own entry.
    for (const char* guess : {"zqxj", "zqxj secret", "clip 17", "many", "no such name"}) {
        // "no such name" is the yardstick: guesses that do hit something in the locked folder must
        // get the same empty answer as one that hits nothing anywhere.
        const Response response = search(server, guess);
        ASSERT_EQ(response.status, 200u) << guess;
        const json::value reply = response.json();
        EXPECT_TRUE(reply.at("results").as_array().empty()) << guess;
        EXPECT_EQ(reply.at("total").as_int64(), 0) << guess;
        EXPECT_EQ(reply.at("indexed").as_int64(), 3) << guess;
        // A time would tell a guesser how much work the hidden entries caused, even with the
        // counts held back.
        EXPECT_FALSE(response.header("Server-Timing")) << guess;
    }
    EXPECT_EQ(found(server, "locked"), (Paths{"locked"}));

    // With the folder's cookie, all of it is there, timed.
    const std::string cookie = access_cookie("locked", "pw");
    const Response opened = search(server, "zqxj", "", cookie);
    EXPECT_EQ(paths_of(opened), (Paths{"locked/zqxj secret.mp4"}));
    // To the 3 entries visible without the cookie it adds "zqxj secret.mp4", the folder "many" and
    // its 2000 clips: 2005 in all.
    EXPECT_EQ(opened.json().at("indexed").as_int64(), 3 + 2 + HIDDEN);
    EXPECT_TRUE(opened.header("Server-Timing"));
}

TEST(Search, ProtectedFoldersShowTheirInsidesOnlyWithTheCookie) {
    TestServer server([](app::Settings& settings) {
        unlimited_rate(settings);
        const fs::path& root = settings.video_root;
        write_file(root / "family/birthday/party.mp4", "1");
        write_file(root / "family/kids/party.jpg", "1");
        write_file(root / "open/party.mp3", "1");
    });
    // One lock lies inside another. The inner password alone opens nothing, because the outer
    // folder is still shut, while the outer one also shows "family/kids" despite that folder's own
    // password.
    write_passwords(server, {{"family/kids", "inner"}, {"family", "outer"}});
    wait_indexed(server);

    const Paths outside = {"open/party.mp3"};
    EXPECT_EQ(found(server, "party"), outside);
    // The locked folder's own name is shown, as the folder tree shows it; nothing inside it.
    EXPECT_EQ(found(server, "family"), (Paths{"family"}));
    EXPECT_EQ(found(server, "party", access_cookie("family/kids", "inner")), outside);
    EXPECT_EQ(found(server, "party", access_cookie("family", "wrong")), outside);
    const Paths all = {"family/birthday/party.mp4", "family/kids/party.jpg", "open/party.mp3"};
    EXPECT_EQ(found(server, "party", access_cookie("family", "outer")), all);
    // The total counts what this request may see, 1 of the 3 matches, so it doesn't give away that
    // others exist.
    EXPECT_EQ(search(server, "party").json().at("total").as_int64(), 1);
    EXPECT_EQ(
        search(server, "party", "", access_cookie("family", "outer")).json().at("total").as_int64(),
        3);
}

TEST(Search, FollowsChangesMadeByOtherProcesses) {
    TestServer server([](app::Settings& settings) {
        unlimited_rate(settings);
        write_file(settings.video_root / "a/old.mp4", "1");
    });
    const fs::path root = server.media_root();
    wait_indexed(server);

    write_file(root / "a/new holiday.mp4", "1");
    EXPECT_TRUE(eventually([&] { return found(server, "holiday") == Paths{"a/new holiday.mp4"}; }));

    fs::rename(root / "a/new holiday.mp4", root / "a/renamed trip.mkv");
    // Both halves are in one condition, so the old name must be gone and the new one present in
    // the same round. The extension changes too, from one video type to another.
    EXPECT_TRUE(eventually([&] {
        return found(server, "holiday").empty() &&
               found(server, "trip") == Paths{"a/renamed trip.mkv"};
    }));

    fs::remove(root / "a/renamed trip.mkv");
    EXPECT_TRUE(eventually([&] { return found(server, "trip").empty(); }));

    // A folder made elsewhere with files already in it, then moved, then deleted.
    const fs::path outside = server.app_dir() / "staging";
    write_file(outside / "deep/inner/clip.webm", "1");
    fs::rename(outside, root / "a/arrived");
    EXPECT_TRUE(eventually(
        [&] { return found(server, "clip") == Paths{"a/arrived/deep/inner/clip.webm"}; }));
    write_file(root / "a/arrived/deep/inner/second.webm", "1");  // watched after arriving
    EXPECT_TRUE(eventually([&] { return found(server, "second").size() == 1; }));
    // Moved within the library, every entry below takes a new path. The comparison is exact, so a
    // clip still listed under "a/arrived" would fail it.
    fs::rename(root / "a/arrived", root / "moved");
    EXPECT_TRUE(eventually(
        [&] { return found(server, "clip webm") == Paths{"moved/deep/inner/clip.webm"}; }));
    fs::remove_all(root / "moved");
    EXPECT_TRUE(
        eventually([&] { return found(server, "webm").empty() && found(server, "deep").empty(); }));
    // The file nobody touched has to survive all the moves and removals around it.
    EXPECT_EQ(found(server, "old"), (Paths{"a/old.mp4"}));
}

TEST(Search, OwnUploadsAndFoldersAreFoundAtOnce) {
    TestServer server(unlimited_rate);
    wait_indexed(server);
    Response made = post_form(server.port(), "/api/create-directory", {{"new_dir", "假期"}});
    ASSERT_EQ(made.status, 200u);
    // Asked once, without `eventually`: the folder must be in the index by the time the request
    // that made it is answered. The same holds for both uploads below.
    EXPECT_EQ(found(server, "假期"), (Paths{"假期"}));
    Response uploaded =
        post_multipart(server.port(), "/api/upload-media", {{"target_dir", "假期/海边"}},
                       FilePart{"file", "Beach Day.JPG", "jpeg", "image/jpeg"});
    ASSERT_EQ(uploaded.status, 200u);
    ASSERT_TRUE(uploaded.json().at("success").as_bool()) << uploaded.body;
    EXPECT_EQ(found(server, "beach"), (Paths{"假期/海边/Beach Day.JPG"}));
    // The photo's own name has no "海边" in it; it matches through the folder it lies in.
    EXPECT_EQ(found(server, "海边"), (Paths{"假期/海边", "假期/海边/Beach Day.JPG"}));

    // A resumable upload, created with all of its bytes ("Sea Walk.mp4" into "假期/海边").
    Response resumable =
        request(server.port(), "POST", "/api/uploads/",
                {{"Tus-Resumable", "1.0.0"},
                 {"Upload-Length", "4"},
                 {"Upload-Metadata", "filename U2VhIFdhbGsubXA0,target_dir 5YGH5pyfL+a1t+i+uQ=="},
                 {"Content-Type", "application/offset+octet-stream"}},
                "mp4!");
    ASSERT_EQ(resumable.status, 201u) << resumable.body;
    // The offset equals the declared length of 4, so the creating request finished the upload and
    // no further request has to send data before the file can be found.
    EXPECT_EQ(resumable.header("Upload-Offset"), "4");
    EXPECT_EQ(found(server, "sea walk"), (Paths{"假期/海边/Sea Walk.mp4"}));
}

TEST(Search, SnapshotFromAnOlderTreeIsCorrected) {
    TempDir shared;
    const fs::path media = fs::canonical(shared.path()) / "media";
    const fs::path cache = fs::canonical(shared.path()) / "cache";
    // Both servers get the same media and cache folders, which is what lets the second find the
    // snapshot the first left behind.
    auto same_places = [&](app::Settings& settings) {
        unlimited_rate(settings);
        settings.video_root = media;
        settings.cache_dir = cache.string();
    };
    write_file(media / "kept/kept one.mp4", "1");
    write_file(media / "kept/renamed before.mp4", "1");
    write_file(media / "dropped/dropped one.mp4", "1");
    write_file(media / "kept/deeper/stays.mp3", "1");
    {
        // The block ends the first server, so the snapshot must be on disk once it has shut down,
        // and the changes that follow happen with no server running.
        TestServer first(same_places);
        wait_indexed(first);
        EXPECT_EQ(found(first, "one").size(), 2u);
    }
    ASSERT_TRUE(fs::exists(cache / "search-index.bin"));

    // Changed while nothing watched.
    fs::remove_all(media / "dropped");
    fs::rename(media / "kept/renamed before.mp4", media / "kept/renamed after.mp4");
    write_file(media / "kept/deeper/added later.mp4", "1");
    write_file(media / "fresh/brand new.mp4", "1");

    TestServer second(same_places);
    // Seven is the count of the old tree: the folders kept, kept/deeper and dropped with their
    // four files. The tree now on disk has 8 entries, so the 7 shows that the old state was loaded
    // before it was corrected.
    EXPECT_TRUE(eventually(
        [&] { return second.log().find("搜索索引已从快照载入: 7 项") != std::string::npos; }));
    // The line logged for a newly built index must be absent: the second server has to mend the
    // snapshot instead of starting over.
    EXPECT_EQ(second.log().find("搜索索引已建立"), std::string::npos);
    // Covers a removal, a rename, a file added to a known folder, a folder that is wholly new and
    // a file left alone. They share one condition because the corrections need not arrive
    // together.
    EXPECT_TRUE(eventually([&] {
        return found(second, "one") == Paths{"kept/kept one.mp4"} &&
               found(second, "renamed") == Paths{"kept/renamed after.mp4"} &&
               found(second, "later") == Paths{"kept/deeper/added later.mp4"} &&
               found(second, "new") == Paths{"fresh/brand new.mp4"} &&
               found(second, "stays") == Paths{"kept/deeper/stays.mp3"};
    }));
    // And it keeps following changes afterwards.
    write_file(media / "kept/deeper/after start.mp4", "1");
    EXPECT_TRUE(eventually([&] { return found(second, "start").size() == 1; }));
}

TEST(Search, LoweredWatchLimitStillGivesCorrectResults) {
    TestServer server([](app::Settings& settings) {
        unlimited_rate(settings);
        // There are five folders besides the root and at most two watches, so at least three of
        // the five go unwatched whichever are picked.
        settings.search_watch_limit = 2;
        for (const char* dir : {"a", "a/b", "a/b/c", "d", "d/e"}) {
            fs::create_directories(settings.video_root / dir);
        }
    });
    const fs::path root = server.media_root();
    wait_indexed(server);
    const std::string line = "目录监视数已达上限（2），无法监视的目录将在搜索时重新读取";
    EXPECT_EQ(occurrences(server.log(), line), 1u);

    // No waiting: the folders without a watch are read again when a search asks.
    write_file(root / "a/b/c/one.mp4", "1");
    write_file(root / "d/e/two.mp4", "1");
    // Folders made inside one another after the start: reading "d/e" again isn't enough, the
    // server must go on down into what it finds there.
    fs::create_directories(root / "d/e/f/g");
    write_file(root / "d/e/f/g/three.mp4", "1");
    EXPECT_EQ(found(server, "mp4"), (Paths{"a/b/c/one.mp4", "d/e/f/g/three.mp4", "d/e/two.mp4"}));
    // The move touches two folders far apart in the tree. The exact comparison below wants the
    // file at its new path and no longer at the old one.
    fs::rename(root / "d/e/two.mp4", root / "a/b/c/two.mp4");
    fs::remove_all(root / "d/e/f");
    EXPECT_EQ(found(server, "mp4"), (Paths{"a/b/c/one.mp4", "a/b/c/two.mp4"}));
    // Still a single line in the log, though more folders have appeared and two searches have run
    // since the limit was reached.
    EXPECT_EQ(occurrences(server.log(), line), 1u);
}

}  // namespace
}  // namespace tarvelin::testing
