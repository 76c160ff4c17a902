#include "search/name_table.hpp"

#include "search/find_word.hpp"
#include "search/fold.hpp"

#include <string.h>

#include <cstring>

#include <algorithm>
#include <stdexcept>

namespace tarvelin::search {

namespace {

constexpr std::uint8_t ALIVE = 0x80;

// What a query knows of one entry while it matches.
constexpr std::uint8_t SEEN = 0x01;    // the query may see it
constexpr std::uint8_t HOLDS = 0x02;   // its name or a folder's above it holds the first word
constexpr std::uint8_t HIDDEN = 0x04;  // one of the hidden folders (its own name is seen)

// What a query knows of one word in one entry's own name.
constexpr std::uint8_t WORD_KNOWN = 0x80;
constexpr std::uint8_t WORD_IN_NAME = 0x01;
constexpr std::uint8_t WORD_WHOLE = 0x02;  // and stands there as a whole word

// WORD_IN_NAME when `pos` (where `word` was found first in `name`, or npos) is a place, with
// WORD_WHOLE when one of the places from there on stands as a whole word.
std::uint8_t word_places(std::string_view name, std::string_view word, std::size_t pos) {
    std::uint8_t flags = 0;
    for (; pos != std::string_view::npos; pos = name.find(word, pos + 1)) {
        flags |= WORD_IN_NAME;
        if (is_whole_word(name, pos, word.size())) return flags | WORD_WHOLE;
    }
    return flags;
}

std::uint8_t packed(Kind kind, bool alive) {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) | (alive ? ALIVE : 0));
}

}  // namespace

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::directory:
            return "dir";
        case Kind::video:
            return "video";
        case Kind::audio:
            return "audio";
        case Kind::image:
            return "image";
    }
    return "dir";
}

std::optional<Kind> kind_from_name(std::string_view name) {
    if (name == "dir") return Kind::directory;
    if (name == "video") return Kind::video;
    if (name == "audio") return Kind::audio;
    if (name == "image") return Kind::image;
    return std::nullopt;
}

NameTable::NameTable() {
    Entry root;
    root.alive = true;
    root.kind = Kind::directory;
    entries_.push_back(root);
    parents_.push_back(NO_ENTRY);
    kinds_.push_back(packed(Kind::directory, true));
    slot_offsets_.push_back(0);
    slot_owners_.push_back(ROOT_ENTRY);
    folds_.push_back('\0');
}

EntryId NameTable::add(EntryId parent, std::string_view name, std::string_view folded, Kind kind,
                       std::uint64_t size, std::int64_t mtime_ns) {
    if (names_.size() + name.size() > UINT32_MAX ||
        folds_.size() + folded.size() + 1 > UINT32_MAX) {
        throw std::length_error("search index full");
    }
    Entry entry;
    entry.parent = parent;
    entry.name_offset = static_cast<std::uint32_t>(names_.size());
    entry.name_length = static_cast<std::uint32_t>(name.size());
    entry.fold_offset = static_cast<std::uint32_t>(folds_.size());
    entry.fold_length = static_cast<std::uint32_t>(folded.size());
    entry.kind = kind;
    entry.alive = true;
    entry.size = size;
    entry.mtime_ns = mtime_ns;
    names_.append(name);
    folds_.append(folded);
    folds_.push_back('\0');

    EntryId id;
    if (!free_.empty()) {
        id = free_.back();
        free_.pop_back();
        entries_[id] = entry;
        parents_[id] = parent;
        kinds_[id] = packed(kind, true);
    } else {
        id = static_cast<EntryId>(entries_.size());
        entries_.push_back(entry);
        parents_.push_back(parent);
        kinds_.push_back(packed(kind, true));
    }
    slot_offsets_.push_back(entry.fold_offset);
    slot_owners_.push_back(id);
    children_[parent].push_back(id);
    ++live_;
    return id;
}

void NameTable::update(EntryId id, std::uint64_t size, std::int64_t mtime_ns) {
    entries_[id].size = size;
    entries_[id].mtime_ns = mtime_ns;
}

