#include "harness.hpp"
#include "protection_files.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <string>

namespace tarvelin::testing {
namespace {

namespace json = boost::json;

// A browser's visit to a protected folder, from the page to playing a video and locking again.
TEST(ProtectedVisit, UnlockListPlayAndLock) {
    TestServer server;
    write_file(server.app_dir() / "static" / "index.html", "<!doctype html><title>t</title>");
    std::string video(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 7 % 251);
    write_file(server.media_root() / "movies" / "a.mp4", video);
    write_passwords(server, {{"movies", "open sesame"}});

    // 1. The page, and the tree marking "movies".
    Response page = get(server.port(), "/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.body, "<!doctype html><title>t</title>");
    EXPECT_EQ(json::serialize(get(server.port(), "/api/directories").json()),
              R"({"directories":[{"name":"movies","path":"movies","type":"directory",)"
              R"("protected":true,"children":[]}]})");

    // 2. Without a cookie the listing is locked and names the directory to unlock.
    EXPECT_EQ(
        get(server.port(), "/api/media?subdir=movies").body,
        R"({"media":[],"current_dir":"movies","protected":true,"top_protected_dir":"movies"})");

    // 3. The password gives the access cookie.
    Response unlocked = post_form(server.port(), "/api/verify-dir-password",
                                  {{"dir_path", "movies"}, {"password", "open sesame"}});
    EXPECT_EQ(unlocked.body, R"({"success":true,"message":"密码正确"})");
    const std::string cookie = cookies_from(unlocked);
    EXPECT_EQ(cookie, access_cookie("movies", "open sesame"));

    // 4. With it, the listing shows the file.
    json::value listed =
        get(server.port(), "/api/media?subdir=movies", {{"Cookie", cookie}}).json();
    ASSERT_EQ(listed.at("media").as_array().size(), 1u) << listed;
    EXPECT_EQ(listed.at("media").at(0).at("name"), "a.mp4");
    EXPECT_EQ(listed.at("media").at(0).at("size"), video.size());
    EXPECT_EQ(listed.at("protected"), true);
    EXPECT_EQ(listed.at("top_protected_dir"), "movies");

    // 5. The video streams back from its first byte.
    Response played =
        get(server.port(), "/api/media/movies/a.mp4", {{"Cookie", cookie}, {"Range", "bytes=0-"}});
    EXPECT_EQ(played.status, 206u);
    EXPECT_TRUE(played.body == video) << "got " << played.body.size() << " bytes";

    // 6. Locking tells the browser to drop the cookie.
    Response locked = post_form(server.port(), "/api/clear-dir-auth", {{"dir_path", "movies"}});
    EXPECT_EQ(locked.body, R"({"success":true,"message":"已清除访问权限"})");
    ASSERT_TRUE(locked.header("Set-Cookie"));
    EXPECT_EQ(
        locked.header("Set-Cookie")->rfind(protection::get_safe_cookie_key("movies") + "=", 0), 0u);
    EXPECT_NE(locked.header("Set-Cookie")->find("Max-Age=0"), std::string::npos);
}

}  // namespace
}  // namespace tarvelin::testing
