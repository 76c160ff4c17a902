/*
 * Answers one search while holding the tree's lock shared. It first works out which folders are
 * closed to the request, then has the name table match around them, ranks the matches and copies
 * the best ones out as plain strings and numbers. The closed folders must be known before the
 * match, because both the matches and the counts in the answer leave out what lies beneath them.
 */
#include "search/query.hpp"

#include "search/tree.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace tarvelin::search {
namespace {

// Counts the steps up to the root: the root is 0, a folder directly in it 1, and "a/b" 2.
std::size_t depth_of(const NameTable& table, EntryId id) {
    std::size_t depth = 0;
    for (EntryId current = id; current != ROOT_ENTRY && current != NO_ENTRY;
         current = table.entry(current).parent) {
        ++depth;
    }
    return depth;
}

// The folders closed to this request, none beneath another: the folders the keys name are
// decided from the shallowest down, and one beneath a protected folder follows that folder's
// answer (the shallowest key governs). Under the tree's lock.
std::vector<EntryId> hidden_folders(const Tree& tree, const Visibility& visibility) {
    const NameTable& table = tree.table();
    std::vector<EntryId> named;
    for (const DirIdentity& identity : visibility.protected_folders) {
        const auto dirs = tree.dirs_with_identity(identity);
        named.insert(named.end(), dirs.begin(), dirs.end());
    }
    // Folders a snapshot brought have no identity until their check reaches them: read it.
    if (!visibility.protected_folders.empty()) {
        for (EntryId dir : tree.unseen_identities()) {
            const auto identity = tree.identity_of_dir(dir);
            if (identity &&
                std::find(visibility.protected_folders.begin(), visibility.protected_folders.end(),
                          *identity) != visibility.protected_folders.end()) {
                named.push_back(dir);
            }
        }
    }
    // An empty path finds the root, which is left out here, so a key's text can close only a
    // folder beneath it.
    for (const std::string& path : visibility.protected_paths) {
        const EntryId dir = table.find(path);
        if (dir != NO_ENTRY && dir != ROOT_ENTRY && table.entry(dir).kind == Kind::directory) {
            named.push_back(dir);
        }
    }
    // The scan meets freed slots too, hence the `alive` test. The name test goes first so that a
    // path is built only for the few folders that pass it.
    if (visibility.may_be_named && visibility.named_by_key) {
        for (EntryId dir = 0; dir < table.capacity(); ++dir) {
            if (dir == ROOT_ENTRY) continue;
            const auto& entry = table.entry(dir);
            if (!entry.alive || entry.kind != Kind::directory) continue;
            if (visibility.may_be_named(table.name(dir)) &&
                visibility.named_by_key(table.relative_path(dir))) {
                named.push_back(dir);
            }
        }
    }
    // One folder may be picked out by identity, by path and by name at once; it must be decided
    // only once.
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    std::vector<std::pair<std::size_t, EntryId>> by_depth;
    for (EntryId dir : named) {
        if (table.entry(dir).alive) by_depth.emplace_back(depth_of(table, dir), dir);
    }
    std::sort(by_depth.begin(), by_depth.end());

    std::unordered_map<EntryId, bool> protected_open;  // the folders found protected
    std::vector<EntryId> hidden;
    // Shallowest first means that any protected folder above `dir` is already in `protected_open`.
    // Only its presence counts, not its answer: with "a" protected, "a/b/c" is skipped if "a" is
    // open, and also if it is closed, since hiding "a" covers it.
    for (const auto& [depth, dir] : by_depth) {
        bool governed = false;
        for (EntryId up = table.entry(dir).parent; up != ROOT_ENTRY && up != NO_ENTRY;
             up = table.entry(up).parent) {
            if (protected_open.contains(up)) {
                governed = true;
                break;
            }
        }
        if (governed) continue;
        const auto decision =
            visibility.decide(table.relative_path(dir), tree.identity_of_dir(dir));
        // A folder that isn't protected after all is not recorded, so named folders beneath it
        // still get a decision of their own.
        if (!decision) continue;
        protected_open.emplace(dir, *decision);
        if (!*decision) hidden.push_back(dir);
    }
    return hidden;
}

}  // namespace

Answer run_query(const Tree& tree, const std::vector<std::string>& words, std::optional<Kind> kind,
                 const Visibility& visibility, std::size_t limit) {
    // Held to the end, as the ids, views and entry references used below rely on the tree staying
    // unchanged.
    std::shared_lock lock(tree.mutex);
    const NameTable& table = tree.table();
    Answer answer;
    const std::vector<EntryId> hidden =
        visibility.any_protected ? hidden_folders(tree, visibility) : std::vector<EntryId>{};
    answer.hidden_folders = hidden.size();
    MatchCounts counts;
    std::vector<Match> matches = table.match(words, kind, hidden, &counts);
    answer.indexed = counts.visible;
    answer.examined = counts.examined;
    // Taken before ranking, so it counts all the matches and not just the `limit` returned.
    answer.total = matches.size();
    const std::size_t shown = table.rank(matches, limit);
    answer.results.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) {
        const EntryId id = matches[i].id;
        const Entry& entry = table.entry(id);
        answer.results.push_back(Found{std::string(table.name(id)), table.relative_path(id),
                                       entry.kind, entry.size, entry.mtime_ns});
    }
    return answer;
}

}  // namespace tarvelin::search
