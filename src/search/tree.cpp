/*
 * Applies what was read from the disk to the name table, and keeps the folder identities, the
 * watches and the published count in step with it. A reading comes in as a `Listing`, of a whole
 * folder through `apply` or of one name through `apply_item`. Both keep the id of an entry whose
 * kind is unchanged, and replace one whose kind differs. Removals go through `remove_entry`, so
 * that nothing stays keyed by an id that is gone. New folders are only entered here; the caller
 * has to read them next.
 */
#include "search/tree.hpp"

#include "search/watch.hpp"

#include <sys/stat.h>

#include <unordered_set>

namespace tarvelin::search {

Tree::Tree(std::string root, Watches& watches) : root_(std::move(root)), watches_(watches) {
    table_.update(ROOT_ENTRY, 0, 0);
}

void Tree::replace(NameTable table) {
    table_ = std::move(table);
    // The ids kept in these belong to the old table and would name other entries, or none, in the
    // new one.
    identities_.clear();
    dirs_by_identity_.clear();
    unseen_.clear();
    std::vector<EntryId> pending{ROOT_ENTRY};
    while (!pending.empty()) {
        const EntryId dir = pending.back();
        pending.pop_back();
        for (EntryId id : table_.children(dir)) {
            if (table_.entry(id).kind != Kind::directory) continue;
            unseen_.insert(id);
            pending.push_back(id);
        }
    }
    table_.lay_out();
    publish_count();
}

// With root `/media`, `films/a.mkv` gives `/media/films/a.mkv`; an empty relative path gives
// `/media`, with no slash at its end.
std::string Tree::absolute_path(EntryId id) const {
    const std::string relative = table_.relative_path(id);
    return relative.empty() ? root_ : root_ + "/" + relative;
}

void Tree::note_identity(EntryId dir, const DirIdentity& identity) {
    unseen_.erase(dir);
    auto [it, added] = identities_.try_emplace(dir, identity);
    if (!added) {
        if (it->second == identity) return;
        // Both maps must change together, or `dirs_with_identity` would still list `dir` under its
        // old identity. This also erases what `it` points to, hence a new emplace rather than an
        // assignment.
        forget_identity(dir);
        identities_.emplace(dir, identity);
    }
    dirs_by_identity_.emplace(identity, dir);
}

void Tree::forget_identity(EntryId dir) {
    unseen_.erase(dir);
    auto found = identities_.find(dir);
    // Ordinary: `remove_entry` passes files too, and a folder from a snapshot may not have been
    // seen yet.
    if (found == identities_.end()) return;
    // Several folders can share one identity, as a bind mount does, so only the pair for `dir`
    // goes.
    auto [first, last] = dirs_by_identity_.equal_range(found->second);
    for (auto it = first; it != last; ++it) {
        if (it->second == dir) {
            dirs_by_identity_.erase(it);
            break;
        }
    }
    identities_.erase(found);
}

// The answer from the disk is not remembered: the folder stays in `unseen_` until `note_identity`
// is called.
std::optional<DirIdentity> Tree::identity_of_dir(EntryId dir) const {
    if (auto found = identities_.find(dir); found != identities_.end()) return found->second;
    struct stat st {};
    if (::stat(absolute_path(dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return identity_of(st);
}

// An empty result doesn't prove that no folder has this identity, since those in `unseen_` are not
// in the map.
std::vector<EntryId> Tree::dirs_with_identity(const DirIdentity& identity) const {
    std::vector<EntryId> dirs;
    auto [first, last] = dirs_by_identity_.equal_range(identity);
    for (auto it = first; it != last; ++it) dirs.push_back(it->second);
    return dirs;
}

void Tree::remove_entry(EntryId id) {
    const std::vector<EntryId> removed = table_.remove(id);
    for (EntryId dir : removed) forget_identity(dir);
    watches_.forget(removed);
    publish_count();
}

void Tree::settle(bool always) {
    if (always) {
        table_.lay_out();
    } else {
        table_.lay_out_if_scattered();
    }
}

EntryId Tree::apply_item(EntryId dir, const std::string& name, const Listing& found,
                         bool& added_directory) {
    const EntryId existing = table_.child(dir, name);
    if (found.items.empty()) {
        if (existing != NO_ENTRY) remove_entry(existing);
        publish_count();
        return NO_ENTRY;
    }
    const Item& item = found.items.front();
    if (existing != NO_ENTRY) {
        if (table_.entry(existing).kind == item.kind) {
            if (item.kind != Kind::directory) {
                table_.update(existing, item.size, item.mtime_ns);
            } else {
                // The folder's recorded time is left alone: it stands for the last reading of its
                // contents, which this is not.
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
        // Set but never cleared, so the caller must start it at false.
        added_directory = true;
    }
    publish_count();
    return id;
}

std::vector<EntryId> Tree::apply(EntryId dir, const Listing& listing) {
    // The keys are views of the table's own names, so the lookups are finished before entries are
    // removed or added.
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
            // Not marked as seen, so the old entry is removed below and the new one added: a
            // folder `x.mp4` that is now a file gets a new entry.
            fresh.push_back(&item);
        }
    }
    for (const auto& [name, id] : before) {
        if (!seen.contains(id)) gone.push_back(id);
    }
    // Removals come first, so that a name whose kind changed is never in the folder twice.
    for (EntryId id : gone) remove_entry(id);
    for (const Item* item : fresh) {
        const EntryId id = table_.add(dir, listing.name(*item), listing.folded(*item), item->kind,
                                      item->size, item->mtime_ns);
        if (item->kind == Kind::directory) {
            // With the item's real time here, a snapshot written before this folder was read would
            // make `verify` take it as unchanged and leave it empty.
            table_.update(id, 0, 0);
            note_identity(id, item->identity);
            added_dirs.push_back(id);
        }
    }
    // `read_listing` takes this time before the entries, so a change during the reading can still
    // show as a newer time on the disk.
    table_.update(dir, 0, listing.dir_mtime_ns);
    watches_.note_read(dir, listing.dir_mtime_ns, listing.read_at_ns);
    publish_count();
    return added_dirs;
}

}  // namespace tarvelin::search