std::vector<EntryId> NameTable::remove(EntryId id) {
    std::vector<EntryId> removed_dirs;
    if (id == ROOT_ENTRY || id >= entries_.size() || !entries_[id].alive) return removed_dirs;
    if (auto found = children_.find(entries_[id].parent); found != children_.end()) {
        auto& siblings = found->second;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), id), siblings.end());
    }
    std::vector<EntryId> pending{id};
    while (!pending.empty()) {
        const EntryId current = pending.back();
        pending.pop_back();
        Entry& entry = entries_[current];
        if (entry.kind == Kind::directory) {
            removed_dirs.push_back(current);
            if (auto found = children_.find(current); found != children_.end()) {
                pending.insert(pending.end(), found->second.begin(), found->second.end());
                children_.erase(found);
            }
        }
        // Its folded name stays in the arena until the next compaction, owned by nobody.
        const auto slot =
            std::lower_bound(slot_offsets_.begin(), slot_offsets_.end(), entry.fold_offset);
        if (slot != slot_offsets_.end() && *slot == entry.fold_offset) {
            slot_owners_[static_cast<std::size_t>(slot - slot_offsets_.begin())] = NO_ENTRY;
        }
        dead_bytes_ += entry.name_length + entry.fold_length + 1;
        entry.alive = false;
        kinds_[current] = packed(entry.kind, false);
        free_.push_back(current);
        --live_;
    }
    compact_if_wasteful();
    return removed_dirs;
}

// Removed names leave their bytes behind; once they outweigh the living ones the arenas are
// written anew.
void NameTable::compact_if_wasteful() {
    if (dead_bytes_ < (1u << 20) || dead_bytes_ < folds_.size() / 2) return;
    lay_out();
}

void NameTable::lay_out_if_scattered() {
    const std::size_t added = slot_offsets_.size() - ordered_slots_;
    if (added > std::max<std::size_t>(1024, ordered_slots_ / 8)) lay_out();
}

// Pre-order from the root, so that each folder's names and everything beneath it lie together.
void NameTable::lay_out() {
    if (ordered_slots_ == slot_offsets_.size() && dead_bytes_ == 0) return;
    // The order first, with each folder's stretch in it.
    std::vector<EntryId> order;
    order.reserve(live_ + 1);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    constexpr std::uint32_t OPENING = UINT32_MAX;
    struct Step {
        EntryId id;
        std::uint32_t closes;  // OPENING, or the folder's place in `ranges` to close
    };
    std::vector<Step> pending{{ROOT_ENTRY, OPENING}};
    while (!pending.empty()) {
        const Step step = pending.back();
        pending.pop_back();
        const auto slot = static_cast<std::uint32_t>(order.size());
        if (step.closes != OPENING) {
            ranges[step.closes].second = slot;
            continue;
        }
        order.push_back(step.id);
        if (entries_[step.id].kind != Kind::directory) continue;
        if (step.id != ROOT_ENTRY) {
            pending.push_back({step.id, static_cast<std::uint32_t>(ranges.size())});
            ranges.emplace_back(slot, 0);
        }
        if (auto found = children_.find(step.id); found != children_.end()) {
            for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
                pending.push_back({*it, OPENING});
            }
        }
    }
    dir_ranges_ = std::move(ranges);
    // A table read from a snapshot lies in this order already: the names stay where they are.
    if (dead_bytes_ != 0 || order != slot_owners_) {
        std::string names, folds;
        names.reserve(names_.size() - std::min(names_.size(), dead_bytes_));
        folds.reserve(folds_.size() - std::min(folds_.size(), dead_bytes_));
        slot_offsets_.clear();
        for (EntryId id : order) {
            Entry& entry = entries_[id];
            const auto name_offset = static_cast<std::uint32_t>(names.size());
            const auto fold_offset = static_cast<std::uint32_t>(folds.size());
            names.append(names_, entry.name_offset, entry.name_length);
            folds.append(folds_, entry.fold_offset, entry.fold_length);
            folds.push_back('\0');
            entry.name_offset = name_offset;
            entry.fold_offset = fold_offset;
            slot_offsets_.push_back(fold_offset);
        }
        slot_owners_ = std::move(order);
        names_ = std::move(names);
        folds_ = std::move(folds);
        dead_bytes_ = 0;
    }
    ordered_slots_ = slot_offsets_.size();
}

std::uint32_t NameTable::slot_of(EntryId id) const {
    const auto slot =
        std::lower_bound(slot_offsets_.begin(), slot_offsets_.end(), entries_[id].fold_offset);
    return static_cast<std::uint32_t>(slot - slot_offsets_.begin());
}

EntryId NameTable::child(EntryId dir, std::string_view name) const {
    auto found = children_.find(dir);
    if (found == children_.end()) return NO_ENTRY;
    for (EntryId id : found->second) {
        if (this->name(id) == name) return id;
    }
    return NO_ENTRY;
}

const std::vector<EntryId>& NameTable::children(EntryId dir) const {
    static const std::vector<EntryId> none;
    auto found = children_.find(dir);
    return found == children_.end() ? none : found->second;
}

