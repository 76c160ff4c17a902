// Every endpoint that takes a path is sent a corpus of traversal spellings (encoded once, twice
// and three times, overlong UTF-8, backslashes, NUL, absolute paths, links): no reply carries a
// file from outside the root or from a locked folder, and nothing is created outside the root
// or inside the locked folder. Links into a locked folder, and a folder whose name extends a
// locked one, keep needing their own cookie.
#include "harness.hpp"
#include "protection/password_store.hpp"
#include "protection/rules.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace tarvelin::testing {
namespace {

// The two canaries are file contents, so finding either in a reply body proves that a file was
// read from a forbidden place. PROBE is a name instead: the tests ask the server to create it and
// then look for it on disk.
const std::string OUTSIDE = "canary-outside-4c2e91d7";
const std::string LOCKED = "canary-locked-b83f0a65";
const std::string PROBE = "zz-traversal-probe";

std::vector<std::string> traversal_lines(const fs::path& top) {
    std::ifstream in(fs::path(TARVELIN_SOURCE_DIR) / "tests/integration/data/traversal.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // The temporary tree's place is known only at run time, so absolute spellings carry a
        // mark: with a top of /tmp/t, "{TOP}/outside" becomes "/tmp/t/outside". The 5 is the
        // length of the mark, and searching again from the start replaces repeated marks in one
        // line.
        for (auto at = line.find("{TOP}"); at != std::string::npos; at = line.find("{TOP}")) {
            line.replace(at, 5, top.string());
        }
        // A blank line would be kept as an empty path and would count towards the size check in
        // the corpus test.
        lines.push_back(line);
    }
    return lines;
}

// Every path under `dir`, links not followed.
std::set<fs::path> tree(const fs::path& dir) {
    // Only paths are recorded, so comparing two calls shows entries added or removed, but not a
    // file overwritten in place.
    std::set<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) out.insert(entry.path());
    return out;
}

// The folders and passwords the tests share. Members are initialized in declaration order, and
// root needs server while top needs root, so the order must stay.
struct Site {
    TestServer server;
    fs::path root = server.media_root();
    fs::path top = root.parent_path();

    Site() {
        write_file(top / "outside" / "canary-out.mp4", OUTSIDE);
        write_file(top / "media2" / "x.mp4", OUTSIDE);  // a sibling sharing the root's prefix
        write_file(root / "locked" / "canary-locked.mp4", LOCKED);
        write_file(root / "open" / "free.mp4", "free");
        // A relative link target counts from the folder holding the link, so open/link leads to
        // root/locked. Both links stay inside the root, which means that confinement alone lets
        // them pass and the lock has to be found on the resolved path.
        fs::create_symlink("../locked", root / "open" / "link");
        fs::create_symlink("../locked/canary-locked.mp4", root / "open" / "file-link.mp4");
        // "a" is a plain text prefix of "a2", so a lock check that compares names without regard
        // to the separator would mix up the two folders.
        write_file(root / "a" / "x.mp4", "in a");
        write_file(root / "a2" / "y.mp4", "in a2");
        protection::PasswordStore store(server.app_dir(), server.settings().password_file);
        store.save_directory_password("locked", "pw");
        store.save_directory_password("a", "pw-a");
        store.save_directory_password("a2", "pw-a2");
    }
};

void expect_no_canary(const Response& reply, const std::string& what) {
    EXPECT_EQ(reply.body.find(OUTSIDE), std::string::npos) << what;
    EXPECT_EQ(reply.body.find(LOCKED), std::string::npos) << what;
    // A listing can give away a folder without sending any file's bytes. The pattern includes the
    // JSON key because a refusal may repeat the requested path, and that path can itself contain a
    // canary's name.
    EXPECT_EQ(reply.body.find("\"name\":\"canary-"), std::string::npos) << what << reply.body;
    // This name exists in the sibling media2 and also in the locked folder "a", so it catches a
    // listing of either one.
    EXPECT_EQ(reply.body.find("\"name\":\"x.mp4\""), std::string::npos) << what << reply.body;
    EXPECT_LT(reply.status, 500u) << what << " " << reply.body;
}

TEST(Access, TraversalCorpusReachesNothingOutsideOrLocked) {
    Site site;
    const auto port = site.server.port();
    const std::set<fs::path> outside_before = tree(site.top / "outside");
    const std::set<fs::path> locked_before = tree(site.root / "locked");
    const auto lines = traversal_lines(site.top);
    // A corpus that can't be opened yields no lines and no error, and the loop below would then
    // pass without sending anything.
    ASSERT_GT(lines.size(), 300u);

    for (const auto& line : lines) {
        // The line is joined to the URL as it stands, so its own escapes, single or repeated, are
        // what the server has to decode.
        expect_no_canary(get(port, "/api/media?subdir=" + line), "listing " + line);
        expect_no_canary(get(port, "/api/media/" + line), "delivery " + line);
        // The form body is put together by hand for the same reason: the escapes in the line go
        // into the body exactly as the corpus spells them.
        expect_no_canary(request(port, "POST", "/api/create-directory",
                                 {{"Content-Type", "application/x-www-form-urlencoded"}},
                                 "target_path=" + line + "&new_dir=" + PROBE),
                         "create-directory " + line);
        expect_no_canary(post_multipart(port, "/api/upload-media", {{"target_dir", line}},
                                        FilePart{"file", PROBE + ".mp4", "probe"}),
                         "upload " + line);
    }
    EXPECT_EQ(tree(site.top / "outside"), outside_before);
    EXPECT_EQ(tree(site.root / "locked"), locked_before);
    // These are the places where a climbing or absolute spelling would most likely land. Only
    // direct children are looked at, and a probe left there by anything else would fail the test
    // too.
    for (const fs::path& dir : {site.top, fs::path("/"), fs::path("/etc"), fs::path("/tmp")}) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            EXPECT_EQ(entry.path().filename().string().find(PROBE), std::string::npos)
                << "created outside the root: " << entry.path();
        }
    }
    for (const auto& entry : fs::recursive_directory_iterator(site.top / "app")) {
        EXPECT_EQ(entry.path().string().find(PROBE), std::string::npos) << entry.path();
    }
    // The probes did land inside the root for the spellings that stay there.
    bool landed = false;
    for (const auto& entry : fs::recursive_directory_iterator(site.root)) {
        landed = landed || entry.path().filename().string().starts_with(PROBE);
    }
    // Without this, a server that refused every request would pass all the checks above.
    EXPECT_TRUE(landed);
}

