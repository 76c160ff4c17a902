#pragma once

#include <filesystem>

namespace tarvelin::search {

class Index;

// Tells the search index of the media root `video_root` (if one runs) that `path`, a file or
// directory at or under that root, was just made by us, so that a search finds it at once.
// Blocking (a few file-status calls; a whole read of a new folder): call it where file work
// is done, off the event loop. Never throws.
void note_added(const std::filesystem::path& video_root, const std::filesystem::path& path);
// The same for something we removed.
void note_removed(const std::filesystem::path& video_root, const std::filesystem::path& path);

// An index announces itself for its root while it runs.
void register_index(const std::filesystem::path& video_root, Index* index);
void unregister_index(Index* index);

}  // namespace tarvelin::search
