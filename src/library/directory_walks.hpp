#pragma once

#include "common/dir_identity.hpp"
#include "http/reply.hpp"
#include "library/media_root.hpp"
#include "protection/password_store.hpp"
#include "protection/rules.hpp"

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::library {

// GET /api/directories: the nested tree.
// GET /api/all-directories: the flat list, root first.
// Both are written as they are walked, so a tree of any size costs a bounded amount of memory
// (a large reply is sent from a temporary file). Blocking: run them on the worker pool.
http::Reply get_directories(const MediaRoot& root, const protection::PasswordStore& store);
http::Reply get_all_directories(const MediaRoot& root, const protection::PasswordStore& store);

// The walks' "protected" marks, by the one protection rule (protection::KeyPlaces): a walked
// directory is marked when a key names it or one of its ancestors; a key whose directory doesn't
// exist keeps its text rule. Made once per walk from one read of the password file's keys.
class WalkMarks {
  public:
    WalkMarks(const MediaRoot& root, const std::vector<std::string>& keys);

    // The identity part of a walked directory's mark. `directory` is open on it; `parent` is
    // the identity of the directory the walk found it in, `parent_protected` that one's mark by
    // identity (false for the root). A directory whose ".." is that parent shares its
    // ancestors; one reached otherwise (through a link) climbs its own.
    bool by_identity(int directory, const DirIdentity& identity, const DirIdentity& parent,
                     bool parent_protected) const;
    // The text part: a key whose directory doesn't exist covers `relative` by the text rule; a
    // key decided by name (a file system that folds case with an inode per spelling) covers it
    // compared case-blind.
    bool by_text(std::string_view relative) const;

  private:
    std::shared_ptr<const HeldRoot> held_;
    protection::KeyPlaces keys_;
    std::string root_path_;
};

}  // namespace tarvelin::library