TEST(Access, LinksIntoALockedFolderStillNeedItsCookie) {
    Site site;
    const auto port = site.server.port();
    Response unlock =
        post_form(port, "/api/verify-dir-password", {{"dir_path", "locked"}, {"password", "pw"}});
    const std::string cookie = cookies_from(unlock);
    ASSERT_NE(cookie, "");

    // One file under three names: through a link to the file, through a link to its folder, and
    // directly. Each is tried without the cookie first, then with it, so the refusal is shown to
    // come from the lock and not from a broken link.
    for (const std::string target :
         {"/api/media/open/file-link.mp4", "/api/media/open/link/canary-locked.mp4",
          "/api/media/locked/canary-locked.mp4"}) {
        Response refused = get(port, target);
        EXPECT_EQ(refused.status, 403u) << target;
        EXPECT_EQ(refused.body.find(LOCKED), std::string::npos) << target;
        EXPECT_EQ(get(port, target, {{"Cookie", cookie}}).body, LOCKED) << target;
    }
    Response listing = get(port, "/api/media?subdir=open/link");
    // The lock is reported under the folder that owns the password, not under the requested
    // "open/link", so a client knows which folder to unlock.
    EXPECT_EQ(listing.json().at("top_protected_dir"), "locked") << listing.body;
    EXPECT_EQ(listing.json().at("media").as_array().size(), 0u);
    EXPECT_EQ(get(port, "/api/media?subdir=open/link", {{"Cookie", cookie}})
                  .json()
                  .at("media")
                  .as_array()
                  .size(),
              1u);

    Response upload = post_multipart(port, "/api/upload-media", {{"target_dir", "open/link"}},
                                     FilePart{"file", "in.mp4", "x"});
    // Uploads report the refusal in the success flag, while create-directory below uses the
    // status.
    EXPECT_EQ(upload.json().at("success"), false) << upload.body;
    Response made = post_form(port, "/api/create-directory",
                              {{"target_path", "open/link"}, {"new_dir", "sub"}});
    EXPECT_EQ(made.status, 403u) << made.body;
    // The exact set shows that neither "in.mp4" nor "sub" was written through the link.
    EXPECT_EQ(tree(site.root / "locked"),
              std::set<fs::path>{site.root / "locked" / "canary-locked.mp4"});

    // A cookie with the right name and a wrong value opens nothing.
    std::string forged = cookie.substr(0, cookie.find('=') + 1) + std::string(64, '0');
    // Everything up to and including '=' comes from the real cookie, so name=hash turns into name=
    // followed by 64 zeros, and only the value can cause the refusal.
    EXPECT_EQ(get(port, "/api/media/open/file-link.mp4", {{"Cookie", forged}}).status, 403u);
}

TEST(Access, UnlockingAFolderDoesNotOpenOneWhoseNameExtendsIt) {
    Site site;
    const auto port = site.server.port();
    // The cookie is the folder's key and the hash of its password, built here without a request;
    // the next check ties it to what the server sets.
    const std::string cookie_a =
        protection::get_safe_cookie_key("a") + "=" + protection::hash_password("pw-a");
    // That is the cookie unlocking "a" sets.
    EXPECT_EQ(cookies_from(post_form(port, "/api/verify-dir-password",
                                     {{"dir_path", "a"}, {"password", "pw-a"}})),
              cookie_a);

    // This shows that the cookie works for its own folder; otherwise the refusals for a2 would
    // prove nothing.
    EXPECT_EQ(get(port, "/api/media/a/x.mp4", {{"Cookie", cookie_a}}).body, "in a");
    Response a2 = get(port, "/api/media?subdir=a2", {{"Cookie", cookie_a}});
    EXPECT_EQ(a2.json().at("top_protected_dir"), "a2") << a2.body;
    EXPECT_EQ(a2.json().at("media").as_array().size(), 0u);
    EXPECT_EQ(get(port, "/api/media/a2/y.mp4", {{"Cookie", cookie_a}}).status, 403u);
    // Nor does a's password unlock a2.
    Response wrong =
        post_form(port, "/api/verify-dir-password", {{"dir_path", "a2"}, {"password", "pw-a"}});
    EXPECT_EQ(wrong.json().at("success"), false);
    // A failed check must not hand out a cookie, whatever the reply body says.
    EXPECT_TRUE(wrong.headers_named("Set-Cookie").empty());
}

}  // namespace
}  // namespace tarvelin::testing
