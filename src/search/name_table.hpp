#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvelin::search {

enum class Kind : std::uint8_t { directory, video, audio, image };

std::string_view kind_name(Kind kind);  // "dir", "video", "audio", "image"
std::optional<Kind> kind_from_name(std::string_view name);

using EntryId = std::uint32_t;
constexpr EntryId NO_ENTRY = UINT32_MAX;
constexpr EntryId ROOT_ENTRY = 0;

// What the index knows of one directory or media file.
struct Entry {
    EntryId parent = NO_ENTRY;
    std::uint32_t name_offset = 0;  // into the name arena
    std::uint32_t name_length = 0;
    std::uint32_t fold_offset = 0;  // into the folded-name arena
    std::uint32_t fold_length = 0;
    Kind kind = Kind::directory;
    bool alive = false;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
};

// One match of a query: which entry, and how it ranks.
struct Match {
    EntryId id = NO_ENTRY;
    bool all_in_name = false;      // every word is in the name itself, not only in its folders
    std::uint8_t whole_words = 0;  // words that stand as whole words in the name
    std::int64_t mtime_ns = 0;     // filled in by rank()
};

// What a match could see and what it looked at.
struct MatchCounts {
    std::size_t visible = 0;   // live entries outside the hidden folders, root excluded
    std::size_t examined = 0;  // entries it looked at, visible or not
};

// The names of a tree, held compactly: the folded names lie end to end in one arena, so a
// word is looked for with one memmem over all of them rather than one call per name. The names
// are laid out in tree order (a folder, then everything beneath it) from time to time, so that
// a folder's subtree is one stretch of the arena that a query can pass over whole; names added
// since follow at the end.
// Not thread-safe: the owner locks.
class NameTable {
  public:
    NameTable();

    // Adds `name` under the directory `parent`, which must not hold it yet.
    EntryId add(EntryId parent, std::string_view name, std::string_view folded, Kind kind,
                std::uint64_t size, std::int64_t mtime_ns);
    void update(EntryId id, std::uint64_t size, std::int64_t mtime_ns);
    // Removes the entry and, for a directory, everything beneath it. Returns the directories
    // removed (so their watches can go too).
    std::vector<EntryId> remove(EntryId id);

    EntryId child(EntryId dir, std::string_view name) const;
    const std::vector<EntryId>& children(EntryId dir) const;
    // NO_ENTRY when absent. "" is the root.
    EntryId find(std::string_view relative_path) const;

    const Entry& entry(EntryId id) const { return entries_[id]; }
    std::string_view name(EntryId id) const;
    std::string_view folded(EntryId id) const;
    std::string relative_path(EntryId id) const;
    // Entries other than the root.
    std::size_t size() const { return live_; }
    std::size_t capacity() const { return entries_.size(); }
    // Bytes held, for the benchmark's per-entry figure.
    std::size_t memory_bytes() const;

    // Every entry (root excluded) that matches all `words` (folded, see query_words) in its
    // name or in the names of the folders above it, of `kind` when given, unordered.
    // Their modification times are left for rank() to fill in.
    // Nothing beneath the folders `hidden` is matched (their own names are), and the work done
    // doesn't depend on what lies there: their stretches of the arena are passed over before any
    // word is looked for (entries added beneath them since the last layout are looked at, by their
    // folders only, never by name). `counts`, when given, receives what could be seen and what was
    // looked at.
    std::vector<Match> match(const std::vector<std::string>& words, std::optional<Kind> kind,
                             const std::vector<EntryId>& hidden = {},
                             MatchCounts* counts = nullptr) const;
    // Puts the best `limit` of `matches` first, best first: every word in the name itself before
    // words found only in folders' names, then more whole words, then the most recently
    // modified, then by name. The rest follow in no order. Returns how many were ranked.
    std::size_t rank(std::vector<Match>& matches, std::size_t limit) const;

    // Writes the arenas anew in tree order, leaving out removed names.
    void lay_out();
    // The same once the names added since the last layout are many.
    void lay_out_if_scattered();

  private:
    // Stretches [first, last) of slots, in arena order.
    using Runs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

    template <typename NameOf>
    std::string joined_path(EntryId id, NameOf name_of) const;
    void compact_if_wasteful();
    std::vector<std::uint8_t> name_hits(const std::string& word, const Runs& runs) const;
    std::uint32_t slot_of(EntryId id) const;
    // The stretches of live entries outside `hidden`, marking in `state` which entries are seen.
    Runs visible_runs(const std::vector<EntryId>& hidden, std::vector<std::uint8_t>& state,
                      MatchCounts& counts) const;

    std::vector<Entry> entries_;
    // What a query reads of every candidate, kept apart from the entries so that a query's
    // walk over thousands of them stays in the processor's caches: the parent, and the kind
    // with bit 7 set while the entry is alive.
    std::vector<EntryId> parents_;
    std::vector<std::uint8_t> kinds_;
    std::vector<EntryId> free_;
    std::size_t live_ = 0;
    std::string names_;
    std::string folds_;  // each folded name followed by a NUL, which no word holds
    std::vector<std::uint32_t> slot_offsets_;  // ascending start of each folded name in folds_
    std::vector<EntryId> slot_owners_;
    std::size_t dead_bytes_ = 0;
    // Slots below this lie in tree order; dir_ranges_ holds each folder's stretch among them
    // ([its own slot, the slot after its last descendant)), ordered by slot.
    std::size_t ordered_slots_ = 1;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> dir_ranges_;
    std::unordered_map<EntryId, std::vector<EntryId>> children_;
};

}  // namespace tarvelin::search
