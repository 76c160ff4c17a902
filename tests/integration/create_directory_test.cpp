/*
 * Posts forms to the create-directory endpoint of a running server and compares the reply, the
 * media tree, the password file and the log with what each request should leave behind. The first
 * test runs a table of requests against one server, so directories made by earlier rows are still
 * there for later ones. The second makes the password file unwritable to see what remains when
 * only the last part of the work fails.
 */
#include "harness.hpp"

#include "protection/password_store.hpp"
#include "protection/rules.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

namespace tarvelin::testing {
namespace {

constexpr const char* CREATE = "/api/create-directory";

// Every entry below `dir`, as relative paths; links are listed, not followed.
std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // The relative path is worked out from the text alone, so a link keeps its own name
        // instead of its target's.
        names.insert(entry.path().lexically_relative(dir).string());
    }
    return names;
}

// No value means that the field is left out of the form, which differs from sending it empty.
struct Field {
    const char* name;
    std::optional<std::string> value;
};

Headers fields_of(std::initializer_list<Field> fields) {
    Headers out;
    for (const auto& field : fields) {
        if (field.value) out.emplace_back(field.name, *field.value);
    }
    return out;
}

TEST(CreateDirectory, EveryStepInOrder) {
    TestServer server;
    const fs::path root = server.media_root();
    const std::string movies_hash = protection::hash_password("secret");
    // The entry is written directly, with a date, so the test can check later that adding another
    // folder's password keeps it. The same hash goes into the cookie below.
    write_file(server.app_dir() / "dir_passwords.json",
               R"({"movies": {"password_hash": ")" + movies_hash +
                   R"(", "created_at": "2024-05-01T10:20:30"}})");
    fs::create_directories(root / "movies");
    fs::create_directories(root / "sub");
    // The link's target doesn't exist, so a check that follows links finds nothing at this name,
    // yet creating a directory there fails. That is why its row expects a 500 and not the 409 of
    // an existing directory.
    fs::create_symlink(root / "sub" / "gone", root / "sub" / "dangling");
    write_file(root / "file.txt", "text");
    const Headers cookie = {
        {"Cookie", protection::get_safe_cookie_key("movies") + "=" + movies_hash}};

    struct Case {
        std::optional<std::string> target_path, new_dir, password;
        bool with_cookie;
        unsigned status;
        std::string expected;  // the whole body for 200, the detail otherwise
    };
    const std::string r = root.string();
    const std::string illegal = "目录名包含非法字符（/\\:*?\"<>|）";
    // Rows with two faults fix the order of the checks. "movies/nowhere" with "a:b" gives 403, so
    // the lock comes before the missing parent; "nowhere" with "a:b" gives 404, so the parent
    // comes before the name. Names and passwords are trimmed, the ideographic space included, and
    // a blank password means none. The NUL row passes its length, since a plain literal would end
    // at "a". ".." and "." hold no illegal character and are refused as existing. In the last row
    // "protected" is false although the parent is locked: it tells whether this request set a
    // password.
    const Case cases[] = {
        {"",
         "新建",
         {},
         false,
         200,
         R"({"success":true,"message":"目录创建成功: 新建","path":"新建","protected":false})"},
        {{},
         " 加密 ",
         " pw ",
         false,
         200,
         R"({"success":true,"message":"目录创建成功: 加密（已设置密码保护）","path":"加密","protected":true})"},
        {"", "空白", " \u3000 ", false, 200,
         R"({"success":true,"message":"目录创建成功: 空白","path":"空白","protected":false})"},
        {"", " ", {}, false, 400, "目录名不能为空"},
        {"", "\u3000", {}, false, 400, "目录名不能为空"},
        {"../x", "y", {}, false, 403, "无效路径（越权访问）"},
        {"movies", "locked", {}, false, 403, "需要密码访问"},
        {"movies/nowhere", "a:b", {}, false, 403, "需要密码访问"},
        {"nowhere", "a:b", {}, false, 404, "父目录不存在: " + r + "/nowhere"},
        {"", "a/b", {}, false, 400, illegal},
        {"", "x?", {}, false, 400, illegal},
        {"", R"(a\b)", {}, false, 400, illegal},
        {"", std::string("a\0b", 3), {}, false, 400, illegal},
        {"", "..", {}, false, 409, "目录已存在: .."},
        {"sub", ".", {}, false, 409, "目录已存在: sub"},
        {"", "sub", {}, false, 409, "目录已存在: sub"},
        {"file.txt", "x", {}, false, 500, "创建目录失败：Not a directory: " + r + "/file.txt/x"},
        {"sub", "dangling", {}, false, 500, "创建目录失败：File exists: " + r + "/sub/dangling"},
        {"movies",
         "kids",
         {},
         true,
         200,
         R"({"success":true,"message":"目录创建成功: kids","path":"movies/kids","protected":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target_path.value_or("(none)") + " | " + c.new_dir.value_or("(none)"));
        const auto reply = post_form(server.port(), CREATE,
                                     fields_of({{"target_path", c.target_path},
                                                {"new_dir", c.new_dir},
                                                {"dir_password", c.password}}),
                                     c.with_cookie ? cookie : Headers{});
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(reply.body, c.expected);
        } else {
            // The serializer escapes the quote and the backslash in the illegal-name detail, so
            // the expected body isn't written by hand.
            EXPECT_EQ(reply.body,
                      boost::json::serialize(boost::json::object{{"detail", c.expected}}));
        }
    }

    // The exact set shows that refused rows created nothing, "movies/locked" for example.
    EXPECT_EQ(tree(root), (std::set<std::string>{"新建", "加密", "空白", "movies", "movies/kids",
                                                 "sub", "sub/dangling", "file.txt"}));
    const auto passwords = boost::json::parse(read_file(server.app_dir() / "dir_passwords.json"));
    std::set<std::string> keys;
    for (const auto& member : passwords.as_object()) keys.insert(member.key());
    // Neither the blank password of "空白" nor the unprotected "movies/kids" may leave an entry.
    EXPECT_EQ(keys, (std::set<std::string>{"movies", "加密"}));
    EXPECT_EQ(passwords.at("加密").at("password_hash"), protection::hash_password("pw").c_str());
    EXPECT_EQ(passwords.at("movies").at("password_hash"), movies_hash.c_str());

    const std::string log = server.log();
    EXPECT_NE(log.find("INFO - 目录创建成功: " + r + "/新建"), std::string::npos);
    EXPECT_NE(log.find("INFO - 带密码保护的目录创建成功: " + r + "/加密"), std::string::npos);
    EXPECT_NE(log.find("INFO - 目录创建成功: " + r + "/movies/kids"), std::string::npos);
}

