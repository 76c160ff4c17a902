#pragma once

#include "search/name_table.hpp"
#include "search/tree.hpp"
#include "search/watch.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::search {

// How many threads a walk reads folders with at most: one per core, up to four.
std::size_t walk_threads();

// The wall clock in nanoseconds since the epoch, as folder times are kept.
std::int64_t now_ns();

// What the index holds of a folder, read from the disk: none when it can't be opened or read
// whole.
std::optional<Listing> read_listing(const std::string& path);

// Reading folders from the disk into the tree: whole walks, one name at a time as changes are
// reported, the folders without a watch on request, and the check of a snapshot's folders.
// Each folder is watched before it is read, so nothing made meanwhile is missed. The disks are
// read outside the tree's lock: searches go on meanwhile.
class Walker {
  public:
    Walker(Tree& tree, Watches& watches, const std::atomic<bool>& stopping)
        : tree_(tree), watches_(watches), stopping_(stopping) {}

    // Reads `dirs` and, breadth first, the folders they lead to: all their subfolders, or only
    // those new to the index.
    void walk(std::vector<EntryId> dirs, bool every_subdirectory);
    // Trusts a snapshot written at `written_at_ns` folder by folder: a folder whose time is what
    // the snapshot recorded still holds what it held; the others are read again.
    void verify(std::int64_t written_at_ns);
    // Reads the entry `name` of `dir` again (a whole walk of it when it is a folder).
    void refresh_child(EntryId dir, const std::string& name);
    // The same for a path below the root: its first component the index doesn't know is read.
    void refresh_path(std::string_view relative_path);
    // Re-reads the folders that have no watch and changed since they were last read.
    void refresh_unwatched();

  private:
    std::vector<EntryId> read_folder(EntryId dir, bool every_subdirectory);

    Tree& tree_;
    Watches& watches_;
    const std::atomic<bool>& stopping_;
};

}  // namespace tarvelin::search
