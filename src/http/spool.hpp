#pragma once

#include "common/write_all.hpp"
#include "http/request.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace tarvelin::http {

// Opens the file an upload's file part is written into while it arrives. Preferably an unnamed
// O_TMPFILE in `preferred_dir` (the media root), so that the data lands on the file system it
// is stored on and can be linked into place; when that directory is missing or refuses
// (O_TMPFILE unsupported there, no permission, ...) a named temporary file in TMPDIR (or /tmp),
// whose name is in `spool_path`. Throws std::system_error when neither can be created.
UploadedFile open_spool(const std::filesystem::path& preferred_dir);

// Releases an upload's spool: closes the descriptor and removes a named spool file. Both steps
// are always attempted; a failure of either is then thrown as std::system_error.
void discard_spool(UploadedFile& file);

}  // namespace tarvelin::http
