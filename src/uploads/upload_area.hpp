#pragma once

#include "common/unique_fd.hpp"
#include "uploads/upload_record.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarvelin::uploads {

// The hidden folder on the media tree's file system where resumable uploads wait, so that a
// finished one is linked into place rather than copied. For each upload it holds "<id>.json",
// the record (written whole to a temporary name and renamed), and "<id>.part", the bytes
// received so far; the size of the part is the upload's offset. Listings and walks skip it
// (its name starts with a dot) and no media route serves from it.
// Every member blocks on the disk: call them off the event loop. Errors name the files relative
// to the media root (".tarvelin-uploads/<id>.part"): their texts may reach a client.
class UploadArea {
  public:
    static constexpr const char* FOLDER = ".tarvelin-uploads";

    explicit UploadArea(std::filesystem::path video_root);
    const std::filesystem::path& video_root() const { return video_root_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Creates the folder if needed, then the record and an empty part (the record first, so a
    // part never exists without one). Throws std::system_error.
    void create(const std::string& id, const UploadRecord& record) const;
    // Replaces the record atomically (temporary file, fsync, rename, fsync of the folder).
    void save(const std::string& id, const UploadRecord& record) const;
    std::optional<UploadRecord> load(const std::string& id) const;

    std::filesystem::path part_path(const std::string& id) const;
    // The part's size: the bytes received. None when the part is gone.
    std::optional<std::uint64_t> part_size(const std::string& id) const;
    UniqueFd open_part(const std::string& id, int flags) const;
    void remove_part(const std::string& id) const;
    // Removes the record and the part, whichever exist.
    void remove(const std::string& id) const;
    // Seconds since the epoch of the upload's last change (its part's, or its record's once
    // the part is gone); none when neither exists.
    std::optional<std::int64_t> last_activity(const std::string& id) const;

    // The uploads the folder holds something of (a record or a part).
    std::vector<std::string> ids() const;

    // Free space of the file system the parts are written to.
    std::uint64_t free_bytes() const;

    // Removes uploads whose last activity is older than `expiry`, except those in `busy`.
    // At start-up (`at_start`) also what a crash can leave: temporary records, parts without a
    // record, records of unfinished uploads without a part. Returns the ids of those that went.
    std::vector<std::string> sweep(std::chrono::seconds expiry, std::int64_t now, bool at_start,
                                   const std::set<std::string>& busy) const;

  private:
    std::filesystem::path record_path(const std::string& id) const;

    std::filesystem::path video_root_;
    std::filesystem::path dir_;
};

}  // namespace tarvelin::uploads
