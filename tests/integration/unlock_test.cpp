/*
 * Runs the directory password endpoints of a live TestServer over HTTP and checks replies, cookies
 * and log lines. A test starts its own server, writes a password store, then posts forms, mostly
 * through the unlock and lock helpers. A nested path is settled by the stored entry of the
 * directory above it, so cookie names and log lines carry that entry's key, not the requested
 * path. Many checks compare whole bodies and Set-Cookie values, so a changed message, attribute or
 * field order fails them. The log is read straight after a reply, so its line must be there by
 * then.
 */
#include "harness.hpp"
#include "protection_files.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <string>
#include <vector>

namespace tarvelin::testing {
namespace {

namespace json = boost::json;

Response unlock(const TestServer& server, const std::string& dir_path,
                const std::string& password) {
    return post_form(server.port(), "/api/verify-dir-password",
                     {{"dir_path", dir_path}, {"password", password}});
}

// No password and no cookie is sent: the tests expect access to be cleared on the path alone,
// without an earlier unlock.
Response lock(const TestServer& server, const std::string& dir_path) {
    return post_form(server.port(), "/api/clear-dir-auth", {{"dir_path", dir_path}});
}

TEST(Unlock, NestedPathUnlocksWithTheTopDirectorysPassword) {
    TestServer server;
    write_passwords(server, {{"movies", "secret"}, {"movies/kids", "kid"}});

    Response response = unlock(server, "movies/kids", "secret");
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, R"({"success":true,"message":"密码正确"})");
    // Comparing the whole vector also proves that exactly one cookie is set.
    EXPECT_EQ(response.headers_named("Set-Cookie"),
              std::vector<std::string>{protection::get_safe_cookie_key("movies") + "=" +
                                       protection::hash_password("secret") +
                                       "; HttpOnly; Max-Age=3600; Path=/; SameSite=Lax"});
    // The closing newline keeps a line about "movies/kids" from matching, and the count catches a
    // line logged twice.
    EXPECT_EQ(occurrences(server.log(), "INFO - 目录密码验证成功: movies\n"), 1u) << server.log();

