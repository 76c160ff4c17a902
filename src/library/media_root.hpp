#pragma once

#include "common/dir_identity.hpp"
#include "common/unique_fd.hpp"
#include "library/paths.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::library {

// The media root held open. Every client path is resolved beneath this descriptor, never by
// its text from "/", so a link or a rename swapped in meanwhile can't lead a request out of it.
struct HeldRoot {
    UniqueFd fd;  // O_PATH | O_DIRECTORY
    DirIdentity identity;
};

class MediaRoot {
  public:
    explicit MediaRoot(std::filesystem::path path);

    // VIDEO_ROOT: the resolved path, for messages and replies.
    const std::filesystem::path& path() const { return path_; }

    // The held root. Opened on first use and opened again when the root's path has come to
    // name another directory (a disk mounted on it after start). Null while the root doesn't
    // exist or isn't a directory. Safe to call from any thread.
    std::shared_ptr<const HeldRoot> held() const;
    // The held root when one stat of the root's path shows it still leads there; null
    // otherwise (then held() answers). Never opens anything; the root's own inode is held in
    // memory by the held descriptor, so its media disk is not woken.
    std::shared_ptr<const HeldRoot> held_if_current() const;
    // held_if_current() with its stat taken at most every PATH_RECHECK: for the event loop,
    // where a disk mounted on the root may be noticed that much later.
    std::shared_ptr<const HeldRoot> held_if_checked_lately() const;
    static constexpr std::chrono::milliseconds PATH_RECHECK{100};

  private:
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const HeldRoot> held_;
    // held_if_checked_lately(): the root last found current by its path, and when.
    mutable std::shared_ptr<const HeldRoot> checked_;
    mutable std::chrono::steady_clock::time_point checked_at_;
};

// A client path resolved beneath the held root, by safe_join's rules.
struct ResolvedPath {
    // What safe_join returns for the same text: the place's path in the client's spelling of
    // each component, links replaced by their targets.
    std::filesystem::path resolved;
    // The root this was resolved beneath; null when the root doesn't exist (then `directory`
    // is closed and `rest` holds every component below the root).
    std::shared_ptr<const HeldRoot> root;
    // O_PATH descriptor of the deepest existing directory on the way: the place itself when it
    // is an existing directory, otherwise the directory that holds the first component of
    // `rest`.
    UniqueFd directory;
    // The components of `resolved` below `directory`: none of them was an existing directory
    // (the first may be an existing file; the others don't exist). Empty when `directory` is
    // the place itself.
    std::vector<std::string> rest;
    // When `rest` is one name of an existing entry that is neither a directory nor a link (a
    // file, most often): that entry as the walk found it, held by an O_PATH descriptor.
    struct Leaf {
        UniqueFd fd;
        struct stat status {};
    };
    std::optional<Leaf> leaf;

    // True when the place is an existing directory, held by `directory`.
    bool is_directory() const { return directory && rest.empty(); }
};

// safe_join, held: percent-decodes `part`, joins it onto the root and resolves it from the held
// root descriptor with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), or, where a link must
// be followed or ".." climbs, one component at a time with O_NOFOLLOW, expanding each link by
// hand. What it returns is what was opened: use the descriptors, not the text. The same
// refusals as safe_join (PathRefusal 403 "无效路径（越权访问）" / "Invalid path", with the same
// log lines for the caller to write). Logs nothing itself.
// Blocking; run it off the event loop. `quiet`: for a check made ahead of the handler, which
// won't write the refusal's line (a missing root is then refused too).
ResolvedPath resolve_beneath(const MediaRoot& root, std::string_view part, bool quiet = false);

// The identity of the directory a relative path names beneath the held root, resolved by the
// same rules without logging. None when it doesn't resolve to an existing directory below the
// root (missing, a file, outside the root, the root itself).
std::optional<DirIdentity> directory_identity_beneath(const HeldRoot& root,
                                                      const std::filesystem::path& base,
                                                      std::string_view relative);

// The same directory held: its O_PATH descriptor, identity, and its path below the root with
// links replaced by their targets (each component spelled as it was looked up).
struct DirectoryBeneath {
    UniqueFd fd;
    DirIdentity identity;
    std::string relative;
};
std::optional<DirectoryBeneath> directory_beneath(const HeldRoot& root,
                                                  const std::filesystem::path& base,
                                                  std::string_view relative);

// The identities of `directory` and each of its ancestors, up to the root but without it,
// found by climbing "..". Throws std::runtime_error when the climb reaches "/" without meeting
// the root (the directory was moved out of the library meanwhile).
std::vector<DirIdentity> ancestry_below_root(int directory, const HeldRoot& root);

}  // namespace tarvelin::library
