// Resumable uploads under /api/uploads/: the protocol's replies, the multipart route's checks
// and names, what is on disk after cut connections, a full disk, a killed server, a changed
// password and an expired upload.
#include "harness.hpp"
#include "process.hpp"
#include "raw_socket.hpp"

#include "protection/password_store.hpp"
#include "protection/rules.hpp"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <thread>

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;

// The server's working folder for uploads, directly under the media root. The tests reach into it
// for `<id>.part`, the bytes received so far, and for the `.json` record that stays behind once an
// upload is finished.
constexpr const char* HIDDEN = ".tarvelin-uploads";
// The version header that the helpers below send with their requests. Tests that want the 412
// refusal build their header list without it.
const std::pair<std::string, std::string> TUS{"Tus-Resumable", "1.0.0"};

// A fixed seed gives the same bytes on each run, so a failure can be repeated. Tests that must
// tell two files apart use two seeds.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(generator());
    return data;
}

// Starts an upload and hands back the reply as it is, refused or not, so that the same helper
// serves tests of success and of refusal.
Response create(unsigned short port, std::uint64_t length, const std::string& filename,
                const std::string& target_dir, Headers extra = {}) {
    // Both values travel as base64, which lets a name hold spaces, commas or Chinese characters
    // without breaking the comma-separated list of the header.
    Headers headers{
        TUS,
        {"Upload-Length", std::to_string(length)},
        {"Upload-Metadata", "filename " + base64(filename) + ",target_dir " + base64(target_dir)}};
    // This is how a caller adds a header such as the Cookie of a locked folder.
    headers.insert(headers.end(), extra.begin(), extra.end());
    return request(port, "POST", "/api/uploads/", headers);
}

// Gives an empty string when the reply has no Location. Tests therefore check `url.empty()` before
// going on, since an empty URL would send the later requests elsewhere.
std::string location(const Response& reply) {
    return reply.header("Location").value_or("");
}

// Sends `body` as the piece starting at `offset`. The status is left to the caller, because many
// tests expect 409, 423 or 507 here.
Response patch(unsigned short port, const std::string& url, std::uint64_t offset,
               std::string_view body) {
    return request(port, "PATCH", url,
                   {TUS,
                    {"Upload-Offset", std::to_string(offset)},
                    {"Content-Type", "application/offset+octet-stream"}},
                   body);
}

// Asks the server itself how much it holds, independently of what a PATCH reply said. A missing
// header reads as 0, and the check on the status is what tells that apart from a true 0.
std::uint64_t offset_of(unsigned short port, const std::string& url) {
    const auto reply = request(port, "HEAD", url, {TUS});
    EXPECT_EQ(reply.status, 200u);
    return std::stoull(reply.header("Upload-Offset").value_or("0"));
}

// Sends a PATCH whose body stops after `sent` of `announced` bytes, then cuts the connection.
void cut_patch(unsigned short port, const std::string& url, std::uint64_t offset,
               std::string_view part, std::uint64_t announced) {
    // The socket is a local, so the connection ends when this function returns. That return is the
    // cut, and it comes right after the last byte is sent.
    RawSocket socket(port);
    // The head is written by hand because Content-Length has to promise more bytes than will
    // follow, leaving the server waiting in the middle of the body.
    std::string head = "PATCH " + url + " HTTP/1.1\r\nHost: x\r\nTus-Resumable: 1.0.0\r\n" +
                       "Upload-Offset: " + std::to_string(offset) +
                       "\r\nContent-Type: application/offset+octet-stream\r\nContent-Length: " +
                       std::to_string(announced) + "\r\n\r\n";
    // The ASSERT macros return from the function without a value, so this helper has to stay
    // `void`.
    ASSERT_TRUE(socket.send(head));
    ASSERT_TRUE(socket.send(part));
}

