// A library on a file system that ignores letter case (exFAT, NTFS, vfat disks, SMB shares),
// played by a small FUSE pass-through of our own (tests/support/casefold_fs.c): a locked folder
// stays locked under every spelling, on every route that reaches a folder. The same file
// system has no unnamed temporary files, so uploads spool in its hidden folder.
#include "casefold_mount.hpp"
#include "harness.hpp"
#include "process.hpp"
#include "protection_files.hpp"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace tarvelin::testing {
namespace {

using namespace std::chrono_literals;

class CaseInsensitiveDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!mount_.why_not().empty()) GTEST_SKIP() << mount_.why_not();
        fs::create_directories(disk_ / "locked" / "sub");
        fs::create_directories(disk_ / "public");
        write_file(disk_ / "locked" / "a.mp4", "secret");
    }

    std::unique_ptr<TestServer> start() {
        return std::make_unique<TestServer>(
            [this](app::Settings& settings) { settings.video_root = mounted_; });
    }

    TempDir t_;
    fs::path disk_ = t_.path() / "disk";  // what the file system stores
    fs::path mounted_ = t_.path() / "mnt";
    CaseFoldingMount mount_{disk_, mounted_};
};

TEST_F(CaseInsensitiveDisk, ALockedFolderIsLockedUnderEverySpelling) {
    const auto server = start();
    const auto port = server->port();
    write_passwords(*server, {{"locked", "pw"}});
    // The disk itself answers every spelling.
    ASSERT_TRUE(fs::is_regular_file(mounted_ / "LOCKED" / "A.MP4"));

    for (const std::string spelling : {"LOCKED", "Locked", "lOcKeD/sub", "LOCKED/SUB", "locked"}) {
        SCOPED_TRACE(spelling);
        const Response listing = get(port, "/api/media?subdir=" + spelling);
        EXPECT_EQ(listing.json().at("protected"), true) << listing.body;
        EXPECT_EQ(listing.body.find("a.mp4"), std::string::npos) << listing.body;
        EXPECT_EQ(get(port, "/api/media/" + spelling + "/a.mp4").status, 403u);

        const auto uploaded = post_multipart(port, "/api/upload-media", {{"target_dir", spelling}},
                                             FilePart{"file", "x.mp4", "data"})
                                  .json();
        EXPECT_EQ(uploaded.at("success"), false);
        EXPECT_EQ(uploaded.at("message"), "无权访问该目录，请先验证密码");

        const Response made =
            post_form(port, "/api/create-directory", {{"target_path", spelling}, {"new_dir", "n"}});
        EXPECT_EQ(made.status, 403u) << made.body;

        const Response resumable =
            request(port, "POST", "/api/uploads/",
                    {{"Tus-Resumable", "1.0.0"},
                     {"Upload-Length", "4"},
                     {"Upload-Metadata",
                      "filename " + base64("x.mp4") + ",target_dir " + base64(spelling)}});
        EXPECT_EQ(resumable.status, 403u) << resumable.body;
    }
    EXPECT_FALSE(fs::exists(disk_ / "locked" / "x.mp4"));
    EXPECT_FALSE(fs::exists(disk_ / "locked" / "n"));
    EXPECT_FALSE(fs::exists(disk_ / "locked" / "sub" / "n"));

    // With the cookie every spelling opens it.
    const Headers cookie{{"Cookie", access_cookie("locked", "pw")}};
    EXPECT_NE(get(port, "/api/media?subdir=LOCKED", cookie).body.find("a.mp4"), std::string::npos);

    // A key written in another case than the disk's names the same folder: the walks mark it.
    write_passwords(*server, {{"LOCKED", "pw"}});
    const std::string tree = get(port, "/api/directories").body;
    EXPECT_NE(tree.find(R"("path":"locked","type":"directory","protected":true)"),
              std::string::npos)
        << tree;
    EXPECT_NE(tree.find(R"("path":"locked/sub","type":"directory","protected":true)"),
              std::string::npos)
        << tree;
    EXPECT_EQ(get(port, "/api/media?subdir=locked").json().at("protected"), true);

    // Search finds the folder by the disk's spelling, and still shows nothing inside it.
    auto search = [&](const Headers& headers) {
        for (int i = 0; i < 200; ++i) {
            const Response reply = get(port, "/api/search?q=a.mp4", headers);
            if (reply.json().at("indexing") == false) return reply.body;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "the index was never ready";
        return std::string();
    };
    EXPECT_EQ(search({}).find("locked/a.mp4"), std::string::npos);
    EXPECT_NE(search({{"Cookie", access_cookie("LOCKED", "pw")}}).find("locked/a.mp4"),
              std::string::npos);
}

// Without unnamed files on the media file system, an upload spools in its hidden folder, which
// no listing shows; what a crash leaves there goes at the next start.
TEST_F(CaseInsensitiveDisk, UploadsSpoolInTheHiddenFolderAndLeftoversGoAtStart) {
    {
        const auto server = start();
        const auto uploaded =
            post_multipart(server->port(), "/api/upload-media", {{"target_dir", "PUBLIC"}},
                           FilePart{"file", "clip.mp4", std::string(100'000, 'v')})
                .json();
        EXPECT_EQ(uploaded.at("success"), true) << uploaded;
        EXPECT_EQ(read_file(disk_ / "public" / "clip.mp4"), std::string(100'000, 'v'));
        // Made by the spool's fallback alone; the spool itself is gone with the upload.
        EXPECT_TRUE(fs::is_directory(disk_ / ".tarvelin-spool"));
        EXPECT_TRUE(fs::is_empty(disk_ / ".tarvelin-spool"));

        // A crash mid-upload leaves this behind.
        write_file(disk_ / ".tarvelin-spool" / "upload-Ab12Cd", "half");
        const std::string tree = get(server->port(), "/api/directories").body;
        const std::string flat = get(server->port(), "/api/all-directories").body;
        const std::string listing = get(server->port(), "/api/media").body;
        for (const std::string* reply : {&tree, &flat, &listing}) {
            EXPECT_EQ(reply->find("tarvelin-spool"), std::string::npos) << *reply;
            EXPECT_EQ(reply->find("upload-Ab12Cd"), std::string::npos) << *reply;
        }
    }
    const auto restarted = start();
    EXPECT_FALSE(fs::exists(disk_ / ".tarvelin-spool" / "upload-Ab12Cd"));
    EXPECT_NE(restarted->log().find("清理未完成上传的暂存文件: 1 个"), std::string::npos);
}

}  // namespace
}  // namespace tarvelin::testing
