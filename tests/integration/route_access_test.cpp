// Every route of the route table, asked for a place inside a locked folder: by its name, through
// a link to it, and by another letter case on a file system that ignores case. Each route that
// names a place refuses without the folder's cookie and serves with it; the service's own hidden
// folders are refused on every such route. The cases are made from the table itself, so a route
// added without a declaration, or with one this test can't ask, fails here.
#include "access/route.hpp"
#include "casefold_mount.hpp"
#include "exfat_mount.hpp"
#include "harness.hpp"
#include "protection_files.hpp"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace tarvelin::testing {
namespace {

using Target = http::Access::Target;

// What a path-naming route needs besides the path to answer with success.
const std::map<std::string, std::string> EXTRA_QUERY = {
    {"/api/thumbnail/", "?size=160"},
    {"/api/subtitles/", "?sidecar=film.srt"},
};

std::string describe(const http::Route& route) {
    return route.method + " " + route.path;
}

// The library: "Movies" locked, holding a short film with its subtitles; "Shortcut" a link to it.
void fill_library(const fs::path& media) {
    const fs::path fixtures = generated_fixtures("make-fixtures", "media_fixtures");
    ASSERT_FALSE(fixtures.empty());
    fs::create_directories(media / "Movies" / "Sub");
    fs::copy_file(fixtures / "tail.mp4", media / "Movies" / "film.mp4");
    write_file(media / "Movies" / "film.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n");
    fs::create_directories(media / ".tarvelin-uploads");
    fs::copy_file(fixtures / "tail.mp4", media / ".tarvelin-uploads" / "film.mp4");
    write_file(media / ".tarvelin-uploads" / "film.srt", "1\n00:00:00,000 --> 00:00:01,000\nHi\n");
}

// How each kind of route tells a locked folder, and what it serves.
struct Outcome {
    bool refused_by_lock = false;
    bool served = false;
    std::string text;
};

class RouteTable {
  public:
    explicit RouteTable(const TestServer& server) : server_(server) {}

    // Asks `route` for the place `folder` names (a folder for directory targets, the film in it
    // for file targets).
    Outcome ask(const http::Route& route, const std::string& folder, const Headers& cookie) {
        const auto port = server_.port();
        const http::Access& access = route.access;
        Outcome out;
        switch (access.target) {
            case Target::path: {
                const auto extra = EXTRA_QUERY.find(route.path);
                const Response reply =
                    get(port,
                        route.path + folder + "/film.mp4" +
                            (extra == EXTRA_QUERY.end() ? std::string() : extra->second),
                        cookie);
                out.text = std::to_string(reply.status) + " " + reply.body.substr(0, 300);
                out.refused_by_lock =
                    reply.status == 403 && reply.body == R"({"detail":"需要密码访问"})";
                out.served = reply.status >= 200 && reply.status < 300 && !reply.body.empty();
                return out;
            }
            case Target::query: {
                const Response reply =
                    get(port, route.path + "?" + access.field + "=" + folder, cookie);
                out.text = reply.body.substr(0, 300);
                const auto json = reply.json().as_object();
                out.refused_by_lock = json.contains("protected") && json.at("protected") == true &&
                                      reply.body.find("film.mp4") == std::string::npos;
                out.served = reply.body.find("film.mp4") != std::string::npos;
                return out;
            }
            case Target::form: {
                Headers fields{{access.field, folder}};
                for (const auto& required : route.required_fields) {
                    if (required != access.field) {
                        fields.emplace_back(required, "made-" + std::to_string(++made_));
                    }
                }
                const Response reply = post_form(port, route.path, fields, cookie);
                out.text = std::to_string(reply.status) + " " + reply.body;
                out.refused_by_lock =
                    reply.status == 403 && reply.body == R"({"detail":"需要密码访问"})";
                out.served = reply.status == 200 && reply.json().at("success") == true;
                return out;
            }
            case Target::upload: {
                const Response reply = post_multipart(
                    port, route.path, {{access.field, folder}},
                    FilePart{"file", "up" + std::to_string(++made_) + ".mp4", "data"}, cookie);
                out.text = std::to_string(reply.status) + " " + reply.body;
                const auto json = reply.json();
                out.refused_by_lock = json.at("success") == false &&
                                      json.at("message") == "无权访问该目录，请先验证密码";
                out.served = json.at("success") == true;
                return out;
            }
            case Target::own: {
                // The only route that names its place in its own protocol: tus creation.
                EXPECT_EQ(describe(route), "POST /api/uploads/")
                    << "a new route names its place in its own protocol: teach this test to ask it";
                Headers headers = cookie;
                headers.emplace_back("Tus-Resumable", "1.0.0");
                headers.emplace_back("Upload-Length", "4");
                headers.emplace_back("Upload-Metadata",
                                     "filename " + base64("t" + std::to_string(++made_) + ".mp4") +
                                         ",target_dir " + base64(folder));
                const Response reply = request(port, "POST", route.path, headers);
                out.text = std::to_string(reply.status) + " " + reply.body;
                out.refused_by_lock =
                    reply.status == 403 && reply.body.find("无权访问该目录") != std::string::npos;
                out.served = reply.status == 201;
                return out;
            }
            default:
                ADD_FAILURE() << describe(route) << ": not a route that names a place";
                return out;
        }
    }

