#pragma once

#include "common/unique_fd.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelin::protection {

// Exclusive use of one password file for the length of one operation: a mutex for the threads
// of this process and an flock on "<file>.lock" for other processes (another server started on
// the same application directory, or an admin tool). The lock file is never removed: removing it
// would let two processes lock two different files. Where the lock file can't be created (a
// read-only application directory) the password file itself is locked.
class StoreLock {
  public:
    explicit StoreLock(const std::filesystem::path& password_file);

  private:
    std::unique_lock<std::mutex> thread_lock_;
    UniqueFd lock_fd_;
};

// The file's bytes, or none when it doesn't exist. Throws std::runtime_error otherwise.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);
// Everything left to read from an open file (`path` names it in errors).
std::string read_descriptor_bytes(int fd, const std::filesystem::path& path);

// Replaces the file's content so that a reader sees the old bytes or the new, never a mix:
// writes "<file>.tmp", syncs it, renames it over the file and syncs the directory. The caller
// holds the StoreLock, so one fixed temporary name is enough (and a temporary left by a killed
// process is simply overwritten next time).
void replace_file_atomically(const std::filesystem::path& path, std::string_view content);

// Copies `content` to "<file>.damaged-YYYYmmdd-HHMMSS" (with "-N" added when that name is
// taken) beside the file, synced to disk. Returns the copy's path.
std::filesystem::path keep_damaged_copy(const std::filesystem::path& path,
                                        std::string_view content);

}  // namespace tarvelin::protection
