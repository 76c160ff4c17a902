#pragma once

#include "search/name_table.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvelin::search {

// The index's inotify watches, one per folder, and the folders that could get none (they are
// read again on request instead). Its maps are guarded by the tree's lock: the methods marked
// so are called with it held.
class Watches {
  public:
    struct Unwatched {
        std::int64_t mtime_ns = 0;    // the folder's time when last read
        std::int64_t read_at_ns = 0;  // when it was read
    };
    // What follow() reports.
    struct Handlers {
        std::function<void(EntryId dir, const std::string& name)> changed;
        // Watched folders that are gone or replaced: read them anew if they still stand.
        std::function<void(std::vector<EntryId> dirs)> replaced;
        // Events were lost: everything must be read again.
        std::function<void()> overflowed;
    };

    // At most `limit` folders watched (0: as many as the system allows).
    explicit Watches(std::size_t limit) : limit_(limit) {}
    ~Watches();
    Watches(const Watches&) = delete;
    Watches& operator=(const Watches&) = delete;

    void open();
    // Ends follow(); safe before open().
    void wake();
    void close();

    // Until wake(): waits for changes and reports them. `lock` is the tree's lock.
    void follow(std::shared_mutex& lock, const Handlers& handlers,
                const std::atomic<bool>& stopping);

    // Under the lock.
    // Watches `dir` at `path`, or, when it can't, notes it among the unwatched.
    void watch(EntryId dir, const std::string& path, std::int64_t read_at_ns);
    void forget(const std::vector<EntryId>& removed_dirs);
    // `dir` was read whole: an unwatched folder is then current as of `read_at_ns`.
    void note_read(EntryId dir, std::int64_t dir_mtime_ns, std::int64_t read_at_ns);
    const std::unordered_map<EntryId, Unwatched>& unwatched() const { return unwatched_; }
    std::size_t count() const { return watch_of_dir_.size(); }

  private:
    void handle_events(std::shared_mutex& lock, const Handlers& handlers, const char* buffer,
                       std::size_t length);

    std::size_t limit_;
    int inotify_fd_ = -1;
    int wake_fd_ = -1;
    std::unordered_map<int, EntryId> dir_of_watch_;
    std::unordered_map<EntryId, int> watch_of_dir_;
    std::unordered_map<EntryId, Unwatched> unwatched_;
    bool limit_logged_ = false;
};

}  // namespace tarvelin::search
