#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvelin::uploads {

// The piece size of the copy: at most this much of an upload is in memory at a time.
inline constexpr std::size_t COPY_PIECE = 1024 * 1024;

// The n-th candidate name for an upload: the name itself for n == 0, otherwise
// "{stem}_{n}{ext}" with the extension lower-cased ("Clip.MP4", 2 -> "Clip_2.mp4").
std::string numbered_name(std::string_view name, unsigned n);

// Where an upload ended up, and what its bytes look like on disk.
struct StoredUpload {
    std::string name;           // the name it was stored under in the target directory
    std::uint64_t written = 0;  // bytes copied, or the spool's size when it was linked
    std::uint64_t size_on_disk = 0;
    bool linked = false;  // true when the spool itself became the file (no copy)
};

// A failure to store an upload. what() is the cause as told to the client. When a file had
// already been created under its final name, it has been removed again, and `removed` names it.
class StoreError : public std::runtime_error {
  public:
    struct Removed {
        std::string name;
        bool was_empty = false;
    };

    StoreError(std::string cause, std::optional<Removed> removed)
        : std::runtime_error(std::move(cause)), removed_(std::move(removed)) {}

    const std::optional<Removed>& removed() const { return removed_; }

  private:
    std::optional<Removed> removed_;
};

// Logs the removal a StoreError reports, if any ("清理空文件" or "清理未写完的文件" with the path
// under `target`).
void log_removed(const StoreError& error, const std::filesystem::path& target);

// How the spool can be turned into the stored file.
struct Spool {
    int fd = -1;             // open for reading; read from offset 0 whatever its position
    bool unnamed = false;    // an O_TMPFILE: it can be linked into place without a copy
    std::uint64_t size = 0;  // bytes received, the count when it is linked
};

// Stores the spool in the directory `target_dirfd` under `name` or, when an entry of that name
// exists (of any kind, a dangling symbolic link included), under the first free numbered name.
// The final name is created atomically and never replaces or writes through an existing entry:
// an unnamed spool is linked in (linkat fails on an existing name), otherwise a new file is
// created with O_EXCL|O_NOFOLLOW and the spool is copied into it piece by piece and synced.
// When linking isn't possible (another file system, no /proc) the copy is used instead.
// Blocking; run it off the event loop. Throws StoreError; no empty or partly written file is
// left under the final name.
// `shown_dir` names the directory in messages (they go to the client): its path relative to the
// media root ("" or "." for the root itself), never its place on the server.
StoredUpload store_upload(std::string_view shown_dir, int target_dirfd, std::string_view name,
                          const Spool& spool);

}  // namespace tarvelin::uploads
