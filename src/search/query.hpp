#pragma once

#include "common/dir_identity.hpp"
#include "search/name_table.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvelin::search {

class Tree;

// Which protected folders one request may not open, asked before anything is matched. The
// query finds the folders the protected keys name (by identity, whatever the key's spelling, and
// by the key's text) and asks `decide` about each, shallowest first; a folder it closes is
// passed over whole, with everything beneath it.
struct Visibility {
    // When false, nothing is protected and nothing else is asked.
    bool any_protected = false;
    // The identities of the existing directories that protected keys name.
    std::vector<DirIdentity> protected_folders;
    // Every protected key's text, for folders the index holds under exactly that path.
    std::vector<std::string> protected_paths;
    // On a disk that ignores letter case but gives each spelling its own inode, the index may hold
    // a locked folder under every spelling a client used: a folder whose name `may_be_named`
    // (cheap, by its name alone) is picked out too when its path is `named_by_key`.
    std::function<bool(std::string_view name)> may_be_named;
    std::function<bool(const std::string& relative_path)> named_by_key;
    // For a folder the keys above pick out and no folder above it governs: none when it isn't
    // protected after all, otherwise whether this request may enter it.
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
    std::vector<Found> results;      // best first
    std::size_t total = 0;           // all visible matches, of which `results` are the first
    bool ready = false;              // false while the first walk is still going
    std::size_t indexed = 0;         // entries in the index now that this request may see
    std::size_t hidden_folders = 0;  // folders closed to this request (their contents unseen)
    std::size_t examined = 0;        // entries the match looked at, for tests and benchmarks
};

// Answers `words` (folded, see query_words) of `kind` from the tree as `visibility` lets this
// request see it: at most `limit` results. Takes the tree's lock shared.
Answer run_query(const Tree& tree, const std::vector<std::string>& words, std::optional<Kind> kind,
                 const Visibility& visibility, std::size_t limit);

}  // namespace tarvelin::search