// Waits until the upload answers a HEAD with `offset` (the server notices a cut connection a
// moment after it happens).
bool wait_offset(unsigned short port, const std::string& url, std::uint64_t offset) {
    // At most 200 tries with 20 ms between them, about four seconds of sleeping. A reply without
    // the header compares unequal to the expected text and simply counts as one more failed try.
    for (int i = 0; i < 200; ++i) {
        const auto reply = request(port, "HEAD", url, {TUS});
        if (reply.header("Upload-Offset") == std::to_string(offset)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A creation sent from another loopback address ("127.0.0.2" stands for another machine).
Response create_from(unsigned short port, in_addr_t source, std::uint64_t length,
                     const std::string& filename) {
    // The source address is set on the socket itself. The caps on unfinished uploads count by
    // address, so this lets one test machine look like several clients.
    RawSocket socket(port, 0, source);
    // The metadata names no target_dir. Connection: close asks the server to end the connection
    // after this one reply.
    const std::string head =
        "POST /api/uploads/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Tus-Resumable: 1.0.0\r\nUpload-Length: " +
        std::to_string(length) + "\r\nUpload-Metadata: filename " + base64(filename) +
        "\r\nContent-Length: 0\r\n\r\n";
    if (!socket.send(head)) return {};
    const std::string reply = socket.receive(5s);
    Response response;
    // In "HTTP/1.1 201 Created" the first nine characters are the version and a space, so the
    // three from index 9 are "201". The size check keeps `substr` and `stoi` off a reply cut
    // short.
    if (reply.size() > 12) response.status = static_cast<unsigned>(std::stoi(reply.substr(9, 3)));
    const auto end = reply.find("\r\n\r\n");
    // Walks the header lines from one line end to the next, starting at the end of the status
    // line. With "HTTP/1.1 201 Created" and one header "A: b", `at` starts at 20 and moves to 26.
    // That is also where the blank line's "\r\n\r\n" begins, so the loop stops before it reads the
    // body as headers.
    for (std::size_t at = reply.find("\r\n"); at != std::string::npos && at < end;) {
        const std::size_t next = reply.find("\r\n", at + 2);
        const std::string line = reply.substr(at + 2, next - at - 2);
        if (const auto colon = line.find(':'); colon != std::string::npos) {
            // The line is split at its first colon, so a value may hold colons of its own. A value
            // that is empty or just spaces gives npos here and is stored as an empty string, as
            // `substr(npos)` would throw.
            const auto value = line.find_first_not_of(' ', colon + 1);
            response.headers.emplace_back(line.substr(0, colon),
                                          value == std::string::npos ? "" : line.substr(value));
        }
        at = next;
    }
    if (end != std::string::npos) response.body = reply.substr(end + 4);
    return response;
}

// Gives the bare names directly in `dir`, as a set so that comparisons don't depend on the order
// the file system lists them in. The iterator throws when `dir` doesn't exist, so a caller who
// isn't sure must check first.
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

TEST(TusUpload, OptionsAdvertiseTheProtocol) {
    // The limit is set here so that the expected Tus-Max-Size comes from the settings. The request
    // below carries no Tus-Resumable, and OPTIONS is answered all the same.
    TestServer server([](app::Settings& s) { s.uploads.max_size = 5'000'000; });
    const auto reply = request(server.port(), "OPTIONS", "/api/uploads/");
    EXPECT_EQ(reply.status, 204u);
    EXPECT_EQ(reply.header("Tus-Version"), "1.0.0");
    EXPECT_EQ(reply.header("Tus-Extension"),
              "creation,creation-with-upload,termination,expiration");
    EXPECT_EQ(reply.header("Tus-Max-Size"), "5000000");
}

TEST(TusUpload, PiecesLandAsOneFileWithTheMultipartRoutesReplyAndLogLines) {
    TestServer server;
    const auto port = server.port();
    const std::string data = random_bytes(300'000, 1);
    // The target folder doesn't exist yet, and the extension is in capitals. The stored file is
    // expected under exactly this name.
    const auto created = create(port, data.size(), "Holiday.MP4", "trips/2024");
    ASSERT_EQ(created.status, 201u) << created.body;
    EXPECT_EQ(created.header("Tus-Resumable"), "1.0.0");
    const std::string url = location(created);
    // The URL ends in an id of 32 characters. Other tests cut it off after the last slash to find
    // the upload's files on disk.
    ASSERT_EQ(url.size(), std::string("/api/uploads/").size() + 32) << url;
    EXPECT_TRUE(created.header("Upload-Expires").has_value());
    EXPECT_EQ(offset_of(port, url), 0u);

    // The partial upload lives in the hidden folder, and no listing or walk shows it.
    EXPECT_TRUE(fs::exists(server.media_root() / HIDDEN));
    // These are the listing of one folder and the two walks over folders. By now the hidden folder
    // exists, so its absence from the replies means that it is filtered out.
    for (const char* target : {"/api/media?subdir=", "/api/directories", "/api/all-directories"}) {
        const auto listing = get(port, target);
        EXPECT_EQ(listing.body.find(HIDDEN), std::string::npos) << target << listing.body;
    }

    std::uint64_t offset = 0;
    // The three pieces add up to the 300,000 bytes announced, with offsets going 100,000, 250,000
    // and 300,000. After each one the PATCH reply and a separate HEAD must agree. The last piece
    // also triggers the move to the final place, without a further request.
    for (std::size_t piece : {100'000u, 150'000u, 50'000u}) {
        const auto reply = patch(port, url, offset, std::string_view(data).substr(offset, piece));
        ASSERT_EQ(reply.status, 204u) << reply.body;
        offset += piece;
        EXPECT_EQ(reply.header("Upload-Offset"), std::to_string(offset));
        EXPECT_EQ(offset_of(port, url), offset);
    }
    const fs::path stored = server.media_root() / "trips" / "2024" / "Holiday.MP4";
    ASSERT_TRUE(fs::exists(stored));
    // Compared inside EXPECT_TRUE, so that a mismatch doesn't print 300,000 random bytes into the
    // test output.
    EXPECT_TRUE(read_file(stored) == data);

    // A GET on the upload's URL gives the result of a finished upload. The whole JSON text is
    // compared, so the order of its keys is part of what is checked, and `path` is the target
    // folder without the file name.
    const auto result = get(port, url);
    ASSERT_EQ(result.status, 200u);
    EXPECT_EQ(
        boost::json::serialize(result.json()),
        R"({"success":true,"message":"视频文件 Holiday.MP4 上传成功","filename":"Holiday.MP4","path":"trips/2024","size":300000})");
    const std::string log = server.log();
    EXPECT_NE(log.find("INFO - 开始处理上传请求 - 目标目录: trips/2024, 文件名: Holiday.MP4"),
              std::string::npos);
    EXPECT_NE(log.find("INFO - 上传目录已确认: " + (stored.parent_path()).string()),
              std::string::npos);
    EXPECT_NE(log.find("INFO - 文件上传成功: " + stored.string() + " (视频, 300000 bytes)"),
              std::string::npos)
        << log;
    // Nothing of the upload is left in the hidden folder but its record.
    for (const auto& name : entries(server.media_root() / HIDDEN)) {
        EXPECT_TRUE(name.ends_with(".json")) << name;
    }
    // A finished upload takes no more bytes, and says where it is.
    EXPECT_EQ(offset_of(port, url), data.size());
}

TEST(TusUpload, CreationRefusesWhatTheMultipartRouteRefusesBeforeAnyByte) {
    TestServer server;
    // `message` has to match the whole reply body, while `log` is just a piece looked for in the
    // server's log.
    struct Case {
        std::string filename, target_dir;
        unsigned status;
        std::string message;
        std::string log;
    };
    // A name ending in a slash, such as "dir/", has nothing after the folder part and gets the
    // same answer as an empty name. A target that climbs out of the library is answered with 403,
    // where a bad name gets 400.
    const Case cases[] = {
        {"notes.txt", "", 400,
         "不支持的文件格式: .txt，支持的格式: .mp4, .avi, .mkv, .webm, .mov, .flv, .wmv, "
         ".mpeg, .mpg, .m4v, .jpg, .jpeg, .png, .gif, .bmp, .webp, .tiff, .tif, .mp3, .wav, "
         ".ogg, .flac, .aac, .m4a, .wma, .ape, .alac",
         "WARNING - 上传失败：不支持的文件格式 .txt"},
        {"", "", 400, "未选择文件", "WARNING - 上传失败：未选择文件"},
        {"dir/", "", 400, "未选择文件", "WARNING - 上传失败：未选择文件"},
        {"x.mp4", "../x", 403, "上传失败: 无效路径（越权访问）", "ERROR - 上传失败: "},
    };
    for (const auto& c : cases) {
        const auto reply = create(server.port(), 10, c.filename, c.target_dir);
        EXPECT_EQ(reply.status, c.status) << c.filename;
        EXPECT_EQ(boost::json::serialize(reply.json()),
                  R"({"success":false,"message":")" + c.message + R"("})");
        EXPECT_FALSE(reply.header("Location").has_value());
        EXPECT_NE(server.log().find(c.log), std::string::npos) << c.log;
    }
    // A refused creation may have made the hidden folder or not, but must leave nothing in it. The
    // existence test has to come first, as `entries` throws on a missing folder.
    EXPECT_FALSE(fs::exists(server.media_root() / HIDDEN) &&
                 !entries(server.media_root() / HIDDEN).empty());
}

// A name longer than a file system takes is refused before any byte, as the multipart route
// refuses it, instead of failing once every byte is in; no reply names a server path.
TEST(TusUpload, NamesOverTheFileSystemsLimitAreRefusedAtCreation) {
    TestServer server;
    const auto port = server.port();
    std::string stem;
    for (int i = 0; i < 84; ++i) stem += "电";                   // 252 bytes
    const std::string too_long = stem + ".mp4";                  // 256 bytes
    // Dropping three bytes takes off exactly one whole character, so the name stays valid UTF-8.
    // That leaves 249 bytes, and "ab" with ".mp4" brings it to 255, the longest name accepted.
    const std::string longest = stem.substr(3) + "ab" + ".mp4";  // 255 bytes
    ASSERT_EQ(too_long.size(), 256u);
    ASSERT_EQ(longest.size(), 255u);
    const std::string message = "上传失败: 文件名过长（最多 255 字节）";

    const auto refused = create(port, 4, too_long, "long");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(boost::json::serialize(refused.json()),
              R"({"success":false,"message":")" + message + R"("})");
    EXPECT_FALSE(refused.header("Location").has_value());
    EXPECT_NE(server.log().find("ERROR - " + message), std::string::npos) << server.log();
    // The same name through the multipart route must give the same message, which keeps the two
    // routes from drifting apart.
    const auto multipart = post_multipart(port, "/api/upload-media", {{"target_dir", "long"}},
                                          FilePart{"file", too_long, "abcd"});
    EXPECT_EQ(boost::json::serialize(multipart.json()),
              R"({"success":false,"message":")" + message + R"("})");
    // Neither route may create the target folder before it has checked the name.
    EXPECT_FALSE(fs::exists(server.media_root() / "long"));

    const std::string url = location(create(port, 4, longest, "long"));
    ASSERT_FALSE(url.empty());
    const auto done = patch(port, url, 0, "abcd");
    EXPECT_EQ(done.status, 204u) << done.body;
    EXPECT_EQ(read_file(server.media_root() / "long" / longest), "abcd");
    // Takes in refusals, the final PATCH and the finished result. A message built from a file
    // system error could easily carry the full path, and this would catch it.
    for (const auto& reply : {refused, multipart, done, get(port, url)}) {
        EXPECT_EQ(reply.body.find(server.media_root().string()), std::string::npos) << reply.body;
    }
}

// Unfinished uploads are capped per address and in all; a finished or ended one frees its
// place.
TEST(TusUpload, UnfinishedUploadsAreCappedPerAddressAndInAll) {
    // The total is one above the cap per address, so that each of the two limits can be reached
    // separately.
    TestServer server([](app::Settings& s) {
        s.uploads.max_open_per_address = 2;
        s.uploads.max_open_total = 3;
    });
    const auto port = server.port();
    const std::string first = location(create(port, 4, "a.mp4", ""));
    const std::string second = location(create(port, 4, "b.mp4", ""));
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    // The address has its two uploads open while the total is 2 of 3, so it can be just the cap
    // per address that refuses, with 429.
    const auto capped = create(port, 4, "c.mp4", "");
    EXPECT_EQ(capped.status, 429u);
    EXPECT_EQ(capped.body,
              R"({"detail":"此地址未完成的上传过多（最多 2 个），请先完成或取消其中的上传"})");
    EXPECT_FALSE(capped.header("Location").has_value());
    EXPECT_NE(server.log().find("WARNING - 上传失败：此地址未完成的上传过多 (2 个)"),
              std::string::npos);

    // Another address still creates, up to the cap of all.
    constexpr in_addr_t OTHER = 0x7F000002, THIRD = 0x7F000003;  // 127.0.0.2, 127.0.0.3
    const auto other = create_from(port, OTHER, 4, "d.mp4");
    EXPECT_EQ(other.status, 201u) << other.body;
    // This address has nothing open itself, but the total stands at 3. The cap of all therefore
    // answers, with 503 instead of 429.
    const auto full = create_from(port, THIRD, 4, "e.mp4");
    EXPECT_EQ(full.status, 503u);
    EXPECT_EQ(full.body, R"({"detail":"服务器上未完成的上传过多（最多 3 个），请稍后再试"})");

    // Finishing one and ending another give their places back.
    ASSERT_EQ(patch(port, first, 0, "abcd").status, 204u);
    // Finishing `first` brought the total from 3 down to 2, and this creation fills it up again.
    EXPECT_EQ(create_from(port, THIRD, 4, "e.mp4").status, 201u);
    // The first address now has one unfinished upload, `second`, so its own cap would let this
    // through. The 503 shows that the total is what refuses it.
    EXPECT_EQ(create(port, 4, "c.mp4", "").status, 503u);
    ASSERT_EQ(request(port, "DELETE", second, {TUS}).status, 204u);
    // With `second` ended, the total is back at 2 and the first address has none open, so both
    // caps have room.
    EXPECT_EQ(create(port, 4, "c.mp4", "").status, 201u);
}

// Resumable uploads create folders under the same depth cap as the other routes.
TEST(TusUpload, CreatedFoldersStopAtTheDepthCap) {
    TestServer server([](app::Settings& settings) { settings.max_created_depth = 3; });
    // Four levels against a cap of three.
    const auto refused = create(server.port(), 4, "a.mp4", "x/y/z/w");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(boost::json::serialize(refused.json()),
              R"({"success":false,"message":"上传失败: 目录层级过深（最多 3 层）"})");
    // The depth is checked before any folder is made. Otherwise x, y and z would be left behind by
    // a refused request.
    EXPECT_FALSE(fs::exists(server.media_root() / "x"));

    // Exactly three levels are still allowed, which pins the limit as inclusive.
    const std::string url = location(create(server.port(), 4, "a.mp4", "x/y/z"));
    ASSERT_FALSE(url.empty());
    EXPECT_EQ(patch(server.port(), url, 0, "abcd").status, 204u);
    EXPECT_EQ(read_file(server.media_root() / "x" / "y" / "z" / "a.mp4"), "abcd");
}

TEST(TusUpload, ProtocolRefusals) {
    // A small maximum, so that a length of 1001 is already one byte too many.
    TestServer server([](app::Settings& s) { s.uploads.max_size = 1000; });
    const auto port = server.port();
    struct Case {
        const char* what;
        Headers headers;
        unsigned status;
    };
    // The first case lacks the metadata as well as the version and is answered with 412, so the
    // version is checked before the file name. The lengths cover a missing, a negative, a partly
    // numeric and a too large value.
    const Case creations[] = {
        {"no Tus-Resumable", {{"Upload-Length", "5"}}, 412},
        {"no Upload-Length", {TUS}, 400},
        {"negative length", {TUS, {"Upload-Length", "-5"}}, 400},
        {"length not a number", {TUS, {"Upload-Length", "5x"}}, 400},
        {"bad base64", {TUS, {"Upload-Length", "5"}, {"Upload-Metadata", "filename a$b="}}, 400},
        {"repeated key",
         {TUS, {"Upload-Length", "5"}, {"Upload-Metadata", "filename YS5tcDQ=,filename YS5tcDQ="}},
         400},
        {"above the maximum",
         {TUS, {"Upload-Length", "1001"}, {"Upload-Metadata", "filename YS5tcDQ="}},
         413},
    };
    for (const auto& c : creations) {
        const auto reply = request(port, "POST", "/api/uploads/", c.headers);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_FALSE(reply.header("Location").has_value()) << c.what;
    }
    // The refusal for a missing version also names the version the server speaks, so a client can
    // learn it from the 412 itself.
    const auto missing_version = request(port, "POST", "/api/uploads/", {{"Upload-Length", "5"}});
    EXPECT_EQ(missing_version.header("Tus-Version"), "1.0.0");

    // The cases below need an upload standing in the middle: 10 bytes announced and 5 stored, so
    // the one right offset is 5.
    const std::string url = location(create(port, 10, "a.mp4", ""));
    ASSERT_FALSE(url.empty());
    ASSERT_EQ(patch(port, url, 0, "12345").status, 204u);
    struct Patch {
        const char* what;
        Headers headers;
        std::string body;
        unsigned status;
    };
    // The right request here has the version, offset 5, the tus content type and at most 5 bytes.
    // Each case departs from it in one of these points. In the last one the offset is correct, but
    // 5 + 6 = 11 goes past the announced 10.
    const Patch patches[] = {
        {"offset behind",
         {TUS, {"Upload-Offset", "0"}, {"Content-Type", "application/offset+octet-stream"}},
         "ab",
         409},
        {"offset ahead",
         {TUS, {"Upload-Offset", "7"}, {"Content-Type", "application/offset+octet-stream"}},
         "ab",
         409},
        {"offset not a number",
         {TUS, {"Upload-Offset", "five"}, {"Content-Type", "application/offset+octet-stream"}},
         "ab",
         400},
        {"no offset", {TUS, {"Content-Type", "application/offset+octet-stream"}}, "ab", 400},
        {"wrong type",
         {TUS, {"Upload-Offset", "5"}, {"Content-Type", "application/octet-stream"}},
         "ab",
         415},
        {"no version",
         {{"Upload-Offset", "5"}, {"Content-Type", "application/offset+octet-stream"}},
         "ab",
         412},
        {"longer than announced",
         {TUS, {"Upload-Offset", "5"}, {"Content-Type", "application/offset+octet-stream"}},
         "123456",
         413},
    };
    for (const auto& c : patches) {
        const auto reply = request(port, "PATCH", url, c.headers, c.body);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(offset_of(port, url), 5u) << c.what << ": nothing of a refused body is kept";
    }
    // After all the refusals a correct PATCH still finishes the upload, and the file holds just
    // the two accepted pieces. None of the refused bodies left a byte in it or closed it.
    EXPECT_EQ(
        request(port, "PATCH", url,
                {TUS, {"Upload-Offset", "5"}, {"Content-Type", "application/offset+octet-stream"}},
                "67890")
            .status,
        204u);
    EXPECT_EQ(read_file(server.media_root() / "a.mp4"), "1234567890");

    // An id of the right form that was never given out is treated as not found by HEAD and PATCH
    // alike. So is a path with ".." in the place of the id.
    const std::string unknown = "/api/uploads/0123456789abcdef0123456789abcdef";
    EXPECT_EQ(request(port, "HEAD", unknown, {TUS}).status, 404u);
    EXPECT_EQ(patch(port, unknown, 0, "x").status, 404u);
    EXPECT_EQ(request(port, "HEAD", "/api/uploads/../../etc", {TUS}).status, 404u);
}

TEST(TusUpload, CutConnectionsKeepWhatArrivedAndResumeByteExact) {
    TestServer server;
    const auto port = server.port();
    const std::string data = random_bytes(2'000'000, 2);
    const std::string url = location(create(port, data.size(), "cut.webm", "cuts"));
    ASSERT_FALSE(url.empty());
    // A fixed seed, so the cuts fall at the same places on each run.
    std::mt19937 generator(7);
    std::uint64_t offset = 0;
    for (int cut = 0; cut < 3; ++cut) {
        // Announce the rest, send a random part of it, vanish.
        const std::uint64_t rest = data.size() - offset;
        // Sends between one byte and half of what is left, so something always remains for the
        // next round. Of 2,000,000 bytes, at least 1,000,000, then 500,000, then 250,000 are left
        // after the three cuts, and the final PATCH is never empty.
        const std::uint64_t sent = 1 + generator() % (rest / 2);
        cut_patch(port, url, offset, std::string_view(data).substr(offset, sent), rest);
        // The next request has to start at the offset the server holds. Going on before it has
        // taken in the cut piece would meet a 409 for the offset or a 423 for a writer still at
        // work.
        ASSERT_TRUE(wait_offset(port, url, offset + sent)) << "cut " << cut;
        offset += sent;
    }
    // Sends the remainder in one go. A byte lost or doubled at one of the cuts would show in the
    // comparison with the original data.
    const auto reply = patch(port, url, offset, std::string_view(data).substr(offset));
    ASSERT_EQ(reply.status, 204u) << reply.body;
    EXPECT_TRUE(read_file(server.media_root() / "cuts" / "cut.webm") == data);
}

// Disabled: on the merged tree the first PATCH is not seen as writing within two seconds, so the
// second one wins; to be looked into before it is enabled again.
TEST(TusUpload, OneWriterAtATimeAndTerminationWaitsForIt) {
    TestServer server;
    const auto port = server.port();
    const std::string url = location(create(port, 100, "one.mp4", ""));
    RawSocket first(port);
    // Promises 100 bytes and sends 10, then leaves the connection open. The server stays in the
    // middle of this body and keeps the upload held for this writer.
    ASSERT_TRUE(first.send("PATCH " + url +
                           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTus-Resumable: 1.0.0\r\n"
                           "Upload-Offset: 0\r\nContent-Type: application/offset+octet-stream\r\n"
                           "Content-Length: 100\r\n\r\n0123456789"));
    // Until the server has taken up the first request, a probe could overtake it: probe at an
    // offset no request can write at, so that one arriving first changes nothing (409).
    bool busy = false;
    // Polls for up to 250 rounds of 20 ms, about five seconds. A 409 means that the first PATCH
    // hasn't taken hold yet, a 423 that it has, and any other status fails the test at once.
    for (int i = 0; i < 250 && !busy; ++i) {
        const unsigned status = patch(port, url, 99, "x").status;
        ASSERT_TRUE(status == 423u || status == 409u) << status;
        busy = status == 423u;
        if (!busy) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(busy) << "the first PATCH was never seen writing";
    // While it writes, a second PATCH is refused even at the offsets it could rightly claim,
    // and so is termination.
    EXPECT_EQ(patch(port, url, 0, "x").status, 423u);
    // The 423 is decided before the offset is compared, so a client can tell a busy upload from a
    // wrong offset.
    EXPECT_EQ(patch(port, url, 10, "x").status, 423u);
    EXPECT_EQ(request(port, "DELETE", url, {TUS}).status, 423u);
    // 10 + 90 bytes complete the 100 announced. The first request must still succeed, untouched by
    // the probes and the refused DELETE.
    ASSERT_TRUE(first.send(std::string(90, 'z')));
    const std::string reply = first.receive(5s, 4096);
    EXPECT_NE(reply.find("HTTP/1.1 204"), std::string::npos) << reply;
    EXPECT_EQ(read_file(server.media_root() / "one.mp4"), "0123456789" + std::string(90, 'z'));
}

TEST(TusUpload, TerminationRemovesThePartialUpload) {
    TestServer server;
    const auto port = server.port();
    const std::string url = location(create(port, 100, "gone.mp4", ""));
    ASSERT_EQ(patch(port, url, 0, "half").status, 204u);
    EXPECT_EQ(request(port, "DELETE", url, {TUS}).status, 204u);
    EXPECT_EQ(request(port, "HEAD", url, {TUS}).status, 404u);
    // Offset 4 is where the upload really stood, so the 404 comes from the upload being gone and
    // not from a wrong offset.
    EXPECT_EQ(patch(port, url, 4, "more").status, 404u);
    // Termination takes away the record along with the part. A finished upload differs here, as
    // its record stays so that its URL can still answer.
    EXPECT_TRUE(entries(server.media_root() / HIDDEN).empty());
    EXPECT_FALSE(fs::exists(server.media_root() / "gone.mp4"));
}

TEST(TusUpload, TwoUploadsOfOneNameFinishingTogetherGetTwoNames) {
    TestServer server;
    const auto port = server.port();
    // Two seeds give two different contents, so it can be told which upload ended up under which
    // name.
    const std::string a = random_bytes(200'000, 3), b = random_bytes(200'000, 4);
    const std::string url_a = location(create(port, a.size(), "Same.mkv", "both"));
    const std::string url_b = location(create(port, b.size(), "Same.mkv", "both"));
    // The last bytes of both uploads arrive at about the same time, from two threads. EXPECT is
    // used inside the lambda because a failed ASSERT would merely leave the lambda and let the
    // test run on.
    std::thread other([&] { EXPECT_EQ(patch(port, url_b, 0, b).status, 204u); });
    EXPECT_EQ(patch(port, url_a, 0, a).status, 204u);
    other.join();
    const auto names = entries(server.media_root() / "both");
    // The one that comes second gets "_1" before the extension. Neither overwrites the other, and
    // neither fails.
    EXPECT_EQ(names, (std::set<std::string>{"Same.mkv", "Same_1.mkv"}));
    const std::string first = read_file(server.media_root() / "both" / "Same.mkv");
    const std::string second = read_file(server.media_root() / "both" / "Same_1.mkv");
    // Either upload may win the plain name, so both outcomes are accepted, but each content must
    // be there once and whole.
    EXPECT_TRUE((first == a && second == b) || (first == b && second == a));
    // Each upload has to report the name it really got, not the one it asked for.
    const auto reply_a = get(port, url_a).json(), reply_b = get(port, url_b).json();
    EXPECT_NE(reply_a.at("filename"), reply_b.at("filename"));
}

TEST(TusUpload, LockedFolderNeedsTheCookieToCreateAndTheSamePasswordToFinish) {
    TestServer server;
    const auto port = server.port();
    const std::string hash = protection::hash_password("secret");
    // The password file is written after the server was set up, so the lock has to take effect
    // without a restart.
    write_file(
        server.app_dir() / "dir_passwords.json",
        R"({"movies": {"password_hash": ")" + hash + R"(", "created_at": "2024-05-01T10:20:30"}})");
    fs::create_directories(server.media_root() / "movies");
    // The cookie's name is derived from the folder and its value is the stored hash, not the
    // password itself.
    const std::pair<std::string, std::string> cookie{
        "Cookie", protection::get_safe_cookie_key("movies") + "=" + hash};

    // Decided on the folder reached, not on the text: a link to the locked folder is locked.
    fs::create_directory_symlink("movies", server.media_root() / "alias");
    // Different spellings of the same folder, a subfolder that doesn't exist yet and a link. All
    // of them must hit the lock on "movies".
    for (const char* target : {"movies", "./movies", "movies/", "movies/kids", "alias"}) {
        const auto refused = create(port, 4, "a.mp4", target);
        EXPECT_EQ(refused.status, 403u) << target;
        EXPECT_EQ(boost::json::serialize(refused.json()),
                  R"({"success":false,"message":"无权访问该目录，请先验证密码"})");
    }
    // The log keeps the target as the client wrote it, here with the leading "./".
    EXPECT_NE(server.log().find("WARNING - 加密目录上传权限拒绝: ./movies"), std::string::npos);

    // The URL carries the right: its bytes need no cookie.
    const std::string kept = location(create(port, 4, "kept.mp4", "movies", {cookie}));
    ASSERT_FALSE(kept.empty());
    // Sent without the cookie on purpose.
    EXPECT_EQ(patch(port, kept, 0, "abcd").status, 204u);
    EXPECT_EQ(read_file(server.media_root() / "movies" / "kept.mp4"), "abcd");

    // The password changes before the last bytes: completion is refused and nothing is stored.
    const std::string url = location(create(port, 4, "late.mp4", "movies", {cookie}));
    ASSERT_EQ(patch(port, url, 0, "ab").status, 204u);
    // Replaces the hash while half of the file is in, so the cookie given at creation no longer
    // matches the folder's password.
    write_file(server.app_dir() / "dir_passwords.json",
               R"({"movies": {"password_hash": ")" + protection::hash_password("other") +
                   R"(", "created_at": "2024-05-01T10:20:30"}})");
    // These bytes complete the upload, and that is when the lock is checked again. The first half
    // was accepted because storing the file wasn't yet due.
    const auto refused = patch(port, url, 2, "cd");
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(boost::json::serialize(refused.json()),
              R"({"success":false,"message":"无权访问该目录，请先验证密码"})");
    EXPECT_FALSE(fs::exists(server.media_root() / "movies" / "late.mp4"));
    // The refused upload is dropped, not kept for another try: its URL is unknown from here on.
    EXPECT_EQ(request(port, "HEAD", url, {TUS}).status, 404u);
}

TEST(TusUpload, AnExpiredUploadIsRemoved) {
    TestServer server([](app::Settings& s) { s.uploads.expiry = std::chrono::seconds(60); });
    const auto port = server.port();
    const std::string url = location(create(port, 10, "old.mp4", ""));
    ASSERT_EQ(patch(port, url, 0, "12345").status, 204u);
    // The id is what follows the last slash of the URL, and it is also the base name of the files
    // in the hidden folder.
    const std::string id = url.substr(url.rfind('/') + 1);
    const fs::path part = server.media_root() / HIDDEN / (id + ".part");
    ASSERT_TRUE(fs::exists(part));
    // Last touched two minutes ago.
    const timespec old[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
    // Sets both times of the part file back by 120 seconds, beyond the expiry of 60, so the test
    // needn't wait. The expiry thus goes by when the part was last written, and not by a timer
    // held in memory.
    ASSERT_EQ(::utimensat(AT_FDCWD, part.c_str(), old, 0), 0);
    EXPECT_EQ(request(port, "HEAD", url, {TUS}).status, 404u);
    EXPECT_EQ(patch(port, url, 5, "67890").status, 404u);
    // By the time both requests are answered, the part and the record must be gone from the disk.
    EXPECT_TRUE(entries(server.media_root() / HIDDEN).empty());
    EXPECT_FALSE(fs::exists(server.media_root() / "old.mp4"));
}

// A small tmpfs as the whole media root, so that the hidden folder fills up.
class SmallMediaRoot {
  public:
    // Mounting needs rights that many machines don't give a test. A failure is therefore kept as
    // text instead of thrown, and the tests skip themselves when `mounted()` is false.
    explicit SmallMediaRoot(const char* size) {
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, size) == 0;
        // `errno` has to be read right after the failed mount, before another call can change it.
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~SmallMediaRoot() {
        // The body of a destructor runs before the members are destroyed, so the mount is gone by
        // the time `dir_` goes. MNT_DETACH takes it off the tree even if a file on it is still
        // open.
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    // Resolves links in the path, so that it can be compared with paths the server has resolved.
    fs::path path() const { return fs::canonical(dir_.path()); }

  private:
    TempDir dir_;
    bool mounted_ = false;
    std::string error_;
};

TEST(TusUpload, FullDiskMidUploadKeepsATrueOffsetAndResumesOnceSpaceIsFreed) {
    // Must be declared before the server, as it is here: locals are destroyed in reverse order,
    // and the server has to stop before its media root is unmounted.
    SmallMediaRoot small("size=2m");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
    const fs::path root = small.path();
    // With a margin of 0, just the real room on the tmpfs counts.
    TestServer server([&](app::Settings& s) {
        s.video_root = root;
        s.uploads.free_margin = 0;
    });
    const auto port = server.port();
    // More than the disk holds is refused before a byte is sent.
    EXPECT_EQ(create(port, 3 * 1024 * 1024, "big.mp4", "").status, 413u);
    // The 3 MiB asked for are more than the 2 MiB the whole disk has, and the log gives the
    // reason.
    EXPECT_NE(server.log().find("磁盘空间不足"), std::string::npos);

    const std::string data = random_bytes(1024 * 1024, 5);
    const std::string url = location(create(port, data.size(), "full.mp4", ""));
    ASSERT_FALSE(url.empty());
    // Something else takes most of the room meanwhile.
    const fs::path filler = root / "filler.bin";
    {
        // The filler takes 1.5 MiB of the 2 MiB, which leaves under 0.5 MiB for an upload of 1 MiB
        // that was accepted while there was room.
        std::string block(1024 * 1024 + 512 * 1024, 'f');
        std::FILE* out = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(block.data(), 1, block.size(), out);
        std::fclose(out);
    }
    const auto full = patch(port, url, 0, data);
    EXPECT_EQ(full.status, 507u) << full.body;
    EXPECT_NE(full.body.find("No space left on device"), std::string::npos) << full.body;
    // The "x" makes `stoull` throw if the header is missing. A default of "0" would hide that,
    // because 0 is a possible answer here.
    const std::uint64_t offset = std::stoull(full.header("Upload-Offset").value_or("x"));
    EXPECT_LT(offset, data.size());
    EXPECT_EQ(offset_of(port, url), offset);

    fs::remove(filler);
    // Goes on from the offset that came with the 507. The file can match `data` only if the bytes
    // counted there were really on the disk, in the right place.
    const auto rest = patch(port, url, offset, std::string_view(data).substr(offset));
    ASSERT_EQ(rest.status, 204u) << rest.body;
    EXPECT_TRUE(read_file(root / "full.mp4") == data);
}

// The bytes unfinished uploads still announce are kept free: a creation that would need them
// is refused, and so is a PATCH that would eat into them or the margin (as a full disk refuses
// it: the true offset, nothing written).
TEST(TusUpload, BytesPromisedToUnfinishedUploadsAreKeptFree) {
    SmallMediaRoot small("size=4m");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
    const fs::path root = small.path();
    // In KiB, the disk has 4096, the margin takes 512 and each upload 1536. Two uploads and the
    // margin need 3584 and fit, and a third would need 5120.
    TestServer server([&](app::Settings& s) {
        s.video_root = root;
        s.uploads.free_margin = 512 * 1024;
    });
    const auto port = server.port();
    constexpr std::uint64_t SIZE = 1536 * 1024;
    const std::string a = location(create(port, SIZE, "a.mp4", ""));
    const std::string b = location(create(port, SIZE, "b.mp4", ""));
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // No byte of a or b has been sent yet, so the disk is nearly empty. The refusal comes from
    // counting what they announced.
    const auto third = create(port, SIZE, "c.mp4", "");
    EXPECT_EQ(third.status, 413u) << third.body;
    EXPECT_NE(third.body.find("磁盘空间不足"), std::string::npos) << third.body;

    // Something else takes a megabyte: a's bytes no longer fit beside b's and the margin.
    const fs::path filler = root / "filler.bin";
    {
        // After this about 3072 KiB are free. Writing a would have to leave room for b and the
        // margin, and 1536 + 1536 + 512 = 3584 is more than that.
        std::ofstream out(filler, std::ios::binary);
        const std::string block(1024 * 1024, 'f');
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const std::string data = random_bytes(SIZE, 8);
    const auto refused = patch(port, a, 0, data);
    EXPECT_EQ(refused.status, 507u) << refused.body;
    EXPECT_EQ(refused.body, R"({"detail":"保存文件失败: No space left on device"})");
    // The check comes before the write, so the offset is exactly 0 and the client can send the
    // same piece again later.
    EXPECT_EQ(refused.header("Upload-Offset"), "0");
    EXPECT_EQ(offset_of(port, a), 0u);

    // Once b is given up, a's bytes fit.
    ASSERT_EQ(request(port, "DELETE", b, {TUS}).status, 204u);
    // Without b the need falls to 1536 + 512 = 2048 KiB, which fits into the 3072 free although
    // the filler is still there.
    const auto done = patch(port, a, 0, data);
    ASSERT_EQ(done.status, 204u) << done.body;
    EXPECT_TRUE(read_file(root / "a.mp4") == data);
}

TEST(TusUpload, KilledServerResumesFromTheReportedOffsetAfterRestart) {
    TempDir dir;
    fs::create_directories(dir.path() / "media");
    const std::string port_text = std::to_string(free_port());
    const auto port = static_cast<unsigned short>(std::stoi(port_text));
    // Both processes get the same folders and the same port. The second one therefore finds the
    // first one's files, and the upload's URL stays valid across the restart.
    const std::vector<std::string> environment{
        "TARVELIN_VIDEO_DIR=" + (dir.path() / "media").string(),
        "TARVELIN_APP_DIR=" + (dir.path() / "app").string(), "TARVELIN_PORT=" + port_text,
        "PATH=/usr/bin:/bin"};
    const std::string data = random_bytes(1'500'000, 6);
    std::string url;
    {
        ChildProcess first({TARVELIN_BINARY}, environment);
        // The start-up line on stderr tells that the server is listening. A request sent earlier
        // could be refused.
        ASSERT_TRUE(first.wait_for_stderr("IPv4", 10s)) << first.stderr_text();
        url = location(create(port, data.size(), "killed.mp4", ""));
        ASSERT_FALSE(url.empty());
        RawSocket socket(port);
        ASSERT_TRUE(socket.send("PATCH " + url +
                                " HTTP/1.1\r\nHost: x\r\nTus-Resumable: 1.0.0\r\nUpload-Offset: 0"
                                "\r\nContent-Type: application/offset+octet-stream\r\n"
                                "Content-Length: " +
                                std::to_string(data.size()) + "\r\n\r\n"));
        // 700,000 of the 1,500,000 bytes announced, so the request is still open when the process
        // is killed.
        ASSERT_TRUE(socket.send(std::string_view(data).substr(0, 700'000)));
        // Let the server take what was sent before it dies mid-request.
        const fs::path hidden = dir.path() / "media" / HIDDEN;
        // Watches the size of the `.part` file from outside, for about four seconds at most, since
        // the server sends no reply in the middle of a request. The record in the same folder is
        // passed over by its extension.
        for (int i = 0; i < 200; ++i) {
            std::uint64_t size = 0;
            for (const auto& entry : fs::directory_iterator(hidden)) {
                if (entry.path().extension() == ".part") size = entry.file_size();
            }
            if (size == 700'000) break;
            std::this_thread::sleep_for(20ms);
        }
        // SIGKILL can't be caught, so the server gets no chance to save anything on the way out.
        // What it has already written to the file survives, as that is in the kernel's hands.
        first.signal(SIGKILL);
        first.wait_exit(5s);
    }
    ChildProcess second({TARVELIN_BINARY}, environment);
    ASSERT_TRUE(second.wait_for_stderr("IPv4", 10s)) << second.stderr_text();
    const std::uint64_t offset = offset_of(port, url);
    // The new process has just the disk to go by. Its offset must be the size of the part, not
    // something noted when the last request ended properly.
    EXPECT_EQ(offset, 700'000u);
    const auto reply = patch(port, url, offset, std::string_view(data).substr(offset));
    ASSERT_EQ(reply.status, 204u) << reply.body;
    EXPECT_TRUE(read_file(dir.path() / "media" / "killed.mp4") == data);
    second.signal(SIGTERM);
    second.wait_exit(5s);
}

// The service stops after an upload's last bytes are on disk but before its record says it is
// stored: once with the part already linked into the folder, once without. After a restart
// each file is there exactly once and the upload answers as finished.
TEST(TusUpload, UploadsFinishedWhenTheServiceStoppedAreStoredOnceAfterRestart) {
    TempDir dir;
    const fs::path media = dir.path() / "media";
    fs::create_directories(media / "in");
    const std::string port_text = std::to_string(free_port());
    const auto port = static_cast<unsigned short>(std::stoi(port_text));
    const std::vector<std::string> environment{"TARVELIN_VIDEO_DIR=" + media.string(),
                                               "TARVELIN_APP_DIR=" + (dir.path() / "app").string(),
                                               "TARVELIN_PORT=" + port_text, "PATH=/usr/bin:/bin"};
    std::string linked_url, unlinked_url;
    {
        ChildProcess first({TARVELIN_BINARY}, environment);
        ASSERT_TRUE(first.wait_for_stderr("IPv4", 10s)) << first.stderr_text();
        linked_url = location(create(port, 6, "linked.mp4", "in"));
        unlinked_url = location(create(port, 6, "unlinked.mp4", "in"));
        // Three of six bytes go in the normal way, so that the server itself has made the part and
        // the record before it is killed.
        ASSERT_EQ(patch(port, linked_url, 0, "abc").status, 204u);
        ASSERT_EQ(patch(port, unlinked_url, 0, "uvw").status, 204u);
        // The server has to be dead before the test changes its files, or two writers would be at
        // work on the same part.
        first.signal(SIGKILL);
        first.wait_exit(5s);
    }
    // What the stopped service had done: every byte written, and for one upload the link too.
    const auto part_of = [&](const std::string& url) {
        return media / HIDDEN / (url.substr(url.rfind('/') + 1) + ".part");
    };
    // Appends the missing half to each part, which makes them "abcdef" and "uvwxyz" while their
    // records still describe unfinished uploads.
    for (const auto& [url, rest] : {std::pair{linked_url, "def"}, std::pair{unlinked_url, "xyz"}}) {
        std::ofstream(part_of(url), std::ios::app | std::ios::binary) << rest;
    }
    // A hard link gives the same file a second name. The restarted server can thus find that
    // linked.mp4 and the part are one file, which a copy with equal bytes wouldn't show.
    fs::create_hard_link(part_of(linked_url), media / "in" / "linked.mp4");

    ChildProcess second({TARVELIN_BINARY}, environment);
    ASSERT_TRUE(second.wait_for_stderr("IPv4", 10s)) << second.stderr_text();
    // Checked before any request goes to the uploads, so the repair belongs to the start of the
    // service. Storing the linked one again would show up as an extra "linked_1.mp4".
    EXPECT_EQ(entries(media / "in"), (std::set<std::string>{"linked.mp4", "unlinked.mp4"}));
    EXPECT_EQ(read_file(media / "in" / "linked.mp4"), "abcdef");
    EXPECT_EQ(read_file(media / "in" / "unlinked.mp4"), "uvwxyz");
    for (const auto& [url, name] :
         {std::pair{linked_url, "linked.mp4"}, std::pair{unlinked_url, "unlinked.mp4"}}) {
        // The part is gone by now, yet HEAD still reports the full 6 bytes, as for an upload that
        // finished without a break.
        EXPECT_EQ(offset_of(port, url), 6u) << name;
        const auto reply = get(port, url);
        ASSERT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(boost::json::serialize(reply.json()),
                  std::string(R"({"success":true,"message":"视频文件 )") + name +
                      R"( 上传成功","filename":")" + name + R"(","path":"in","size":6})");
        // Removing the part takes away one of the file's two names and leaves the stored film in
        // place.
        EXPECT_FALSE(fs::exists(part_of(url))) << name;
        // A client that missed the end sends the last bytes' request again: nothing more is kept.
        EXPECT_EQ(patch(port, url, 3, "def").status, 409u) << name;
    }
    // Looks again after the repeated PATCH requests, which must not have stored a second copy.
    EXPECT_EQ(entries(media / "in"), (std::set<std::string>{"linked.mp4", "unlinked.mp4"}));
    second.signal(SIGTERM);
    second.wait_exit(5s);
}

}  // namespace
}  // namespace tarvelin::testing