// The password file can't be written: the directory stays, unprotected, and the reply says the
// request failed. An immutable file refuses writes even to root.
TEST(CreateDirectory, PasswordStoreFailureKeepsTheDirectoryAndReportsIt) {
    TestServer server;
    const fs::path root = server.media_root();
    const fs::path password_file = server.app_dir() / "dir_passwords.json";
    write_file(password_file, "{}");
    const std::string chattr = "chattr +i " + password_file.string() + " 2>/dev/null";
    // Setting the flag needs privileges and a file system that supports it, so the test is skipped
    // where either is absent.
    if (std::system(chattr.c_str()) != 0) GTEST_SKIP() << "cannot make a file immutable here";
    // Clears the flag on every way out, including a failed ASSERT. Being declared after the
    // server, it is destroyed first, so the file can be deleted again by the time the server is
    // torn down.
    struct Unlock {
        std::string path;
        ~Unlock() { std::system(("chattr -i " + path).c_str()); }
    } unlock{password_file.string()};
    const auto reply =
        post_form(server.port(), CREATE, {{"new_dir", "私人"}, {"dir_password", "pw"}});
    // The failure is told in the body alone; the status stays 200.
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto json = reply.json().as_object();
    EXPECT_EQ(boost::json::serialize(json.at("success")), "false");
    const std::string message(json.at("message").as_string());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(message.rfind("创建失败: ", 0), 0u) << message;
    EXPECT_TRUE(fs::is_directory(root / "私人"));
    EXPECT_EQ(read_file(password_file), "{}");

    const std::string log = server.log();
    // The log has to give the same reason as the reply: for "创建失败: X" the line searched for ends
    // in "创建目录异常: X".
    const auto line =
        log.find("ERROR - 创建目录异常: " + message.substr(std::string("创建失败: ").size()));
    ASSERT_NE(line, std::string::npos) << log;
    // The search starts at the error found above, so an earlier entry can't satisfy it.
    EXPECT_NE(log.find("exception type: ", line), std::string::npos);
}

}  // namespace
}  // namespace tarvelin::testing