EntryId NameTable::find(std::string_view relative_path) const {
    EntryId current = ROOT_ENTRY;
    while (!relative_path.empty() && current != NO_ENTRY) {
        const auto slash = relative_path.find('/');
        const std::string_view component = relative_path.substr(0, slash);
        if (!component.empty()) current = child(current, component);
        relative_path =
            slash == std::string_view::npos ? std::string_view() : relative_path.substr(slash + 1);
    }
    return current;
}

std::string_view NameTable::name(EntryId id) const {
    const Entry& entry = entries_[id];
    return std::string_view(names_).substr(entry.name_offset, entry.name_length);
}

std::string_view NameTable::folded(EntryId id) const {
    const Entry& entry = entries_[id];
    return std::string_view(folds_).substr(entry.fold_offset, entry.fold_length);
}

// The names along the chain of folders from the root down to `id`, joined with "/".
template <typename NameOf>
std::string NameTable::joined_path(EntryId id, NameOf name_of) const {
    std::vector<EntryId> chain;
    for (EntryId current = id; current != ROOT_ENTRY && current != NO_ENTRY;
         current = entries_[current].parent) {
        chain.push_back(current);
    }
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty()) path += '/';
        path += name_of(*it);
    }
    return path;
}

std::string NameTable::relative_path(EntryId id) const {
    return joined_path(id, [this](EntryId entry) { return name(entry); });
}

std::size_t NameTable::memory_bytes() const {
    std::size_t bytes =
        entries_.capacity() * sizeof(Entry) + free_.capacity() * sizeof(EntryId) +
        parents_.capacity() * sizeof(EntryId) + kinds_.capacity() + names_.capacity() +
        folds_.capacity() + slot_offsets_.capacity() * sizeof(std::uint32_t) +
        slot_owners_.capacity() * sizeof(EntryId) + dir_ranges_.capacity() * sizeof(dir_ranges_[0]);
    // The children lists: a hash node per directory plus the vectors' storage.
    for (const auto& [dir, list] : children_) {
        bytes += sizeof(dir) + sizeof(list) + 2 * sizeof(void*) + list.capacity() * sizeof(EntryId);
    }
    bytes += children_.bucket_count() * sizeof(void*);
    return bytes;
}

// For every entry in `runs`: WORD_KNOWN, with WORD_IN_NAME when its folded name holds `word`,
// and WORD_WHOLE too when one of those places stands as a whole word. Entries outside them are
// left WORD_KNOWN, never read.
std::vector<std::uint8_t> NameTable::name_hits(const std::string& word, const Runs& runs) const {
    std::vector<std::uint8_t> hits(entries_.size(), WORD_KNOWN);
    const char* base = folds_.data();
    const std::size_t slots = slot_offsets_.size();
    for (const auto& [first_slot, last_slot] : runs) {
        // An empty run (one that starts at the end of the arena, say) holds no names.
        if (first_slot >= last_slot || first_slot >= slots) continue;
        const std::size_t end = last_slot < slots ? slot_offsets_[last_slot] : folds_.size();
        std::size_t cursor = slot_offsets_[first_slot];
        std::size_t slot = first_slot;
        while (cursor < end) {
            const char* found = find_word(base + cursor, base + end, word);
            if (found == nullptr) break;
            const auto offset = static_cast<std::uint32_t>(found - base);
            // The hits come in arena order: gallop forward from the last name's slot rather
            // than searching all slots again.
            std::size_t step = 1;
            while (slot + step < last_slot && slot_offsets_[slot + step] <= offset) step *= 2;
            const auto first = slot_offsets_.begin() + static_cast<std::ptrdiff_t>(slot + step / 2);
            const auto last =
                slot_offsets_.begin() +
                static_cast<std::ptrdiff_t>(std::min<std::size_t>(last_slot, slot + step));
            slot = static_cast<std::size_t>(std::upper_bound(first, last, offset) -
                                            slot_offsets_.begin() - 1);
            // The name runs from its slot's start to the NUL before the next one.
            const std::size_t name_end =
                slot + 1 < slots ? slot_offsets_[slot + 1] - 1 : folds_.size() - 1;
            const EntryId owner = slot_owners_[slot];
            if (owner != NO_ENTRY) {
                const std::string_view name(base + slot_offsets_[slot],
                                            name_end - slot_offsets_[slot]);
                hits[owner] = WORD_KNOWN | word_places(name, word, offset - slot_offsets_[slot]);
            }
            // On to the next name.
            cursor = name_end + 1;
        }
    }
    return hits;
}

