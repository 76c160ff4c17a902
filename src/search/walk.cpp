#include "search/walk.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_ns.hpp"
#include "common/unique_fd.hpp"
#include "library/formats.hpp"
#include "search/fold.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarvelin::search {

namespace {

// A folder changed this close to the moment it was read may change again within the same
// clock tick without its time moving: it is read again rather than trusted.
constexpr std::int64_t RACY_NS = 1'000'000'000;

std::int64_t mtime_of(const struct stat& st) {
    return nanoseconds_of(st.st_mtim);
}

std::optional<Kind> media_kind_of(std::string_view name) {
    const std::string extension = library::extension_of(name);
    if (!library::is_supported(extension)) return std::nullopt;
    if (library::is_video(extension)) return Kind::video;
    if (library::is_audio(extension)) return Kind::audio;
    return Kind::image;
}

// What the index holds of one directory entry, or none: directories whose names begin with "."
// are left out as the directory walks leave them out, linked directories are not followed (a
// link back up would make the walk endless), files only when they are media, and names that
// aren't UTF-8 can't be carried in a reply at all.
std::optional<Kind> classify(int dirfd, const char* name, unsigned char d_type, struct stat& st) {
    const std::string_view view(name);
    if (!is_valid_utf8(view)) return std::nullopt;
    if (d_type == DT_DIR && view.starts_with('.')) return std::nullopt;
    // Worked out at most once per entry, and only for what may be a file.
    std::optional<std::optional<Kind>> media;
    auto media_kind = [&] {
        if (!media) media = media_kind_of(view);
        return *media;
    };
    if (d_type == DT_REG && !media_kind()) return std::nullopt;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) {
        if (view.starts_with('.')) return std::nullopt;
        return Kind::directory;
    }
    if (S_ISLNK(st.st_mode)) {
        auto kind = media_kind();
        if (!kind || ::fstatat(dirfd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) {
            return std::nullopt;
        }
        return kind;
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return media_kind();
}

// Adds what the index holds of the entry `name` in the folder `dirfd` to `listing`, if anything.
void examine(int dirfd, const char* name, unsigned char d_type, Listing& listing) {
    struct stat st {};
    auto kind = classify(dirfd, name, d_type, st);
    if (!kind) return;
    Item item;
    const std::string_view leaf(name);
    item.name_offset = listing.text.size();
    item.name_length = leaf.size();
    listing.text.append(leaf);
    item.fold_offset = listing.text.size();
    append_folded(listing.text, leaf);
    item.fold_length = listing.text.size() - item.fold_offset;
    item.kind = *kind;
    item.size = *kind == Kind::directory ? 0 : static_cast<std::uint64_t>(st.st_size);
    item.mtime_ns = mtime_of(st);
    if (*kind == Kind::directory) item.identity = identity_of(st);
    listing.items.push_back(item);
}

// The folders a walk has still to read, shared by the threads that read them.
class WalkQueue {
  public:
    explicit WalkQueue(const std::vector<EntryId>& dirs) : pending_(dirs.begin(), dirs.end()) {}

    // The next folder to read, waiting while the others being read may bring more. False once
    // none is left, the walk has failed or the index is stopping.
    bool take(EntryId& dir, const std::atomic<bool>& stopping) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return finished_ || !pending_.empty() || busy_ == 0; });
        if (finished_ || pending_.empty() || stopping) {
            finished_ = true;
            changed_.notify_all();
            return false;
        }
        dir = pending_.front();
        pending_.pop_front();
        ++busy_;
        return true;
    }

    // The folder this thread took last is read; `next` are the folders it leads to.
    void finish(const std::vector<EntryId>& next) {
        std::lock_guard lock(mutex_);
        pending_.insert(pending_.end(), next.begin(), next.end());
        --busy_;
        changed_.notify_all();
    }

    void fail(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::move(error);
        finished_ = true;
        changed_.notify_all();
    }

    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return pending_.size();
    }

    // Once every thread has left: the first failure, if any, goes on to the caller.
    void rethrow_failure() {
        if (failure_) std::rethrow_exception(failure_);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<EntryId> pending_;
    std::size_t busy_ = 0;
    bool finished_ = false;
    std::exception_ptr failure_;
};

}  // namespace