    // The nested directory's own password is not the one asked for.
    Response wrong = unlock(server, "movies/kids", "kid");
    EXPECT_EQ(wrong.body, R"({"success":false,"message":"密码错误"})");
    EXPECT_TRUE(wrong.headers_named("Set-Cookie").empty());
    EXPECT_EQ(occurrences(server.log(), "WARNING - 目录密码验证失败: movies\n"), 1u)
        << server.log();
}

// The stored key ends in a slash while requests come with and without one. Dropping the outer
// spaces of the password must make it fail, so neither side may trim.
TEST(Unlock, PasswordIsHashedExactlyAsSent) {
    TestServer server;
    write_passwords(server, {{"photos/", " 密 码 "}});
    struct Case {
        const char* dir_path;
        const char* password;
        bool opens;
    };
    const Case cases[] = {
        {"photos", " 密 码 ", true},
        {"photos/2021", " 密 码 ", true},
        {"photos", "密 码", false},
        {"photos/", " 密 码 ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dir_path) + " / [" + c.password + "]");
        Response response = unlock(server, c.dir_path, c.password);
        json::value reply = response.json();
        EXPECT_EQ(reply.at("success"), c.opens);
        EXPECT_EQ(response.headers_named("Set-Cookie").size(), c.opens ? 1u : 0u);
        // A result of 0 from rfind(prefix, 0) means "starts with". The ";" closes the cookie
        // value, so a longer value can't pass.
        if (c.opens) {
            // Named after the key as stored, with its slash.
            EXPECT_EQ(
                response.header("Set-Cookie")->rfind(access_cookie("photos/", " 密 码 ") + ";", 0),
                0u);
        }
    }
}

// "movies2" shows that keys match whole path components, not string prefixes, and "old/movies"
// that a key matches from the start of the path only. The correct password is sent, yet no cookie
// comes back.
TEST(Unlock, PathsNoKeyCoversAreNotProtected) {
    TestServer server;
    write_passwords(server, {{"movies", "secret"}});
    // Looked up as sent: only trailing "/" are forgiven.
    for (const char* dir_path : {"other", "movies2", "./movies", "", "old/movies"}) {
        SCOPED_TRACE(dir_path);
        Response unlocked = unlock(server, dir_path, "secret");
        EXPECT_EQ(unlocked.body, R"({"success":true,"message":"目录不受保护"})");
        EXPECT_TRUE(unlocked.headers_named("Set-Cookie").empty());
        Response locked = lock(server, dir_path);
        EXPECT_EQ(locked.body, R"({"success":true,"message":"目录不受保护"})");
        EXPECT_TRUE(locked.headers_named("Set-Cookie").empty());
    }
    // The success and failure log lines both begin with this text, so one search rules out both.
    EXPECT_EQ(server.log().find("目录密码验证"), std::string::npos) << server.log();
}

// A browser drops a cookie only when name and path match the one it holds, so the deletion repeats
// the Path=/ used by unlock and the name made from "movies", even for "movies/kids/2020".
TEST(Lock, DeletesTheTopDirectorysCookieSiteWide) {
    TestServer server;
    write_passwords(server, {{"movies", "secret"}});
    for (const char* dir_path : {"movies", "movies/", "movies/kids/2020"}) {
        SCOPED_TRACE(dir_path);
        Response response = lock(server, dir_path);
        EXPECT_EQ(response.status, 200u);
        EXPECT_EQ(response.body, R"({"success":true,"message":"已清除访问权限"})");
        EXPECT_EQ(response.headers_named("Set-Cookie"),
                  std::vector<std::string>{protection::get_safe_cookie_key("movies") +
                                           "=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; "
                                           "Max-Age=0; Path=/; SameSite=Lax"});
    }
}

TEST(ProtectedList, KeysInFileOrder) {
    TestServer server;
    write_file(server.settings().password_file, "{}");
    EXPECT_EQ(get(server.port(), "/api/protected-directories").body, R"({"protected_dirs":[]})");

    // The store is rewritten while the server runs, and the next request must see it. The keys are
    // neither sorted nor cut to their top directory.
    write_passwords(server, {{"zeta", "1"}, {"音乐", "2"}, {"alpha/beta", "3"}});
    EXPECT_EQ(get(server.port(), "/api/protected-directories").body,
              R"({"protected_dirs":["zeta","音乐","alpha/beta"]})");
}

// The two form endpoints report the failure in their JSON reply, while the listing answers with
// status 500.
TEST(ProtectionEndpoints, StoreThatCannotBeRead) {
    TestServer server;
    write_file(server.settings().password_file, "{\"\xFF\": {}}");  // not UTF-8

    json::value unlocked = unlock(server, "movies", "pw").json();
    EXPECT_EQ(unlocked.at("success"), false);
    // Only the fixed prefix is checked; the cause after it may vary.
    EXPECT_EQ(std::string(unlocked.at("message").as_string()).rfind("验证失败: ", 0), 0u);
    EXPECT_EQ(occurrences(server.log(), "ERROR - Password verification error: "), 1u);

    json::value locked = lock(server, "movies").json();
    EXPECT_EQ(locked.at("success"), false);
    EXPECT_EQ(std::string(locked.at("message").as_string()).rfind("清除失败: ", 0), 0u);
    EXPECT_EQ(occurrences(server.log(), "ERROR - Clear auth error: "), 1u);

    EXPECT_EQ(get(server.port(), "/api/protected-directories").status, 500u);
}

TEST(ProtectionEndpoints, RequiredFieldsAreRefusedBeforeTheHandler) {
    TestServer server;
    write_passwords(server, {{"movies", "secret"}});
    EXPECT_EQ(post_form(server.port(), "/api/verify-dir-password", {{"dir_path", "movies"}}).status,
              422u);
    EXPECT_EQ(post_form(server.port(), "/api/clear-dir-auth", {}).status, 422u);
}

}  // namespace
}  // namespace tarvelin::testing
