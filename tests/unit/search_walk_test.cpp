// The index's first walk against the tree it walked: every folder and media file with its size,
// time and folded name, every folder's identity and watch, whatever order the walk's threads
// read the folders in; and what it must leave out (hidden folders, other files, names that
// aren't UTF-8, what lies behind a linked folder).
#include "search/fold.hpp"
#include "search/index.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace tarvelin::search {
namespace {

namespace fs = std::filesystem;

struct Expected {
    Kind kind = Kind::directory;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Expected&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Expected& e) {
    return out << kind_name(e.kind) << " " << e.size << " bytes at " << e.mtime_ns;
}

// A tree made for the walk, with what the index must hold of it written down as it is made.
// Every name holds "clip" in some spelling, so that one query finds every entry.
class Library {
  public:
    explicit Library(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

    void folder(const std::string& path) {
        fs::create_directories(root_ / path);
        folders_.push_back(path);
    }

    // A media file of `size` bytes with a time of its own, in an existing folder.
    void media(const std::string& path, Kind kind, std::size_t size) {
        write(path, size);
        expected_[path] = {kind, size, stamp(path)};
    }

    // A file the index leaves out.
    void other(const std::string& path) { write(path, 3); }

    // A link to a media file, indexed as the file it leads to.
    void link(const std::string& path, const std::string& target) {
        fs::create_symlink(root_ / target, root_ / path);
        expected_[path] = expected_.at(target);
    }

    // Once the tree stands: each folder's time is its own, as the index read it.
    void note_folder_times() {
        for (const auto& path : folders_) {
            struct stat st {};
            EXPECT_EQ(::stat((root_ / path).c_str(), &st), 0) << path;
            expected_[path] = {Kind::directory, 0,
                               st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec};
        }
    }

    const fs::path& root() const { return root_; }
    const std::vector<std::string>& folders() const { return folders_; }
    const std::map<std::string, Expected>& expected() const { return expected_; }

  private:
    void write(const std::string& path, std::size_t size) {
        std::ofstream(root_ / path) << std::string(size, 'x');
    }

    std::int64_t stamp(const std::string& path) {
        // Distinct times with nanoseconds, so that a size or time taken from another file shows.
        const std::int64_t ns = 1'600'000'000'000'000'000 + ++stamps_ * 1'000'000'007;
        const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                                   {ns / 1'000'000'000, ns % 1'000'000'000}};
        EXPECT_EQ(::utimensat(AT_FDCWD, (root_ / path).c_str(), times, 0), 0) << path;
        return ns;
    }

    fs::path root_;
    std::vector<std::string> folders_;
    std::map<std::string, Expected> expected_;
    std::int64_t stamps_ = 0;
};

// Enough folders, at several depths, that the walk's threads share the work.
void make_library(Library& library) {
    const std::vector<std::string> names = {"Clip 婚礼", "ＣＬＩＰ wide", "clip-电影", "CLIP Deep"};
    const Kind kinds[] = {Kind::video, Kind::audio, Kind::image};
    const char* extensions[] = {".mp4", ".mp3", ".jpg"};
    int made = 0;
    for (int top = 0; top < 12; ++top) {
        std::string path = "Clip top " + std::to_string(top);
        for (int depth = 0; depth < 1 + top % 4; ++depth) {
            if (depth > 0) path += "/" + names[(top + depth) % names.size()];
            library.folder(path);
            for (int i = 0; i < 3; ++i, ++made) {
                library.media(path + "/Clip Ünïcode " + std::to_string(made) + extensions[i],
                              kinds[i], static_cast<std::size_t>(made % 7 * 10 + i));
            }
            library.other(path + "/clip notes " + std::to_string(made) + ".txt");
        }
    }
    library.media("clip at the root.MKV", Kind::video, 5);

    // Left out: a hidden folder and what it holds, a name that isn't UTF-8.
    fs::create_directories(library.root() / ".clip hidden");
    library.other(".clip hidden/clip inside.mp4");
    library.other("Clip top 0/clip \xff.mp4");

    // A linked folder is not followed, not even one that leads back up; a linked media file is
    // indexed with the size and time of the file it leads to.
    library.folder("clip real");
    library.media("clip real/clip target.mp4", Kind::video, 11);
    fs::create_directory_symlink(library.root() / "clip real", library.root() / "clip linked");
    fs::create_directory_symlink(library.root(), library.root() / "clip real/clip loop");
    library.link("clip link.mp4", "clip real/clip target.mp4");
}

std::map<std::string, Expected> everything(const Index& index) {
    std::map<std::string, Expected> found;
    for (const Found& entry : index.search({"clip"}, std::nullopt, Visibility{}, 100'000).results) {
        found[entry.path] = {entry.kind, entry.size, entry.mtime_ns};
    }
    return found;
}

void wait_ready(const Index& index) {
    for (int i = 0; i < 1000 && !index.ready(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(index.ready());
}

template <class Test>
bool eventually(Test test) {
    for (int i = 0; i < 500; ++i) {
        if (test()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(SearchWalk, HoldsWhatTheDiskHoldsWithAndWithoutEnoughWatches) {
    testing::TempDir dir;
    Library library(dir.path() / "media");
    make_library(library);
    const std::size_t folders = library.folders().size() + 1;  // and the root
    const std::string deepest = *std::max_element(
        library.folders().begin(), library.folders().end(), [](const auto& a, const auto& b) {
            return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
        });
    const auto audio =
        std::count_if(library.expected().begin(), library.expected().end(),
                      [](const auto& entry) { return entry.second.kind == Kind::audio; });

    for (const std::size_t watch_limit : {std::size_t{0}, std::size_t{5}}) {
        SCOPED_TRACE("watch limit " + std::to_string(watch_limit));
        library.note_folder_times();
        Index index({library.root(), {}, watch_limit});
        index.start();
        wait_ready(index);
        EXPECT_EQ(index.indexed(), library.expected().size());
        EXPECT_EQ(everything(index), library.expected());
        EXPECT_EQ(index.watched(), watch_limit == 0 ? folders : watch_limit);

        // Names are held folded: a query in another width and case finds them all.
        EXPECT_EQ(
            index.search(query_words("ＣＬＩＰ ünïcode"), Kind::audio, Visibility{}, 1000).total,
            static_cast<std::size_t>(audio));

        // Each folder is known by its identity: asked about as that folder, under its path.
        std::map<std::string, DirIdentity> asked;
        Visibility access;
        access.any_protected = true;
        for (const auto& path : library.folders()) {
            struct stat st {};
            ASSERT_EQ(::stat((library.root() / path).c_str(), &st), 0);
            access.protected_folders.push_back(identity_of(st));
        }
        access.decide = [&](const std::string& path, const std::optional<DirIdentity>& identity) {
            if (identity) asked[path] = *identity;
            return std::optional<bool>();  // not protected after all: the folders below are asked
        };
        index.search({"clip"}, std::nullopt, access, 10);
        ASSERT_EQ(asked.size(), library.folders().size());
        for (std::size_t i = 0; i < library.folders().size(); ++i) {
            EXPECT_EQ(asked[library.folders()[i]], access.protected_folders[i])
                << library.folders()[i];
        }

        // The deepest folder is followed: by its watch, or by a reading on request without.
        std::ofstream(library.root() / deepest / "clip late.mkv") << "late";
        EXPECT_TRUE(eventually([&] {
            if (watch_limit != 0) index.refresh_unwatched();
            return everything(index).contains(deepest + "/clip late.mkv");
        }));
        index.stop();
        fs::remove(library.root() / deepest / "clip late.mkv");
    }
}

}  // namespace
}  // namespace tarvelin::search
