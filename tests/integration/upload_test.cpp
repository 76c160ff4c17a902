/*
 * Sends multipart uploads to a live TestServer and checks the reply, the files left under the
 * media root and the log. Most tests go through upload(); those that need their own chunk framing
 * or a pause in mid-request write raw bytes to a socket. Tests of protected folders call
 * protect_movies(), which writes the password store and returns the matching cookie. A refused
 * upload still answers with status 200, so the outcome has to be read from "success" and "message"
 * in the body. The disk-full tests mount a small tmpfs and skip themselves where that isn't
 * possible.
 */
#include "../support/small_tmpfs.hpp"
#include "harness.hpp"
#include "raw_socket.hpp"

#include "protection/password_store.hpp"
#include "protection/rules.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* UPLOAD = "/api/upload-media";

// Lists one level only, without descending. A set is used because directory_iterator gives no
// fixed order; comparing it with the full expected set also exposes leftover files.
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

// With nullopt the target_dir field is left out of the form, whereas "" sends it empty; both mean
// the media root itself.
Response upload(const TestServer& server, std::optional<std::string> target_dir,
                const std::string& filename, const std::string& content,
                const Headers& headers = {}) {
    Headers fields;
    if (target_dir) fields.emplace_back("target_dir", *target_dir);
    return post_multipart(server.port(), UPLOAD, fields, FilePart{"file", filename, content},
                          headers);
}

// "movies" protected by the password "secret"; returns the Cookie header that opens it.
Headers protect_movies(const TestServer& server) {
    // The cookie's value is the stored hash itself, so the header can be built here without an
    // unlock request.
    const std::string hash = protection::hash_password("secret");
    write_file(
        server.app_dir() / "dir_passwords.json",
        R"({"movies": {"password_hash": ")" + hash + R"(", "created_at": "2024-05-01T10:20:30"}})");
    // The folder must exist up front, since tests later check that refused uploads left it empty.
    fs::create_directories(server.media_root() / "movies");
    return {{"Cookie", protection::get_safe_cookie_key("movies") + "=" + hash}};
}

// The first file keeps the client's name as it is, while numbered ones get a lower-case extension:
// "Clip.MP4", then "Clip_1.mp4". The third upload is empty and must still be stored, with size 0.
TEST(Upload, SameNameThreeTimesIsNumberedAndNothingIsOverwritten) {
    TestServer server;
    const fs::path root = server.media_root();
    const std::string contents[] = {"one", "two!", ""};
    const std::string expected[] = {"Clip.MP4", "Clip_1.mp4", "Clip_2.mp4"};
    for (int i = 0; i < 3; ++i) {
        const auto reply = upload(server, std::nullopt, "Clip.MP4", contents[i]);
        ASSERT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(reply.body, R"({"success":true,"message":"视频文件 )" + expected[i] +
                                  R"( 上传成功","filename":")" + expected[i] +
                                  R"(","path":"","size":)" + std::to_string(contents[i].size()) +
                                  "}");
        EXPECT_EQ(read_file(root / expected[i]), contents[i]);
    }
    EXPECT_EQ(entries(root), (std::set<std::string>{"Clip.MP4", "Clip_1.mp4", "Clip_2.mp4"}));

    const std::string log = server.log();
    // A target that was not sent is logged as nothing between the colon and the comma.
    EXPECT_NE(log.find("INFO - 开始处理上传请求 - 目标目录: , 文件名: Clip.MP4"),
              std::string::npos);
    EXPECT_NE(log.find("INFO - 上传目录已确认: " + root.string()), std::string::npos);
    EXPECT_NE(
        log.find("INFO - 文件上传成功: " + (root / "Clip_1.mp4").string() + " (视频, 4 bytes)"),
        std::string::npos);
    EXPECT_NE(
        log.find("INFO - 文件上传成功: " + (root / "Clip_2.mp4").string() + " (视频, 0 bytes)"),
        std::string::npos);
}