NameTable::Runs NameTable::visible_runs(const std::vector<EntryId>& hidden,
                                        std::vector<std::uint8_t>& state,
                                        MatchCounts& counts) const {
    const auto slots = static_cast<std::uint32_t>(slot_offsets_.size());
    state[ROOT_ENTRY] |= SEEN;
    if (hidden.empty()) {
        // Everything: removed names in between are passed over by their owner.
        counts.visible = counts.examined = live_;
        return {{1, slots}};
    }
    // The hidden folders' stretches among the names laid out in tree order.
    Runs skipped;
    for (EntryId dir : hidden) {
        if (dir == ROOT_ENTRY || dir >= entries_.size() || !entries_[dir].alive) continue;
        state[dir] |= HIDDEN;
        const std::uint32_t slot = slot_of(dir);
        if (slot >= ordered_slots_) continue;
        const auto range = std::lower_bound(dir_ranges_.begin(), dir_ranges_.end(),
                                            std::pair<std::uint32_t, std::uint32_t>(slot, 0));
        // The folder's own name stays: only what lies beneath it is passed over.
        if (range != dir_ranges_.end() && range->first == slot && range->second > slot + 1) {
            skipped.emplace_back(slot + 1, range->second);
        }
    }
    std::sort(skipped.begin(), skipped.end());
    // The rest, one entry at a time: seen when its folder is seen and not hidden, so that what
    // was added beneath a hidden folder since the layout stays hidden too. A run ends at each entry
    // not seen and at each removed name, whose bytes are never scanned.
    Runs runs;
    std::size_t next_skip = 0;
    bool in_run = false;
    for (std::uint32_t slot = 1; slot < slots;) {
        while (next_skip < skipped.size() && skipped[next_skip].second <= slot) ++next_skip;
        if (next_skip < skipped.size() && skipped[next_skip].first <= slot) {
            slot = skipped[next_skip].second;
            in_run = false;
            continue;
        }
        const EntryId id = slot_owners_[slot];
        bool seen = false;
        if (id != NO_ENTRY) {
            ++counts.examined;
            const std::uint8_t folder = state[parents_[id]];
            seen = (folder & SEEN) != 0 && (folder & HIDDEN) == 0;
        }
        if (seen) {
            state[id] |= SEEN;
            ++counts.visible;
            if (in_run) {
                runs.back().second = slot + 1;
            } else {
                runs.emplace_back(slot, slot + 1);
                in_run = true;
            }
        } else {
            in_run = false;
        }
        ++slot;
    }
    return runs;
}

