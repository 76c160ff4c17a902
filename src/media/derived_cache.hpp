#pragma once

// The cache directory: data derived from media files (thumbnails, probe results, keyframe
// indexes), named by a hash of the file's identity and the variant, never by its path. Writes
// are atomic (a temporary file renamed into place); the total size is bounded, the entries used
// least recently going first. The directory may be deleted at any time.
//
// Every call touches the disk: run it on the blocking-work pool.

#include "common/unique_fd.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelin::media {

// What tells one version of a file from another: a changed or replaced file has a new identity.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;

    static FileIdentity of(const struct stat& status);
    // 32 hexadecimal digits (SHA-256 of the four numbers, shortened); also a fine ETag.
    std::string hash() const;
};

class DerivedCache {
  public:
    DerivedCache(std::filesystem::path directory, std::uint64_t max_bytes);

    // The stored bytes, or none. A hit counts as a use for eviction.
    std::optional<std::string> get(const FileIdentity& file, std::string_view variant);
    // The entry opened for reading, when opening it needs no disk (its path is in the kernel's
    // lookup cache) and its use needs no note (it was noted within the hour; a hit that must
    // renew it goes by get()). For the event loop.
    struct OpenedEntry {
        UniqueFd fd;
        std::uint64_t size = 0;
    };
    std::optional<OpenedEntry> open_if_cached(const FileIdentity& file,
                                              std::string_view variant) const;
    // Stores the bytes (replacing what was there), then evicts past the bound. Failures to
    // store are logged and otherwise ignored: the cache is an optimisation.
    void put(const FileIdentity& file, std::string_view variant, std::string_view bytes);

    const std::filesystem::path& directory() const { return directory_; }

  private:
    std::filesystem::path entry_path(const FileIdentity& file, std::string_view variant) const;
    void evict();

    std::filesystem::path directory_;
    std::uint64_t max_bytes_;
    std::mutex mutex_;
    std::optional<std::uint64_t> total_;  // bytes stored, learnt by one scan
};

}  // namespace tarvelin::media