// The word in the message follows the extension: .mp4 gives 视频, .PNG gives 图片 and .flac gives 音频.
// A backslash separates components too, so "C:\videos\x.mp4" is stored as "x.mp4". Missing target
// folders are created, nested ones included.
TEST(Upload, StoresUnderTheLastComponentOfTheClientNameWithItsKindWord) {
    TestServer server;
    const fs::path root = server.media_root();
    struct Case {
        std::string client_name, target_dir, stored, message;
    };
    const Case cases[] = {
        {"../../x.mp4", "a", "a/x.mp4", "视频文件 x.mp4 上传成功"},
        {R"(C:\videos\x.mp4)", "b", "b/x.mp4", "视频文件 x.mp4 上传成功"},
        {"photos/a.PNG", "new/sub", "new/sub/a.PNG", "图片文件 a.PNG 上传成功"},
        {"歌.flac", " c ", "c/歌.flac", "音频文件 歌.flac 上传成功"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client_name);
        const auto reply = upload(server, c.target_dir, c.client_name, "data");
        const auto json = reply.json().as_object();
        EXPECT_EQ(json.at("success"), true) << reply.body;
        EXPECT_EQ(json.at("message"), c.message.c_str());
        // "path" is the target as sent, untrimmed.
        EXPECT_EQ(json.at("path"), c.target_dir.c_str());
        EXPECT_EQ(read_file(root / c.stored), "data");
    }
    // Shows that " c " was trimmed before its folder was made, and that the "photos" in a client
    // name made no folder.
    EXPECT_EQ(entries(root), (std::set<std::string>{"a", "b", "c", "new"}));
}

