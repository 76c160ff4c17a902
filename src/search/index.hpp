#pragma once

#include "common/library_changes.hpp"
#include "search/query.hpp"
#include "search/tree.hpp"
#include "search/walk.hpp"
#include "search/watch.hpp"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvelin::search {

struct IndexOptions {
    std::filesystem::path root;           // the media root, resolved
    std::filesystem::path snapshot_file;  // empty: neither read nor written
    // At most this many directories watched (0: as many as the system allows). Tests lower it
    // to see the fallback at work.
    std::size_t watch_limit = 0;
};

// Every directory and media file under the media root, by name: filled by one walk on a thread
// of its own (or from the snapshot the last run left), kept current by inotify, by our own
// changes (as LibraryChanges) and, for folders that can't be watched, by re-reading them on
// request. It owns the parts that do this: the tree (what is held, tree.hpp), the watches
// (watch.hpp), the reading of folders (walk.hpp), the snapshot file (snapshot.hpp) and the
// query (query.hpp).
class Index final : public LibraryChanges {
  public:
    explicit Index(IndexOptions options);
    ~Index() override;
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    // Starts the thread that loads or walks and then follows the changes.
    void start();
    // Ends the thread and writes the snapshot. Safe to call twice.
    void stop();

    // Our own upload or directory creation made `path` (absolute, under the root; a file or a
    // directory, with any missing parents): it is indexed now rather than when inotify
    // reports it.
    void added(const std::filesystem::path& path) noexcept override;
    // `path` is gone.
    void removed(const std::filesystem::path& path) noexcept override;

    // Re-reads the folders that have no watch and changed since they were last read.
    void refresh_unwatched();

    Answer search(const std::vector<std::string>& words, std::optional<Kind> kind,
                  const Visibility& visibility, std::size_t limit) const;

    bool ready() const { return ready_.load(); }
    std::size_t indexed() const { return tree_.count(); }
    std::size_t watched() const;
    std::size_t memory_bytes() const;

  private:
    void run();
    bool load_snapshot();
    void note_change(const std::filesystem::path& path) noexcept;

    IndexOptions options_;
    Watches watches_;
    Tree tree_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> stopping_{false};
    Walker walker_;
    std::thread thread_;
    bool stopped_ = false;
};

}  // namespace tarvelin::search