std::size_t walk_threads() {
    static const std::size_t threads = [] {
        // The cores this process may run on, which a CPU affinity can make fewer than the
        // machine's.
        std::size_t cores = std::thread::hardware_concurrency();
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
            cores = static_cast<std::size_t>(CPU_COUNT(&allowed));
        }
        return std::clamp<std::size_t>(cores, 1, 4);
    }();
    return threads;
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<Listing> read_listing(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    Listing listing;
    listing.read_at_ns = now_ns();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    listing.dir_mtime_ns = mtime_of(st);
    // The entries come in batches straight from getdents64, each with its type, so that only
    // media files and folders are statted.
    alignas(struct dirent64) char buffer[32 * 1024];
    while (true) {
        const ssize_t length = ::getdents64(fd.get(), buffer, sizeof buffer);
        if (length == 0) break;
        if (length < 0 && errno == EINTR) continue;
        // A folder read only in part would take the rest out of the index: none is better.
        if (length < 0) return std::nullopt;
        for (ssize_t offset = 0; offset < length;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            examine(fd.get(), name, entry->d_type, listing);
        }
    }
    return listing;
}

// Watches and reads one folder and applies what it holds; returns the folders to read next: all
// of its subfolders, or only those new to the index.
std::vector<EntryId> Walker::read_folder(EntryId dir, bool every_subdirectory) {
    std::string path;
    {
        std::unique_lock lock(tree_.mutex);
        if (!tree_.table().entry(dir).alive || tree_.table().entry(dir).kind != Kind::directory)
            return {};
        path = tree_.absolute_path(dir);
        watches_.watch(dir, path, now_ns());
    }
    auto listing = read_listing(path);
    if (!listing) return {};
    std::unique_lock lock(tree_.mutex);
    if (!tree_.table().entry(dir).alive || tree_.absolute_path(dir) != path) return {};
    auto added = tree_.apply(dir, *listing);
    if (!every_subdirectory) return added;
    std::vector<EntryId> subdirectories;
    for (EntryId id : tree_.table().children(dir)) {
        if (tree_.table().entry(id).kind == Kind::directory) subdirectories.push_back(id);
    }
    return subdirectories;
}

// Breadth first; each folder is watched before it is read, so nothing made meanwhile is missed.
// Reading happens outside the lock: searches go on while the disks are walked. Statting every
// media file is most of a walk's time, so folders are read by several threads at once (one per
// core, at most four): the calling thread starts the helpers once more than one folder waits,
// so that the walk of one new folder stays on its caller.
void Walker::walk(std::vector<EntryId> dirs, bool every_subdirectory) {
    // The check of a snapshot asks for a walk after each folder, mostly of nothing.
    if (dirs.empty()) return;
    WalkQueue queue(dirs);
    auto work = [&] {
        try {
            EntryId dir = NO_ENTRY;
            while (queue.take(dir, stopping_)) queue.finish(read_folder(dir, every_subdirectory));
        } catch (...) {
            queue.fail(std::current_exception());
        }
    };
    std::vector<std::thread> helpers;
    bool may_start = walk_threads() > 1;
    try {
        EntryId dir = NO_ENTRY;
        while (queue.take(dir, stopping_)) {
            queue.finish(read_folder(dir, every_subdirectory));
            while (may_start && queue.waiting() > helpers.size()) {
                try {
                    helpers.emplace_back(work);
                } catch (const std::system_error& error) {
                    // No thread to be had: this one reads on alone.
                    logger().warn("搜索索引无法启动读取线程: {}", error.what());
                    may_start = false;
                }
                if (helpers.size() + 1 >= walk_threads()) may_start = false;
            }
        }
    } catch (...) {
        queue.fail(std::current_exception());
    }
    for (auto& helper : helpers) helper.join();
    queue.rethrow_failure();
    std::unique_lock lock(tree_.mutex);
    tree_.settle();
}

// A snapshot is trusted folder by folder: a folder whose time is what the snapshot recorded
// still holds what it held; the others are read again, and folders new to them walked.
void Walker::verify(std::int64_t written_at_ns) {
    std::vector<EntryId> queue{ROOT_ENTRY};
    std::size_t next = 0;
    while (next < queue.size() && !stopping_) {
        const EntryId dir = queue[next++];
        std::string path;
        std::int64_t recorded = 0;
        {
            std::unique_lock lock(tree_.mutex);
            if (!tree_.table().entry(dir).alive || tree_.table().entry(dir).kind != Kind::directory)
                continue;
            path = tree_.absolute_path(dir);
            recorded = tree_.table().entry(dir).mtime_ns;
            watches_.watch(dir, path, now_ns());
        }
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            std::unique_lock lock(tree_.mutex);
            if (dir != ROOT_ENTRY && tree_.table().entry(dir).alive) tree_.remove_entry(dir);
            continue;
        }
        if (dir != ROOT_ENTRY) {
            std::unique_lock lock(tree_.mutex);
            if (tree_.table().entry(dir).alive) tree_.note_identity(dir, identity_of(st));
        }
        std::vector<EntryId> added;
        if (mtime_of(st) != recorded || recorded >= written_at_ns - RACY_NS) {
            auto listing = read_listing(path);
            if (listing) {
                std::unique_lock lock(tree_.mutex);
                if (tree_.table().entry(dir).alive && tree_.absolute_path(dir) == path) {
                    added = tree_.apply(dir, *listing);
                }
            }
        }
        {
            std::shared_lock lock(tree_.mutex);
            for (EntryId id : tree_.table().children(dir)) {
                if (tree_.table().entry(id).kind == Kind::directory &&
                    std::find(added.begin(), added.end(), id) == added.end()) {
                    queue.push_back(id);
                }
            }
        }
        walk(std::move(added), true);
    }
}

