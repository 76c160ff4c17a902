#pragma once

#include "common/unique_fd.hpp"

#include <filesystem>

namespace tarvelin {

// TMPDIR, or /tmp.
std::filesystem::path system_temp_dir();

// An unnamed file for temporary data in `dir`, open for reading and writing: O_TMPFILE where
// the file system has it, else a named file removed at once. Throws std::system_error.
UniqueFd open_unnamed_temp_file(const std::filesystem::path& dir);

}  // namespace tarvelin
