/*
 * Turns inotify events into calls on the index's handlers. watch() ties a folder to its watch
 * descriptor in two maps, one per direction, or lists the folder in unwatched_. follow() sleeps in
 * poll() and hands each batch it reads to handle_events(), which maps descriptors back to folders.
 * open() has to come first: follow() returns at once unless both descriptors exist.
 */
#include "search/watch.hpp"

#include "common/log.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

namespace tarvelin::search {
namespace {

// Without IN_MODIFY, a file being written is reported when its writer closes it, not at each
// write. IN_ONLYDIR makes adding a watch fail if the path no longer names a directory.
constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CLOSE_WRITE | IN_ATTRIB | IN_ONLYDIR | IN_EXCL_UNLINK;

}  // namespace

Watches::~Watches() {
    close();
}

void Watches::open() {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_fd_ < 0 || wake_fd_ < 0) {
        logger().error("搜索索引无法监视目录变化: {}", std::strerror(errno));
    }
}

// The eventfd is never read back, so one write keeps it readable: a wake sent before follow()
// reaches poll() still ends it.
void Watches::wake() {
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wake_fd_, &one, sizeof one);
    }
}

void Watches::close() {
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    // The reset to -1 makes a second close(), such as the destructor's, do nothing.
    inotify_fd_ = wake_fd_ = -1;
}

void Watches::watch(EntryId dir, const std::string& path, std::int64_t read_at_ns) {
    // A folder already watched passes even at the limit, as it takes no new slot: with limit 2 and
    // two watched, a third is refused but either of the two can be renewed.
    const bool limited =
        limit_ != 0 && watch_of_dir_.size() >= limit_ && !watch_of_dir_.contains(dir);
    int wd = -1;
    // Stands when no system call is made, so the own limit is handled like the kernel's.
    int error = ENOSPC;
    if (!limited && inotify_fd_ >= 0) {
        wd = ::inotify_add_watch(inotify_fd_, path.c_str(), WATCH_MASK);
        error = errno;
    }
    if (wd >= 0) {
        // A different descriptor means the path now leads to another inode; late events of the old
        // one must no longer find this folder.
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
    // An existing entry keeps its times; a new one has folder time 0 until note_read() fills it
    // in.
    unwatched_.try_emplace(dir, Unwatched{0, read_at_ns});
}

void Watches::forget(const std::vector<EntryId>& removed_dirs) {
    for (EntryId dir : removed_dirs) {
        if (auto found = watch_of_dir_.find(dir); found != watch_of_dir_.end()) {
            // The kernel answers with IN_IGNORED later; handle_events() drops it because the
            // descriptor is unmapped here.
            if (inotify_fd_ >= 0) ::inotify_rm_watch(inotify_fd_, found->second);
            dir_of_watch_.erase(found->second);
            watch_of_dir_.erase(found);
        }
        unwatched_.erase(dir);
    }
}

void Watches::note_read(EntryId dir, std::int64_t dir_mtime_ns, std::int64_t read_at_ns) {
    if (auto found = unwatched_.find(dir); found != unwatched_.end()) {
        found->second = Unwatched{dir_mtime_ns, read_at_ns};
    }
}

void Watches::follow(std::shared_mutex& lock, const Handlers& handlers,
                     const std::atomic<bool>& stopping) {
    if (inotify_fd_ < 0 || wake_fd_ < 0) return;
    alignas(inotify_event) char buffer[64 * 1024];
    while (!stopping) {
        pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            logger().error("搜索索引无法等待目录变化: {}", std::strerror(errno));
            return;
        }
        if (stopping || (fds[1].revents & POLLIN)) return;
        // Drains the non-blocking descriptor until read() has nothing more, then returns to
        // poll().
        while (!stopping) {
            const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            // A re-read that fails (out of memory or descriptors, an index grown full) costs
            // that change, not the server: this thread's end would take the process with it.
            try {
                handle_events(lock, handlers, buffer, static_cast<std::size_t>(n));
            } catch (const std::exception& error) {
                logger().error("搜索索引无法更新: {}", log_cut(error.what()));
            }
        }
    }
}

void Watches::handle_events(std::shared_mutex& lock, const Handlers& handlers, const char* buffer,
                            std::size_t length) {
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
            // Held for the lookup only and released before the handlers run.
            std::unique_lock held(lock);
            auto found = dir_of_watch_.find(event->wd);
            if (found == dir_of_watch_.end()) continue;
            dir = found->second;
            if (event->mask & IN_IGNORED) {
                // The folder the watch was on is gone or replaced; if the name still stands
                // for a folder, it is read and watched anew.
                dir_of_watch_.erase(found);
                watch_of_dir_.erase(dir);
                rewatch.push_back(dir);
                continue;
            }
        }
        // An event without a name concerns the folder itself. After an overflow single changes are
        // skipped, but IN_IGNORED above still updates the maps.
        if (event->len == 0 || overflow) continue;
        handlers.changed(dir, std::string(event->name));
    }
    if (overflow) {
        logger().warn("目录变化过多，搜索索引重新读取全部目录");
        handlers.overflowed();
        return;
    }
    if (!rewatch.empty()) handlers.replaced(std::move(rewatch));
}

}  // namespace tarvelin::search
