#pragma once

#include "common/dir_identity.hpp"
#include "search/name_table.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarvelin::search {

class Watches;

// One entry of a folder as a reading found it.
struct Item {
    std::size_t name_offset = 0;  // into the listing's text, as is the folded name
    std::size_t name_length = 0;
    std::size_t fold_offset = 0;
    std::size_t fold_length = 0;
    Kind kind = Kind::directory;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    DirIdentity identity;  // directories only
};

// What a reading of one folder (or of one entry in it) found.
struct Listing {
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

struct DirIdentityHash {
    std::size_t operator()(const DirIdentity& identity) const {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(identity.inode) * 31 +
                                          static_cast<std::uint64_t>(identity.device));
    }
};

// What the index holds, behind one lock: the names of the tree, each folder's identity on disk,
// and how a folder's reading is applied to them. Readers (queries) take the lock shared; the
// methods below that change or read the contents expect the caller to hold it (`mutex`).
class Tree {
  public:
    Tree(std::string root, Watches& watches);

    mutable std::shared_mutex mutex;

    const std::string& root() const { return root_; }
    NameTable& table() { return table_; }
    const NameTable& table() const { return table_; }

    // Replaces everything with a table read from a snapshot: its folders' identities are not
    // known until they are seen on disk.
    void replace(NameTable table);

    // Under the lock (unique for the changes).
    std::string absolute_path(EntryId id) const;
    // Applies a whole folder's reading; returns the folders new to the index.
    std::vector<EntryId> apply(EntryId dir, const Listing& listing);
    // Applies what a reading of one name in `dir` found (one item, or none when it is gone).
    // Returns the entry it stands for now, or NO_ENTRY; `added_directory` is set for a new one.
    EntryId apply_item(EntryId dir, const std::string& name, const Listing& found,
                       bool& added_directory);
    void remove_entry(EntryId id);
    void note_identity(EntryId dir, const DirIdentity& identity);
    // A folder's identity as last seen, or read from the disk when not seen yet.
    std::optional<DirIdentity> identity_of_dir(EntryId dir) const;
    // The folders last seen with this identity.
    std::vector<EntryId> dirs_with_identity(const DirIdentity& identity) const;
    // Folders whose identity hasn't been seen yet (brought by a snapshot, not checked yet).
    const std::unordered_set<EntryId>& unseen_identities() const { return unseen_; }
    // Lays the names out again in tree order once enough were added since the last time, so
    // that a folder's names stay together (see NameTable::lay_out). `always`: whatever was
    // added.
    void settle(bool always = false);

    // Entries other than the root, without the lock.
    std::size_t count() const { return count_.load(); }

  private:
    void publish_count() { count_ = table_.size(); }
    void forget_identity(EntryId dir);

    std::string root_;
    Watches& watches_;
    NameTable table_;
    // Each folder's (device, inode), for the protection decision, both ways.
    std::unordered_map<EntryId, DirIdentity> identities_;
    std::unordered_multimap<DirIdentity, EntryId, DirIdentityHash> dirs_by_identity_;
    std::unordered_set<EntryId> unseen_;
    std::atomic<std::size_t> count_{0};
};

}  // namespace tarvelin::search