void Walker::refresh_child(EntryId dir, const std::string& name) {
    std::string path;
    {
        std::shared_lock lock(tree_.mutex);
        if (!tree_.table().entry(dir).alive || tree_.table().entry(dir).kind != Kind::directory)
            return;
        path = tree_.absolute_path(dir);
    }
    UniqueFd dirfd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Listing found;  // the entry alone, or nothing
    struct stat dir_st {};
    const bool dir_known = dirfd && ::fstat(dirfd.get(), &dir_st) == 0;
    if (dirfd) examine(dirfd.get(), name.c_str(), DT_UNKNOWN, found);
    EntryId rewalk = NO_ENTRY;
    {
        std::unique_lock lock(tree_.mutex);
        if (!tree_.table().entry(dir).alive || tree_.absolute_path(dir) != path) return;
        bool added = false;
        const EntryId id = tree_.apply_item(dir, name, found, added);
        // A folder made or moved in is read whole, even one already known under this name:
        // it may be another folder now.
        if (id != NO_ENTRY && found.items.front().kind == Kind::directory) rewalk = id;
        if (dir_known) tree_.table().update(dir, 0, mtime_of(dir_st));
        if (rewalk == NO_ENTRY) tree_.settle();
    }
    if (rewalk != NO_ENTRY) walk({rewalk}, true);
}

void Walker::refresh_path(std::string_view relative_path) {
    while (relative_path.starts_with('/')) relative_path.remove_prefix(1);
    while (relative_path.ends_with('/')) relative_path.remove_suffix(1);
    if (relative_path.empty()) return;
    // The deepest folder already known; the first unknown component below it is refreshed,
    // which reads all of it when it is a new folder.
    EntryId dir = ROOT_ENTRY;
    std::string_view rest = relative_path;
    {
        std::shared_lock lock(tree_.mutex);
        while (true) {
            const auto slash = rest.find('/');
            if (slash == std::string_view::npos) break;
            const EntryId next = tree_.table().child(dir, rest.substr(0, slash));
            if (next == NO_ENTRY || tree_.table().entry(next).kind != Kind::directory) break;
            dir = next;
            rest.remove_prefix(slash + 1);
        }
    }
    const std::string name(rest.substr(0, rest.find('/')));
    if (name.empty() || name == "." || name == "..") return;
    refresh_child(dir, name);
}

void Walker::refresh_unwatched() {
    struct Pending {
        EntryId dir;
        std::string path;
        Watches::Unwatched seen;
    };
    std::vector<Pending> pending;
    {
        std::shared_lock lock(tree_.mutex);
        if (watches_.unwatched().empty()) return;
        for (const auto& [dir, seen] : watches_.unwatched()) {
            if (tree_.table().entry(dir).alive)
                pending.push_back({dir, tree_.absolute_path(dir), seen});
        }
    }
    std::vector<EntryId> added;
    for (const auto& item : pending) {
        struct stat st {};
        if (::stat(item.path.c_str(), &st) != 0) {
            // Gone: the parent's own change (watched or not) takes it out.
            continue;
        }
        const std::int64_t mtime = mtime_of(st);
        if (mtime == item.seen.mtime_ns && item.seen.read_at_ns - mtime >= RACY_NS) continue;
        auto listing = read_listing(item.path);
        if (!listing) continue;
        std::unique_lock lock(tree_.mutex);
        if (!tree_.table().entry(item.dir).alive || tree_.absolute_path(item.dir) != item.path)
            continue;
        auto fresh = tree_.apply(item.dir, *listing);
        added.insert(added.end(), fresh.begin(), fresh.end());
    }
    walk(std::move(added), true);
}

}  // namespace tarvelin::search
