#include "search/index.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "library/formats.hpp"
#include "search/fold.hpp"
#include "search/notify.hpp"
#include "search/snapshot.hpp"

#include "common/time_ns.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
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
#include <stdexcept>
#include <system_error>
#include <unordered_set>

namespace tarvelin::search {

struct Index::Item {
    std::size_t name_offset = 0;  // into the listing's text, as is the folded name
    std::size_t name_length = 0;
    std::size_t fold_offset = 0;
    std::size_t fold_length = 0;
    Kind kind = Kind::directory;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    DirIdentity identity;  // directories only
};

struct Index::Listing {
    std::int64_t dir_mtime_ns = 0;
    std::int64_t read_at_ns = 0;
    // The items' names and folded names end to end: one buffer for the folder rather than two
    // strings per entry.
    std::string text;
    std::vector<Item> items;

    std::string_view name(const Item& item) const {
        return std::string_view(text).substr(item.name_offset, item.name_length);
    }
    std::string_view folded(const Item& item) const {
        return std::string_view(text).substr(item.fold_offset, item.fold_length);
    }
};

namespace {

constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CLOSE_WRITE | IN_ATTRIB | IN_ONLYDIR | IN_EXCL_UNLINK;
// A folder changed this close to the moment it was read may change again within the same
// clock tick without its time moving: it is read again rather than trusted.
constexpr std::int64_t RACY_NS = 1'000'000'000;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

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
void examine(int dirfd, const char* name, unsigned char d_type, Index::Listing& listing) {
    struct stat st {};
    auto kind = classify(dirfd, name, d_type, st);
    if (!kind) return;
    Index::Item item;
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

std::optional<Index::Listing> read_listing(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    Index::Listing listing;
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

Index::Index(IndexOptions options) : options_(std::move(options)), root_(options_.root.string()) {
    table_.update(ROOT_ENTRY, 0, 0);
}

Index::~Index() {
    stop();
}

void Index::start() {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_fd_ < 0 || wake_fd_ < 0) {
        logger().error("搜索索引无法监视目录变化: {}", std::strerror(errno));
    }
    thread_ = std::thread([this] { run(); });
    register_index(options_.root, this);
}

void Index::stop() {
    if (stopped_) return;
    stopped_ = true;
    unregister_index(this);
    stopping_ = true;
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wake_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (ready_ && !options_.snapshot_file.empty()) {
        try {
            std::shared_lock lock(mutex_);
            write_snapshot(options_.snapshot_file, root_, table_, now_ns());
        } catch (const std::exception& error) {
            logger().warn("搜索索引快照无法写入: {}", error.what());
        }
    }
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    inotify_fd_ = wake_fd_ = -1;
}

void Index::run() {
    try {
        if (!load_snapshot()) {
            const auto started = std::chrono::steady_clock::now();
            walk({ROOT_ENTRY}, true);
            if (stopping_) return;
            ready_ = true;
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            logger().info("搜索索引已建立: {} 项，用时 {} 毫秒", indexed(), took.count());
        }
    } catch (const std::exception& error) {
        logger().error("搜索索引建立失败: {}", error.what());
        ready_ = true;
    }
    follow_changes();
}

bool Index::load_snapshot() {
    if (options_.snapshot_file.empty()) return false;
    std::optional<Snapshot> snapshot;
    try {
        snapshot = read_snapshot(options_.snapshot_file, root_);
    } catch (const std::exception& error) {
        logger().warn("搜索索引快照无法读取: {}", error.what());
        return false;
    }
    if (!snapshot) return false;
    {
        std::unique_lock lock(mutex_);
        table_ = std::move(snapshot->table);
        identities_.clear();
        publish_count();
    }
    ready_ = true;
    logger().info("搜索索引已从快照载入: {} 项", indexed());
    verify_snapshot(snapshot->written_at_ns);
    return true;
}

std::string Index::absolute_path(EntryId id) const {
    const std::string relative = table_.relative_path(id);
    return relative.empty() ? root_ : root_ + "/" + relative;
}

void Index::publish_count() {
    indexed_ = table_.size();
}

std::size_t Index::watched() const {
    std::shared_lock lock(mutex_);
    return watch_of_dir_.size();
}

std::size_t Index::memory_bytes() const {
    std::shared_lock lock(mutex_);
    return table_.memory_bytes();
}

void Index::watch(EntryId dir, const std::string& path, std::int64_t read_at_ns) {
    const bool limited = options_.watch_limit != 0 &&
                         watch_of_dir_.size() >= options_.watch_limit &&
                         !watch_of_dir_.contains(dir);
    int wd = -1;
    int error = ENOSPC;
    if (!limited && inotify_fd_ >= 0) {
        wd = ::inotify_add_watch(inotify_fd_, path.c_str(), WATCH_MASK);
        error = errno;
    }
    if (wd >= 0) {
        if (auto old = watch_of_dir_.find(dir); old != watch_of_dir_.end() && old->second != wd) {
            dir_of_watch_.erase(old->second);
        }
        watch_of_dir_[dir] = wd;
        dir_of_watch_[wd] = dir;
        unwatched_.erase(dir);
        return;
    }
    if (error == ENOENT) return;  // gone already; its parent's change removes it
    if (error == ENOSPC && !limit_logged_) {
        limit_logged_ = true;
        logger().warn("目录监视数已达上限（{}），无法监视的目录将在搜索时重新读取",
                      watch_of_dir_.size());
    }
    unwatched_.try_emplace(dir, Unwatched{0, read_at_ns});
}

void Index::forget(const std::vector<EntryId>& removed_dirs) {
    for (EntryId dir : removed_dirs) {
        if (auto found = watch_of_dir_.find(dir); found != watch_of_dir_.end()) {
            if (inotify_fd_ >= 0) ::inotify_rm_watch(inotify_fd_, found->second);
            dir_of_watch_.erase(found->second);
            watch_of_dir_.erase(found);
        }
        unwatched_.erase(dir);
        identities_.erase(dir);
    }
}

void Index::note_identity(EntryId dir, const DirIdentity& identity) {
    identities_[dir] = identity;
}

std::optional<DirIdentity> Index::identity_of_dir(EntryId dir) const {
    if (auto found = identities_.find(dir); found != identities_.end()) return found->second;
    struct stat st {};
    if (::stat(absolute_path(dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return identity_of(st);
}

void Index::remove_entry(EntryId id) {
    forget(table_.remove(id));
}

EntryId Index::apply_item(EntryId dir, const std::string& name, const Listing& found,
                          bool& added_directory) {
    const EntryId existing = table_.child(dir, name);
    if (found.items.empty()) {
        if (existing != NO_ENTRY) remove_entry(existing);
        return NO_ENTRY;
    }
    const Item& item = found.items.front();
    if (existing != NO_ENTRY) {
        if (table_.entry(existing).kind == item.kind) {
            if (item.kind != Kind::directory) {
                table_.update(existing, item.size, item.mtime_ns);
            } else {
                note_identity(existing, item.identity);
            }
            return existing;
        }
        remove_entry(existing);
    }
    const EntryId id =
        table_.add(dir, found.name(item), found.folded(item), item.kind, item.size, item.mtime_ns);
    if (item.kind == Kind::directory) {
        // Its own time is set when it is read, so a folder not yet read always looks changed.
        table_.update(id, 0, 0);
        note_identity(id, item.identity);
        added_directory = true;
    }
    return id;
}

std::vector<EntryId> Index::apply(EntryId dir, const Listing& listing) {
    std::unordered_map<std::string_view, EntryId> before;
    for (EntryId id : table_.children(dir)) before.emplace(table_.name(id), id);
    std::vector<EntryId> gone;
    std::vector<EntryId> added_dirs;
    std::unordered_set<EntryId> seen;
    std::vector<const Item*> fresh;
    for (const Item& item : listing.items) {
        auto found = before.find(listing.name(item));
        if (found == before.end()) {
            fresh.push_back(&item);
            continue;
        }
        const EntryId id = found->second;
        if (table_.entry(id).kind == item.kind) {
            if (item.kind != Kind::directory) {
                table_.update(id, item.size, item.mtime_ns);
            } else {
                note_identity(id, item.identity);
            }
            seen.insert(id);
        } else {
            fresh.push_back(&item);
        }
    }
    for (const auto& [name, id] : before) {
        if (!seen.contains(id)) gone.push_back(id);
    }
    for (EntryId id : gone) remove_entry(id);
    for (const Item* item : fresh) {
        const EntryId id = table_.add(dir, listing.name(*item), listing.folded(*item), item->kind,
                                      item->size, item->mtime_ns);
        if (item->kind == Kind::directory) {
            table_.update(id, 0, 0);
            note_identity(id, item->identity);
            added_dirs.push_back(id);
        }
    }
    table_.update(dir, 0, listing.dir_mtime_ns);
    if (auto found = unwatched_.find(dir); found != unwatched_.end()) {
        found->second = Unwatched{listing.dir_mtime_ns, listing.read_at_ns};
    }
    publish_count();
    return added_dirs;
}

// Watches and reads one folder and applies what it holds; returns the folders to read next: all
// of its subfolders, or only those new to the index.
std::vector<EntryId> Index::read_folder(EntryId dir, bool every_subdirectory) {
    std::string path;
    {
        std::unique_lock lock(mutex_);
        if (!table_.entry(dir).alive || table_.entry(dir).kind != Kind::directory) return {};
        path = absolute_path(dir);
        watch(dir, path, now_ns());
    }
    auto listing = read_listing(path);
    if (!listing) return {};
    std::unique_lock lock(mutex_);
    if (!table_.entry(dir).alive || absolute_path(dir) != path) return {};
    auto added = apply(dir, *listing);
    if (!every_subdirectory) return added;
    std::vector<EntryId> subdirectories;
    for (EntryId id : table_.children(dir)) {
        if (table_.entry(id).kind == Kind::directory) subdirectories.push_back(id);
    }
    return subdirectories;
}

// Breadth first; each folder is watched before it is read, so nothing made meanwhile is missed.
// Reading happens outside the lock: searches go on while the disks are walked. Statting every
// media file is most of a walk's time, so folders are read by several threads at once (one per
// core, at most four): the calling thread starts the helpers once more than one folder waits,
// so that the walk of one new folder stays on its caller.
void Index::walk(std::vector<EntryId> dirs, bool every_subdirectory) {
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
}

// A snapshot is trusted folder by folder: a folder whose time is what the snapshot recorded
// still holds what it held; the others are read again, and folders new to them walked.
void Index::verify_snapshot(std::int64_t written_at_ns) {
    std::vector<EntryId> queue{ROOT_ENTRY};
    std::size_t next = 0;
    while (next < queue.size() && !stopping_) {
        const EntryId dir = queue[next++];
        std::string path;
        std::int64_t recorded = 0;
        {
            std::unique_lock lock(mutex_);
            if (!table_.entry(dir).alive || table_.entry(dir).kind != Kind::directory) continue;
            path = absolute_path(dir);
            recorded = table_.entry(dir).mtime_ns;
            watch(dir, path, now_ns());
        }
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            std::unique_lock lock(mutex_);
            if (dir != ROOT_ENTRY && table_.entry(dir).alive) remove_entry(dir);
            publish_count();
            continue;
        }
        if (dir != ROOT_ENTRY) {
            std::unique_lock lock(mutex_);
            if (table_.entry(dir).alive) note_identity(dir, identity_of(st));
        }
        std::vector<EntryId> added;
        if (mtime_of(st) != recorded || recorded >= written_at_ns - RACY_NS) {
            auto listing = read_listing(path);
            if (listing) {
                std::unique_lock lock(mutex_);
                if (table_.entry(dir).alive && absolute_path(dir) == path) {
                    added = apply(dir, *listing);
                }
            }
        }
        {
            std::shared_lock lock(mutex_);
            for (EntryId id : table_.children(dir)) {
                if (table_.entry(id).kind == Kind::directory &&
                    std::find(added.begin(), added.end(), id) == added.end()) {
                    queue.push_back(id);
                }
            }
        }
        walk(std::move(added), true);
    }
}

void Index::refresh_child(EntryId dir, const std::string& name) {
    std::string path;
    {
        std::shared_lock lock(mutex_);
        if (!table_.entry(dir).alive || table_.entry(dir).kind != Kind::directory) return;
        path = absolute_path(dir);
    }
    UniqueFd dirfd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Listing found;  // the entry alone, or nothing
    struct stat dir_st {};
    const bool dir_known = dirfd && ::fstat(dirfd.get(), &dir_st) == 0;
    if (dirfd) examine(dirfd.get(), name.c_str(), DT_UNKNOWN, found);
    EntryId rewalk = NO_ENTRY;
    {
        std::unique_lock lock(mutex_);
        if (!table_.entry(dir).alive || absolute_path(dir) != path) return;
        bool added = false;
        const EntryId id = apply_item(dir, name, found, added);
        // A folder made or moved in is read whole, even one already known under this name:
        // it may be another folder now.
        if (id != NO_ENTRY && found.items.front().kind == Kind::directory) rewalk = id;
        if (dir_known) table_.update(dir, 0, mtime_of(dir_st));
        publish_count();
    }
    if (rewalk != NO_ENTRY) walk({rewalk}, true);
}

void Index::refresh_child_path(std::string_view relative_path) {
    while (relative_path.starts_with('/')) relative_path.remove_prefix(1);
    while (relative_path.ends_with('/')) relative_path.remove_suffix(1);
    if (relative_path.empty()) return;
    // The deepest folder already known; the first unknown component below it is refreshed,
    // which reads all of it when it is a new folder.
    EntryId dir = ROOT_ENTRY;
    std::string_view rest = relative_path;
    {
        std::shared_lock lock(mutex_);
        while (true) {
            const auto slash = rest.find('/');
            if (slash == std::string_view::npos) break;
            const EntryId next = table_.child(dir, rest.substr(0, slash));
            if (next == NO_ENTRY || table_.entry(next).kind != Kind::directory) break;
            dir = next;
            rest.remove_prefix(slash + 1);
        }
    }
    const std::string name(rest.substr(0, rest.find('/')));
    if (name.empty() || name == "." || name == "..") return;
    refresh_child(dir, name);
}

void Index::note_added(std::string_view relative_path) {
    refresh_child_path(relative_path);
}

void Index::note_removed(std::string_view relative_path) {
    refresh_child_path(relative_path);
}

void Index::refresh_unwatched() {
    struct Pending {
        EntryId dir;
        std::string path;
        Unwatched seen;
    };
    std::vector<Pending> pending;
    {
        std::shared_lock lock(mutex_);
        if (unwatched_.empty()) return;
        for (const auto& [dir, seen] : unwatched_) {
            if (table_.entry(dir).alive) pending.push_back({dir, absolute_path(dir), seen});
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
        std::unique_lock lock(mutex_);
        if (!table_.entry(item.dir).alive || absolute_path(item.dir) != item.path) continue;
        auto fresh = apply(item.dir, *listing);
        added.insert(added.end(), fresh.begin(), fresh.end());
    }
    walk(std::move(added), true);
}

void Index::follow_changes() {
    if (inotify_fd_ < 0 || wake_fd_ < 0) return;
    alignas(inotify_event) char buffer[64 * 1024];
    while (!stopping_) {
        pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            logger().error("搜索索引无法等待目录变化: {}", std::strerror(errno));
            return;
        }
        if (stopping_ || (fds[1].revents & POLLIN)) return;
        while (!stopping_) {
            const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            // A re-read that fails (out of memory or descriptors, an index grown full) costs
            // that change, not the server: this thread's end would take the process with it.
            try {
                handle_events(buffer, static_cast<std::size_t>(n));
            } catch (const std::exception& error) {
                logger().error("搜索索引无法更新: {}", log_cut(error.what()));
            }
        }
    }
}

void Index::handle_events(const char* buffer, std::size_t length) {
    bool overflow = false;
    std::vector<EntryId> rewatch;
    for (std::size_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += sizeof(inotify_event) + event->len;
        if (event->mask & IN_Q_OVERFLOW) {
            overflow = true;
            continue;
        }
        EntryId dir = NO_ENTRY;
        {
            std::unique_lock lock(mutex_);
            auto found = dir_of_watch_.find(event->wd);
            if (found == dir_of_watch_.end()) continue;
            dir = found->second;
            if (event->mask & IN_IGNORED) {
                // The folder the watch was on is gone or replaced; if the name still stands
                // for a folder, it is read and watched anew.
                dir_of_watch_.erase(found);
                watch_of_dir_.erase(dir);
                if (table_.entry(dir).alive) rewatch.push_back(dir);
                continue;
            }
        }
        if (event->len == 0 || overflow) continue;
        refresh_child(dir, std::string(event->name));
    }
    if (overflow) {
        logger().warn("目录变化过多，搜索索引重新读取全部目录");
        walk({ROOT_ENTRY}, true);
        return;
    }
    if (!rewatch.empty()) walk(std::move(rewatch), true);
}

Answer Index::search(const std::vector<std::string>& words, std::optional<Kind> kind,
                     const Access& access, std::size_t limit) const {
    std::shared_lock lock(mutex_);
    Answer answer;
    answer.ready = ready_;
    answer.indexed = table_.size();
    std::vector<Match> matches = table_.match(words, kind);

    if (access.any_protected && !matches.empty()) {
        // 0: not protected, 1: protected and open to this request, 2: protected and closed.
        // A folder's protection is that of its parent when the parent is protected (the same
        // top folder governs both), so only folders under unprotected parents are asked about.
        std::unordered_map<EntryId, std::uint8_t> states;
        auto state_of = [&](EntryId dir) {
            std::vector<EntryId> chain;
            std::uint8_t known = 0;
            for (EntryId current = dir; current != ROOT_ENTRY && current != NO_ENTRY;
                 current = table_.entry(current).parent) {
                if (auto found = states.find(current); found != states.end()) {
                    known = found->second;
                    break;
                }
                chain.push_back(current);
            }
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
                if (known == 0) {
                    std::optional<DirIdentity> identity;
                    bool candidate = false;
                    if (!access.protected_folders.empty()) {
                        identity = identity_of_dir(*it);
                        candidate =
                            identity && std::find(access.protected_folders.begin(),
                                                  access.protected_folders.end(),
                                                  *identity) != access.protected_folders.end();
                    }
                    if (candidate || access.may_be_protected(table_.name(*it))) {
                        auto decision = access.decide(table_.relative_path(*it), identity);
                        known = !decision ? 0 : (*decision ? 1 : 2);
                    }
                }
                states[*it] = known;
            }
            return known;
        };
        std::erase_if(matches, [&](const Match& match) {
            return state_of(table_.entry(match.id).parent) == 2;
        });
    }

    answer.total = matches.size();
    const std::size_t shown = table_.rank(matches, limit);
    answer.results.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) {
        const EntryId id = matches[i].id;
        const Entry& entry = table_.entry(id);
        answer.results.push_back(Found{std::string(table_.name(id)), table_.relative_path(id),
                                       entry.kind, entry.size, entry.mtime_ns});
    }
    return answer;
}

}  // namespace tarvelin::search