TEST(Upload, RefusalsCreateNothing) {
    TestServer server;
    const fs::path root = server.media_root();
    protect_movies(server);
    // "clips/" has an empty last component, so it is refused like an empty name. "noext" gets as
    // far as the format check, where its extension is shown as empty.
    struct Case {
        std::string target_dir, client_name, message, log_line;
    };
    const Case cases[] = {
        {"n1", "notes.txt",
         "不支持的文件格式: .txt，支持的格式: .mp4, .avi, .mkv, .webm, .mov, .flv, .wmv, .mpeg, "
         ".mpg, .m4v, .jpg, .jpeg, .png, .gif, .bmp, .webp, .tiff, .tif, .mp3, .wav, .ogg, "
         ".flac, .aac, .m4a, .wma, .ape, .alac",
         "WARNING - 上传失败：不支持的文件格式 .txt"},
        {"n2", "noext", "不支持的文件格式: ，支持的格式: .mp4",
         "WARNING - 上传失败：不支持的文件格式 "},
        {"n3", "clips/", "未选择文件", "WARNING - 上传失败：未选择文件"},
        {"n5", "", "未选择文件", "WARNING - 上传失败：未选择文件"},
        {"movies/n4", "a.mp4", "无权访问该目录，请先验证密码",
         "WARNING - 加密目录上传权限拒绝: movies/n4"},
        {"../x", "a.mp4", "上传失败: 无效路径（越权访问）",
         "ERROR - 上传失败: 无效路径（越权访问）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target_dir + " " + c.client_name);
        const auto reply = upload(server, c.target_dir, c.client_name, "data");
        ASSERT_EQ(reply.status, 200u);
        const auto json = reply.json().as_object();
        EXPECT_EQ(boost::json::serialize(json.at("success")), "false");
        // Compares only as many bytes as the case spells out, which lets the "noext" case stop
        // after the first supported format.
        EXPECT_EQ(std::string(json.at("message").as_string()).substr(0, c.message.size()),
                  c.message);
        // A refusal carries just "success" and "message", without the filename, path and size of a
        // stored upload.
        EXPECT_EQ(json.size(), 2u) << reply.body;
        EXPECT_NE(server.log().find(c.log_line), std::string::npos);
    }
    // The path refusal is logged once, by the handler, not again by the check made before the
    // file arrives.
    const std::string log = server.log();
    // The ERROR line for "../x" has a bracket between 路径 and 越权, so this search doesn't count it;
    // only the separate refusal line matches.
    std::size_t refusals = 0;
    for (auto at = log.find("路径越权"); at != std::string::npos;
         at = log.find("路径越权", at + 1)) {
        ++refusals;
    }
    EXPECT_EQ(refusals, 1u) << log;
    EXPECT_FALSE(fs::exists(root / "open"));
    EXPECT_TRUE(fs::is_empty(root / "movies"));
    EXPECT_TRUE(fs::is_empty(root / "movies"));
    // This is where "../x" would have landed, next to the media root.
    EXPECT_FALSE(fs::exists(root.parent_path() / "x"));
}

// The spellings differ but all lead into the protected folder. "./movies" needs the cookie here,
// although the password endpoint, which looks paths up as sent, calls it unprotected.
TEST(Upload, ProtectedTargetNeedsTheCookieHoweverItIsWritten) {
    TestServer server;
    const fs::path root = server.media_root();
    const Headers cookie = protect_movies(server);
    for (const std::string target : {"movies", "./movies", "movies/", "movies/kids"}) {
        SCOPED_TRACE(target);
        const auto refused = upload(server, target, "a.mp4", "data").json().as_object();
        EXPECT_EQ(refused.at("message"), "无权访问该目录，请先验证密码");
        EXPECT_NE(server.log().find("WARNING - 加密目录上传权限拒绝: " + target),
                  std::string::npos);

        // Same request as the refused one apart from the cookie, so the cookie alone makes the
        // difference.
        const auto accepted = upload(server, target, "a.mp4", "data", cookie).json().as_object();
        EXPECT_EQ(accepted.at("success"), true) << boost::json::serialize(accepted);
        EXPECT_EQ(accepted.at("path"), target.c_str());
    }
    // Three spellings share one folder, so their accepted uploads are numbered a.mp4, a_1.mp4 and
    // a_2.mp4, while "movies/kids" starts afresh. A refused upload that had been stored would add
    // a further name.
    EXPECT_EQ(entries(root / "movies"),
              (std::set<std::string>{"a.mp4", "a_1.mp4", "a_2.mp4", "kids"}));
    EXPECT_EQ(entries(root / "movies" / "kids"), (std::set<std::string>{"a.mp4"}));
}

// A regular file stands where the target needs a folder, so "clip.mp4/sub" can't be created. The
// file must come through unchanged, with nothing new beside it.
TEST(Upload, TargetThatIsAFileFailsWithTheCause) {
    TestServer server;
    const fs::path root = server.media_root();
    write_file(root / "clip.mp4", "video");
    const auto reply = upload(server, "clip.mp4/sub", "a.mp4", "data").json().as_object();
    // The cause names the folder as the client does, not by its place on the server.
    EXPECT_EQ(reply.at("message"), "上传失败: Not a directory: clip.mp4/sub");
    EXPECT_EQ(read_file(root / "clip.mp4"), "video");
    EXPECT_EQ(entries(root), (std::set<std::string>{"clip.mp4"}));
}

// fs::exists follows links and reports a dangling one as absent, so a name check built on it would
// take "a.mp4" as free and could write through the link, creating "gone.mp4". The link takes
// "a.mp4" and the old file "a_1.mp4", which leaves "a_2.mp4".
TEST(Upload, ExistingEntriesOfTheNameAreKeptAndSkipped) {
    TestServer server;
    const fs::path root = server.media_root();
    fs::create_symlink(root / "gone.mp4", root / "a.mp4");  // dangling
    write_file(root / "a_1.mp4", "old");
    const auto reply = upload(server, "", "a.mp4", "new").json().as_object();
    EXPECT_EQ(reply.at("filename"), "a_2.mp4");
    EXPECT_EQ(read_file(root / "a_1.mp4"), "old");
    EXPECT_FALSE(fs::exists(root / "gone.mp4"));
    EXPECT_EQ(read_file(root / "a_2.mp4"), "new");
}

// Uploads racing for one name all succeed, under distinct names, each file holding exactly its
// own upload; large enough that the bodies arrive in many reads and interleave on the server.
TEST(Upload, ConcurrentUploadsOfOneNameAllLandIntact) {
    TestServer server;
    const fs::path root = server.media_root();
    constexpr int UPLOADS = 6;
    std::vector<std::string> contents;
    for (int i = 0; i < UPLOADS; ++i) {
        // Lengths differ by 7 bytes (2 MiB, 2 MiB + 7, up to 2 MiB + 35) and the letters start one
        // further on for each upload, so swapped or mixed contents can't compare equal.
        std::string data(2 * 1024 * 1024 + 7 * i, '\0');
        for (std::size_t j = 0; j < data.size(); ++j)
            data[j] = static_cast<char>('a' + (i + j) % 23);
        contents.push_back(std::move(data));
    }
    std::vector<std::string> names(UPLOADS), failures(UPLOADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < UPLOADS; ++i) {
        // `i` is captured by value because the loop goes on changing it. Each thread writes only
        // its own slots of `names` and `failures`, so no lock is needed.
        threads.emplace_back([&, i] {
            // An exception leaving a thread's function would end the whole test program, so it is
            // kept as text and checked after the join.
            try {
                const auto reply = upload(server, "shared", "Clip.MP4", contents[i]);
                const auto json = reply.json().as_object();
                if (json.at("success") != true) failures[i] = reply.body;
                names[i] = std::string(json.at("filename").as_string());
                if (json.at("size") != contents[i].size()) failures[i] = "size: " + reply.body;
            } catch (const std::exception& error) {
                failures[i] = error.what();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Which upload gets which number depends on timing, so the names are compared as sets, and
    // each file is then looked up by the name its own reply gave.
    std::set<std::string> expected = {"Clip.MP4"};
    for (int i = 1; i < UPLOADS; ++i) expected.insert("Clip_" + std::to_string(i) + ".mp4");
    EXPECT_EQ(entries(root / "shared"), expected);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    for (int i = 0; i < UPLOADS; ++i) {
        EXPECT_EQ(failures[i], "");
        // EXPECT_TRUE on the comparison, rather than EXPECT_EQ, keeps megabytes of data out of a
        // failure message.
        EXPECT_TRUE(read_file(root / "shared" / names[i]) == contents[i]) << names[i];
    }
}

// Bytes that look like the edges of a boundary (CR, LF, dashes) all through the file, so that a
// delimiter candidate straddles the server's read blocks and pieces.
std::string boundary_like_bytes(std::size_t size) {
    static constexpr std::string_view PATTERN = "\r\n--\r\n-X\r\r\n--Xy\n";
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = (i % 97 < PATTERN.size()) ? PATTERN[i % 97] : static_cast<char>(i * 31 % 251);
    }
    return data;
}

TEST(Upload, EveryByteLandsWhetherTheLengthIsKnownOrChunked) {
    TestServer server;
    const std::string content = boundary_like_bytes(3 * 1024 * 1024 + 5);

    auto known = upload(server, "known", "a.mp4", content);
    EXPECT_EQ(known.json().at("success"), true) << known.body;
    EXPECT_TRUE(read_file(server.media_root() / "known" / "a.mp4") == content);

    // Written by hand so that the body can be cut into chunks below. The content is followed
    // directly by "\r\n--XyZ--", and that CRLF belongs to the delimiter, not to the file.
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"target_dir\"\r\n\r\nchunked\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.mp4\"\r\n"
        "Content-Type: video/mp4\r\n\r\n" +
        content + "\r\n--XyZ--\r\n";
    std::string request =
        "POST /api/upload-media HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Type: multipart/form-data; boundary=XyZ\r\nTransfer-Encoding: chunked\r\n\r\n";
    // An odd size, so chunk edges don't line up with power-of-two buffers. The body needs 32
    // chunks: 31 full ones and a shorter last one.
    constexpr std::size_t CHUNK = 100'003;
    for (std::size_t at = 0; at < body.size(); at += CHUNK) {
        const std::size_t n = std::min(CHUNK, body.size() - at);
        char size_line[32];
        // Chunk sizes are written in hexadecimal: a full chunk of 100003 bytes is announced as
        // "186a3".
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        request += size_line;
        request.append(body, at, n);
        request += "\r\n";
    }
    // The zero-length chunk marks the end of the body; without it the server would go on waiting
    // for more.
    request += "0\r\n\r\n";
    const std::string reply = raw_exchange(server.port(), request, 20s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(reply.find("\"success\":true"), std::string::npos) << reply.substr(0, 400);
    EXPECT_TRUE(read_file(server.media_root() / "chunked" / "c.mp4") == content);
}

// A tmpfs of a few pages mounted under the media root: the spool (in the media root's file
// system) can't be linked there, and the copy runs out of room.
TEST(Upload, FullDiskDuringTheCopyLeavesNothingUnderTheName) {
    TestServer server;
    const fs::path small = server.media_root() / "small";
    SmallTmpfs mount(small, "64k");
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.error();
    // 1 MiB can't fit into 64 KiB, so the copy fails after part of the file has been written.
    const auto reply = upload(server, "small", "big.mp4", std::string(1024 * 1024, 'b'));
    const std::string cause = "No space left on device: small/big.mp4";
    EXPECT_EQ(reply.body,
              boost::json::serialize(boost::json::object{
                  {"success", false}, {"message", "上传失败: 保存文件失败: " + cause}}));
    EXPECT_TRUE(fs::is_empty(small));
    const std::string log = server.log();
    // The log gives the full path on the server, while the reply names the file relative to the
    // media root.
    EXPECT_NE(log.find("WARNING - 清理未写完的文件: " + (small / "big.mp4").string()),
              std::string::npos);
    EXPECT_NE(log.find("ERROR - 上传失败: 保存文件失败: " + cause), std::string::npos);

    // No room even for the first byte: the empty file made for the upload goes as well.
    {
        std::ofstream filler(small / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        // Writes blocks until one fails, so the disk gets full without knowing its exact capacity.
        // The enclosing scope closes the file before the next upload starts.
        while (filler.write(block.data(), block.size())) {
        }
    }
    const auto empty = upload(server, "small", "big.mp4", "abc").json().as_object();
    // The client sees the same message as before; only the log tells an empty file that was
    // removed from a partly written one.
    EXPECT_EQ(empty.at("message"), ("上传失败: 保存文件失败: " + cause).c_str());
    EXPECT_NE(server.log().find("WARNING - 清理空文件: " + (small / "big.mp4").string()),
              std::string::npos);
    EXPECT_EQ(entries(small), (std::set<std::string>{"filler"}));
    fs::remove(small / "filler");

    // Room again: the same name is free, and the next upload takes it.
    const auto retry = upload(server, "small", "big.mp4", "fits").json().as_object();
    EXPECT_EQ(retry.at("filename"), "big.mp4");
}

// The media root itself is full: the upload can't even be written down as it arrives. The
// reply says so and nothing is created.
TEST(Upload, FullDiskWhileReceivingStoresNothing) {
    // The tmpfs is mounted over the media root once the server has started, so the spool lands on
    // the small disk too. 512 KiB exceeds its 64 KiB while the body is still arriving.
    TestServer server;
    const fs::path root = server.media_root();
    SmallTmpfs mount(root, "64k");
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.error();
    const auto reply = upload(server, "new", "big.mp4", std::string(512 * 1024, 'b'));
    const auto json = reply.json().as_object();
    const std::string message(json.at("message").as_string());
    // Start and cause are checked separately, which leaves open what the message names between or
    // after them.
    EXPECT_EQ(message.rfind("上传失败: 保存文件失败: ", 0), 0u) << message;
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    // Neither the target folder "new" nor a leftover spool file may remain.
    EXPECT_TRUE(fs::is_empty(root));
}

// Bytes in use on the file system holding `path`.
std::uint64_t used_bytes(const fs::path& path) {
    struct statvfs stats {};
    if (::statvfs(path.c_str(), &stats) != 0) throw std::runtime_error("statvfs failed");
    return static_cast<std::uint64_t>(stats.f_blocks - stats.f_bfree) * stats.f_frsize;
}

// When the target comes before the file part (as the web client sends it), a refused upload is
// decided at the file part's header: its bytes are read and dropped, never written to the
// media root's disk, and the reply is the usual refusal.
TEST(Upload, RefusedTargetIsDecidedBeforeTheFileIsWritten) {
    // Locals are destroyed in reverse order: the server first, then the mount, then the directory
    // holding it. Keep the declarations in this order.
    TempDir dir;
    const fs::path root = dir.path() / "media";
    SmallTmpfs disk(root, "64m");  // its own file system, so the space in use is exact
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    TestServer server([&](app::Settings& settings) {
        settings.video_dir = root.string();
        settings.video_root = root;
    });
    protect_movies(server);

    struct Case {
        std::string target_dir;
        std::string filename;
        std::string message_start;
    };
    const Case cases[] = {
        {"movies", "a.mp4", "无权访问该目录，请先验证密码"},
        {"open", "notes.txt", "不支持的文件格式: .txt，支持的格式: .mp4, "},
        {"open", "", "未选择文件"},
        {"../outside", "a.mp4", "上传失败: "},
    };
    // Well above the 1 MiB allowed below, yet small enough for the 64 MiB disk, so a file that was
    // written would show up as used space and not as a full disk.
    constexpr std::size_t FILE_SIZE = 16 * 1024 * 1024;
    const std::string piece(1024 * 1024, 'v');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target_dir + " " + c.filename);
        const std::string head =
            "--XyZ\r\nContent-Disposition: form-data; name=\"target_dir\"\r\n\r\n" + c.target_dir +
            "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + c.filename +
            "\"\r\nContent-Type: video/mp4\r\n\r\n";
        const std::string tail = "\r\n--XyZ--\r\n";
        // Measured anew for each case, so space used by earlier ones doesn't count.
        const std::uint64_t before = used_bytes(root);

        RawSocket client(server.port());
        // The announced length has to equal the bytes sent later: head, 16 MiB of file and tail.
        // One byte too many would leave the server waiting.
        ASSERT_TRUE(
            client.send("POST /api/upload-media HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                        "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                        std::to_string(head.size() + FILE_SIZE + tail.size()) + "\r\n\r\n" + head));
        // Sixteen pieces of 1 MiB. The sends must succeed even though the upload is already
        // refused, so the server has to keep reading.
        for (std::size_t sent = 0; sent < FILE_SIZE; sent += piece.size()) {
            ASSERT_TRUE(client.send(piece));
        }
        std::this_thread::sleep_for(300ms);  // what the server read is spooled by now, if at all
        // Checked while the tail is still held back: the request isn't complete, so a spool file
        // dropped at its end would still be counted here.
        EXPECT_LT(used_bytes(root) - before, 1024u * 1024) << "the refused file was written";

        ASSERT_TRUE(client.send(tail));
        const std::string reply = client.receive(10s);
        ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply.substr(0, 80);
        // The JSON starts four bytes after the header's closing "\r\n\r\n" is found.
        const auto body = boost::json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
        EXPECT_EQ(body.at("success"), false);
        EXPECT_TRUE(std::string(body.at("message").as_string()).starts_with(c.message_start))
            << body.at("message");
    }
    // Two of the refused cases aimed at "open", so it must not have been created.
    EXPECT_FALSE(fs::exists(root / "open"));
    EXPECT_TRUE(fs::is_empty(root / "movies"));
}

}  // namespace
}  // namespace tarvelin::testing