std::vector<Match> NameTable::match(const std::vector<std::string>& words, std::optional<Kind> kind,
                                    const std::vector<EntryId>& hidden, MatchCounts* counts) const {
    std::vector<Match> matches;
    // Per entry: SEEN, HOLDS and HIDDEN.
    std::vector<std::uint8_t> state(entries_.size(), 0);
    MatchCounts own_counts;
    const Runs runs = visible_runs(hidden, state, own_counts);
    if (counts != nullptr) *counts = own_counts;
    if (words.empty()) return matches;
    // Only the first word is looked for in the whole arena; the others are tested in the names
    // of the entries the first one lets through (and of their folders), which are few. The
    // longest word goes first: it is usually the rarest.
    std::vector<std::string> order = words;
    std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
        return a.size() > b.size();
    });
    // Per word and entry, what name_hits gives; 0 while not known yet.
    std::vector<std::vector<std::uint8_t>> hits(order.size());
    hits[0] = name_hits(order[0], runs);
    const std::vector<std::uint8_t>& first_hits = hits[0];
    auto word_in_name = [&](std::size_t w, EntryId id) -> std::uint8_t {
        std::uint8_t& known = hits[w][id];
        if (known == 0) {
            const std::string_view name = folded(id);
            known = WORD_KNOWN | word_places(name, order[w], name.find(order[w]));
        }
        return known;
    };
    auto in_name = [&](std::size_t w, EntryId id) {
        return (word_in_name(w, id) & WORD_IN_NAME) != 0;
    };

    // Whether a word lies in the name of a directory or of one above it, worked out once per
    // directory: -1 not yet known.
    std::vector<std::vector<std::int8_t>> in_folders(order.size(),
                                                     std::vector<std::int8_t>(entries_.size(), -1));
    auto folder_has = [&](std::size_t w, EntryId dir) {
        auto& memo = in_folders[w];
        std::vector<EntryId> chain;
        EntryId current = dir;
        while (current != NO_ENTRY && memo[current] < 0) {
            if (current == ROOT_ENTRY) {
                memo[current] = 0;
                break;
            }
            if (in_name(w, current)) {
                memo[current] = 1;
                break;
            }
            chain.push_back(current);
            current = parents_[current];
        }
        const std::int8_t answer = current == NO_ENTRY ? 0 : memo[current];
        for (EntryId id : chain) memo[id] = answer;
        return answer == 1;
    };
    // A word holding "/" can span folder names; such words are looked for in the whole path.
    auto folded_path = [&](EntryId id) {
        return joined_path(id, [this](EntryId entry) { return folded(entry); });
    };

    // Which entries can hold the first word at all: those whose own names hold it and
    // everything below a folder whose name holds it. One pass in arena order over the names the
    // query may see: an entry's folder always comes before it there (in tree order, or added
    // before it), and so is decided already. A first word with "/" may span folder names, and
    // then every entry is a candidate.
    const bool spans = order[0].find('/') != std::string::npos;
    std::vector<EntryId> candidates;
    std::size_t seen = 0;
    const std::uint8_t wanted = kind ? packed(*kind, true) : 0;
    for (const auto& [first_slot, last_slot] : runs) {
        for (std::uint32_t slot = first_slot; slot < last_slot; ++slot) {
            const EntryId id = slot_owners_[slot];
            if (id == NO_ENTRY) continue;
            ++seen;
            const std::uint8_t kind_alive = kinds_[id];
            bool holds =
                spans || (first_hits[id] & WORD_IN_NAME) != 0 || (state[parents_[id]] & HOLDS) != 0;
            if (!holds) continue;
            state[id] |= HOLDS;
            if (!kind || kind_alive == wanted) candidates.push_back(id);
        }
    }
    const std::size_t entries_seen = seen;

    // The other words: looked for in the whole arena when the candidates are many (one pass
    // over the names costs less than reading thousands of entries), else in each candidate's
    // name when it is reached.
    for (std::size_t w = 1; w < order.size(); ++w) {
        if (candidates.size() * 16 > entries_seen) {
            hits[w] = name_hits(order[w], runs);
        } else {
            hits[w].assign(entries_.size(), 0);
        }
    }

    for (const EntryId id : candidates) {
        const EntryId parent = parents_[id];  // alive, so its parent is too
        // A candidate holds the first word, in its name or in its folders', unless that word
        // may span folders and is still to be looked for.
        bool all = true, all_in_name = spans || (first_hits[id] & WORD_IN_NAME) != 0;
        std::optional<std::string> path;
        for (std::size_t w = spans ? 0 : 1; w < order.size() && all; ++w) {
            if (in_name(w, id)) continue;
            all_in_name = false;
            if (folder_has(w, parent)) continue;
            if (order[w].find('/') != std::string::npos) {
                if (!path) path = folded_path(id);
                if (path->find(order[w]) != std::string::npos) continue;
            }
            all = false;
        }
        if (!all) continue;
        Match match{id, all_in_name, 0, 0};
        for (std::size_t w = 0; w < order.size(); ++w) {
            if ((word_in_name(w, id) & WORD_WHOLE) != 0) ++match.whole_words;
        }
        matches.push_back(match);
    }
    return matches;
}

std::size_t NameTable::rank(std::vector<Match>& matches, std::size_t limit) const {
    // A match's class: every word in its name, then its whole words. Only the classes the
    // first `limit` matches come from are ranked by time, so the entries of the thousands of
    // matches ranked below them are never read.
    auto class_of = [](const Match& match) {
        return (match.all_in_name ? 256u : 0u) + match.whole_words;
    };
    std::vector<std::size_t> counts(512, 0);
    for (const Match& match : matches) ++counts[class_of(match)];
    std::size_t lowest = counts.size();
    for (std::size_t seen = 0; lowest > 0 && seen < limit;) seen += counts[--lowest];
    const auto ranked = std::partition(matches.begin(), matches.end(), [&](const Match& match) {
        return class_of(match) >= lowest;
    });
    for (auto it = matches.begin(); it != ranked; ++it) it->mtime_ns = entries_[it->id].mtime_ns;
    const auto better = [this](const Match& a, const Match& b) {
        if (a.all_in_name != b.all_in_name) return a.all_in_name;
        if (a.whole_words != b.whole_words) return a.whole_words > b.whole_words;
        if (a.mtime_ns != b.mtime_ns) return a.mtime_ns > b.mtime_ns;
        return name(a.id) < name(b.id);
    };
    const auto shown = static_cast<std::ptrdiff_t>(
        std::min(limit, static_cast<std::size_t>(ranked - matches.begin())));
    std::partial_sort(matches.begin(), matches.begin() + shown, ranked, better);
    return static_cast<std::size_t>(shown);
}

}  // namespace tarvelin::search
