#pragma once

#include "common/dir_identity.hpp"
#include "search/name_table.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tarvelin::search {

struct IndexOptions {
    std::filesystem::path root;           // the media root, resolved
    std::filesystem::path snapshot_file;  // empty: neither read nor written
    // At most this many directories watched (0: as many as the system allows). Tests lower it
    // to see the fallback at work.
    std::size_t watch_limit = 0;
};

// Who may see what: asked about folders while a query's results are filtered. A folder is
// protected by identity (it is the directory a protected key names, however the key spells it)
// or, for keys whose directory doesn't exist, by their text.
struct Access {
    // When false, nothing is protected and nothing else is asked.
    bool any_protected = false;
    // The identities of the existing directories that protected keys name.
    std::vector<DirIdentity> protected_folders;
    // A cheap test on a folder's name for the keys decided by text: false only when none of
    // them can name a folder of this name.
    std::function<bool(std::string_view name)> may_be_protected;
    // For a folder whose parent is not protected and that the two tests above pick out: none
    // when it isn't protected after all, otherwise whether this request may enter it.
    std::function<std::optional<bool>(const std::string& relative_path,
                                      const std::optional<DirIdentity>& identity)>
        decide;
};

struct Found {
    std::string name;
    std::string path;  // relative to the media root
    Kind kind = Kind::directory;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
};

struct Answer {
    std::vector<Found> results;  // best first
    std::size_t total = 0;       // all visible matches, of which `results` are the first
    bool ready = false;          // false while the first walk is still going
    std::size_t indexed = 0;     // entries in the index now
};

// How many threads a walk reads folders with at most: one per core, up to four.
std::size_t walk_threads();

// Every directory and media file under the media root, by name: filled by one walk on a thread
// of its own (or from the snapshot the last run left), kept current by inotify, by our own
// changes (note_added) and, for folders that can't be watched, by re-reading them on request.
class Index {
  public:
    explicit Index(IndexOptions options);
    ~Index();
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    // Starts the thread that loads or walks and then follows the changes.
    void start();
    // Ends the thread and writes the snapshot. Safe to call twice.
    void stop();

    // Our own upload or directory creation made `relative_path` (a file or a directory, with
    // any missing parents): it is indexed now rather than when inotify reports it.
    void note_added(std::string_view relative_path);
    // `relative_path` is gone.
    void note_removed(std::string_view relative_path);

    // Re-reads the folders that have no watch and changed since they were last read.
    void refresh_unwatched();

    Answer search(const std::vector<std::string>& words, std::optional<Kind> kind,
                  const Access& access, std::size_t limit) const;

    bool ready() const { return ready_.load(); }
    std::size_t indexed() const { return indexed_.load(); }
    std::size_t watched() const;
    std::size_t memory_bytes() const;

    // What a folder's reading found; public only for the reading helpers.
    struct Item;
    struct Listing;

  private:
    struct Unwatched {
        std::int64_t mtime_ns = 0;
        std::int64_t read_at_ns = 0;
    };

    void run();
    bool load_snapshot();
    void walk(std::vector<EntryId> dirs, bool every_subdirectory);
    std::vector<EntryId> read_folder(EntryId dir, bool every_subdirectory);
    void verify_snapshot(std::int64_t written_at_ns);
    void follow_changes();
    void handle_events(const char* buffer, std::size_t length);
    void refresh_child(EntryId dir, const std::string& name);
    void refresh_child_path(std::string_view relative_path);

    // Under the lock.
    std::string absolute_path(EntryId id) const;
    void watch(EntryId dir, const std::string& path, std::int64_t read_at_ns);
    void forget(const std::vector<EntryId>& removed_dirs);
    std::vector<EntryId> apply(EntryId dir, const Listing& listing);
    EntryId apply_item(EntryId dir, const std::string& name, const Listing& found,
                       bool& added_directory);
    void remove_entry(EntryId id);
    void publish_count();
    void note_identity(EntryId dir, const DirIdentity& identity);
    // A folder's identity as last seen, or read from the disk when not seen yet.
    std::optional<DirIdentity> identity_of_dir(EntryId dir) const;

    IndexOptions options_;
    std::string root_;
    mutable std::shared_mutex mutex_;
    NameTable table_;
    int inotify_fd_ = -1;
    int wake_fd_ = -1;
    std::unordered_map<int, EntryId> dir_of_watch_;
    std::unordered_map<EntryId, int> watch_of_dir_;
    std::unordered_map<EntryId, Unwatched> unwatched_;
    // Each folder's (device, inode), for the protection decision: only folders that a snapshot
    // brought and no reading has seen yet are missing.
    std::unordered_map<EntryId, DirIdentity> identities_;
    bool limit_logged_ = false;
    std::atomic<bool> ready_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> indexed_{0};
    std::thread thread_;
    bool stopped_ = false;
};

}  // namespace tarvelin::search