  private:
    const TestServer& server_;
    static inline int made_ = 0;  // names made are new across every table asked
};

bool names_a_place(const http::Route& route) {
    const Target target = route.access.target;
    return target == Target::path || target == Target::query || target == Target::form ||
           target == Target::upload || target == Target::own;
}

// The table asked for `locked` (a spelling of the locked folder) on `server`, where the
// password file's key for it is `key`.
void check_every_route(const TestServer& server, const std::string& locked,
                       const std::string& key = "Movies") {
    RouteTable table(server);
    const Headers cookie{{"Cookie", access_cookie(key, "pw")}};
    int asked = 0;
    for (const http::Route& route : server.routes()) {
        SCOPED_TRACE(describe(route) + " for " + locked);
        if (!names_a_place(route)) continue;
        ++asked;
        const Outcome without = table.ask(route, locked, {});
        EXPECT_TRUE(without.refused_by_lock) << without.text;
        EXPECT_FALSE(without.served) << without.text;
        const Outcome with = table.ask(route, locked, cookie);
        EXPECT_TRUE(with.served) << with.text;
    }
    EXPECT_GT(asked, 0);
}

TEST(RouteAccessTable, EveryRouteDeclaresWhatItNames) {
    const TestServer server;
    for (const http::Route& route : server.routes()) {
        EXPECT_NE(route.access.target, Target::undeclared) << describe(route);
        const Target target = route.access.target;
        if (target == Target::query || target == Target::form || target == Target::upload) {
            EXPECT_FALSE(route.access.field.empty()) << describe(route);
        }
    }
}

TEST(RouteAccessTable, ARouteWithoutADeclarationIsRefusedAtStart) {
    const TestServer server;
    library::MediaRoot root(server.media_root());
    protection::PasswordStore store(server.app_dir(), server.settings().password_file, {});
    EXPECT_THROW(access::guarded(root, store, {.method = "GET", .path = "/api/new"},
                                 [](http::Request&, access::Gate&) { return http::Reply{}; }),
                 std::logic_error);
}

TEST(RouteAccessTable, ALockedFolderByNameAndThroughALink) {
    const TestServer server;
    fill_library(server.media_root());
    fs::create_directory_symlink("Movies", server.media_root() / "Shortcut");
    write_passwords(server, {{"Movies", "pw"}});
    for (const std::string spelling : {"Movies", "Shortcut", "Movies/Sub/.."}) {
        check_every_route(server, spelling);
    }
}

TEST(RouteAccessTable, ALockedFolderByAnotherLetterCaseOnACaseFoldingDisk) {
    TempDir t;
    const fs::path disk = t.path() / "disk";
    const fs::path mounted = t.path() / "mnt";
    CaseFoldingMount mount(disk, mounted);
    if (!mount.why_not().empty()) GTEST_SKIP() << mount.why_not();
    fill_library(disk);
    const TestServer server([&](app::Settings& settings) { settings.video_root = mounted; });
    write_passwords(server, {{"Movies", "pw"}});
    for (const std::string spelling : {"movies", "MOVIES", "Movies"}) {
        check_every_route(server, spelling);
    }
}

// exFAT through exfat-fuse, mounted as a folder of the library: one folder for every spelling,
// but each spelling looked up gets an inode number of its own, so no identity tells "movies"
// from "Movies". The key, set by any spelling, holds for every spelling on every route, through
// a link from the library's own disk that spells it otherwise too, and the walks mark the
// folder (by its name on the disk), what lies in it and the link.
TEST(RouteAccessTable, ALockedFolderByAnotherLetterCaseOnExfatThroughFuse) {
    TempDir t;
    const fs::path library = t.path() / "library";
    ExfatMount mount(t.path() / "disk.img", library / "usb");
    if (!mount.why_not().empty()) GTEST_SKIP() << mount.why_not();
    fill_library(mount.path());
    fs::create_directory_symlink("usb/MOVIES", library / "Shortcut");
    struct stat one {
    }, other{};
    ASSERT_EQ(::stat((mount.path() / "Movies").c_str(), &one), 0);
    ASSERT_EQ(::stat((mount.path() / "movies").c_str(), &other), 0);
    ASSERT_NE(one.st_ino, other.st_ino) << "exfat-fuse gives both spellings one inode now";
    for (const std::string key : {"usb/Movies", "usb/movies", "usb/MOVIES"}) {
        SCOPED_TRACE("key " + key);
        const TestServer server([&](app::Settings& settings) {
            settings.video_root = library;
            settings.uploads.free_margin = 0;  // a small disk
        });
        write_passwords(server, {{key, "pw"}});
        for (const std::string spelling :
             {"usb/movies", "usb/MOVIES", "usb/Movies", "usb/mOvIeS/Sub/..", "Shortcut"}) {
            check_every_route(server, spelling, key);
        }
        const auto port = server.port();
        const std::string tree = get(port, "/api/directories").body;
        for (const std::string node :
             {R"("name":"Movies","path":"usb/Movies","type":"directory","protected":true)",
              R"("name":"Sub","path":"usb/Movies/Sub","type":"directory","protected":true)",
              R"("name":"Shortcut","path":"Shortcut","type":"directory","protected":true)",
              R"("name":"Sub","path":"Shortcut/Sub","type":"directory","protected":true)"}) {
            EXPECT_NE(tree.find(node), std::string::npos) << node << "\n" << tree;
        }
        const std::string flat = get(port, "/api/all-directories").body;
        EXPECT_NE(flat.find(R"("path":"usb/Movies","protected":true)"), std::string::npos) << flat;
        EXPECT_NE(flat.find(R"("path":"Shortcut/Sub","protected":true)"), std::string::npos)
            << flat;
        EXPECT_EQ(occurrences(flat, R"("protected":false)"), 2u) << flat;  // the root and usb
        // Search shows the film, where the disk holds it, only to the cookie's holder.
        bool indexed = false;
        for (int i = 0; i < 100 && !indexed; ++i) {
            const Response reply = get(port, "/api/search?q=film");
            indexed = reply.status == 200 && !reply.json().at("indexing").as_bool();
            if (!indexed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(indexed);
        // The routes above told the index of the folder by the other spellings too: none of
        // them shows either.
        const std::string hidden = get(port, "/api/search?q=film").body;
        EXPECT_EQ(hidden.find("film.mp4"), std::string::npos) << hidden;
        const std::string shown =
            get(port, "/api/search?q=film", {{"Cookie", access_cookie(key, "pw")}}).body;
        EXPECT_NE(shown.find("usb/Movies/film.mp4"), std::string::npos) << shown;
    }
}

// The service's own folders beneath the media root (upload parts, spool files) are never a
// target: every route that names a place refuses them, by any spelling, cookie or not.
TEST(RouteAccessTable, TheServiceFoldersAreNoRoutesTarget) {
    const TestServer server;
    fill_library(server.media_root());
    const auto port = server.port();
    RouteTable table(server);
    for (const http::Route& route : server.routes()) {
        if (!names_a_place(route)) continue;
        for (const std::string folder : {".tarvelin-uploads", ".TARVELIN-UPLOADS",
                                         ".tarvelin-spool", "Movies/../.tarvelin-uploads"}) {
            SCOPED_TRACE(describe(route) + " for " + folder);
            const Outcome asked = table.ask(route, folder, {});
            EXPECT_FALSE(asked.served) << asked.text;
        }
    }
    // Nothing was stored or made there.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator(server.media_root() / ".tarvelin-uploads")) {
        ++entries;
    }
    EXPECT_EQ(entries, 2u);
    // A listing of the root shows neither, and a search finds nothing in them.
    EXPECT_EQ(get(port, "/api/directories").body.find("tarvelin"), std::string::npos);
    EXPECT_EQ(get(port, "/api/all-directories").body.find("tarvelin"), std::string::npos);
}

}  // namespace
}  // namespace tarvelin::testing
