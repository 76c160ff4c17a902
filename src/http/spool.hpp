#pragma once

#include "common/write_all.hpp"
#include "http/request.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace tarvelin::http {

// The hidden folder of the media file system that holds named spool files.
inline constexpr const char* SPOOL_FOLDER = ".tarvelin-spool";

// Opens the file an upload's file part is written into while it arrives. Preferably an unnamed
// O_TMPFILE in `preferred_dir` (the media root), so that the data lands on the file system it
// is stored on and can be linked into place and nothing is left behind by a crash. Where that
// file system has no unnamed files, a named "upload-XXXXXX" in its hidden SPOOL_FOLDER (made
// when missing), swept at the next start; where even that is refused (a missing directory, no
// permission), a named file in TMPDIR (or /tmp). A named file's path is in `spool_path`.
// Throws std::system_error when no file can be created.
UploadedFile open_spool(const std::filesystem::path& preferred_dir);

// Releases an upload's spool: closes the descriptor and removes a named spool file. Both steps
// are always attempted; a failure of either is then thrown as std::system_error.
void discard_spool(UploadedFile& file);

// Removes the spool files a crash left in `preferred_dir`'s SPOOL_FOLDER; returns how many.
// Call it at start-up, before any upload is received.
std::size_t sweep_spool(const std::filesystem::path& preferred_dir);

}  // namespace tarvelin::http
