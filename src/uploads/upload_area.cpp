/*
 * Keeps a resumable upload as two files, a JSON record and the bytes received, and reads its state
 * back from the disk on each call, since the object itself holds only two paths. create runs save
 * and then makes the part; later calls find both files again by id. Failed writes and opens throw
 * with the cause in errno, while look-ups such as load and part_size return none. Nothing here
 * takes a lock: sweep spares an upload in use only if its id is in the busy set.
 */
#include "uploads/upload_area.hpp"

#include "common/write_all.hpp"
#include "uploads/tus_headers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tarvelin::uploads {
namespace {

namespace fs = std::filesystem;

// Reads errno, so nothing that may overwrite it can run between the failed call and this one.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A file of the area as errors name it: below the media root, not the server's path.
std::string shown(const fs::path& path) {
    return std::string(UploadArea::FOLDER) + "/" + path.filename().string();
}

// Syncing a file doesn't make its directory entry durable; a new or renamed file can vanish in a
// crash until its folder is synced too.
void sync_directory(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) fail(UploadArea::FOLDER);
}

}  // namespace

UploadArea::UploadArea(fs::path video_root)
    : video_root_(std::move(video_root)), dir_(video_root_ / FOLDER) {}

// The id goes into the path as given. Only ids and sweep test it with is_upload_id, so other
// callers must pass a well-formed one.
fs::path UploadArea::record_path(const std::string& id) const {
    return dir_ / (id + ".json");
}

fs::path UploadArea::part_path(const std::string& id) const {
    return dir_ / (id + ".part");
}

void UploadArea::create(const std::string& id, const UploadRecord& record) const {
    // Private to the service: partial uploads are nobody's to read.
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) fail(FOLDER);
    save(id, record);
    const fs::path part = part_path(id);
    // O_EXCL makes a part that already exists an error, so old bytes are never taken for the start
    // of this upload.
    UniqueFd fd(::open(part.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) fail(shown(part));
    if (::fsync(fd.get()) != 0) fail(shown(part));
    // The sync inside save came before the part existed, so the part's own entry needs another.
    sync_directory(dir_);
}

void UploadArea::save(const std::string& id, const UploadRecord& record) const {
    const fs::path final_path = record_path(id);
    const fs::path temporary = dir_ / (id + ".json.tmp");
    const std::string text = record_to_json(record);
    {
        // O_TRUNC lets a temporary file left by an interrupted save be reused. The block closes
        // the descriptor before the rename.
        UniqueFd fd(
            ::open(temporary.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) fail(shown(temporary));
        try {
            write_all(fd.get(), text);
        } catch (...) {
            ::unlink(temporary.c_str());
            throw;
        }
        // Must come before the rename: otherwise a crash could leave the final name pointing at a
        // record whose bytes never reached the disk.
        if (::fsync(fd.get()) != 0) {
            // unlink may overwrite errno, so the cause is kept aside and put back for fail.
            const int error = errno;
            ::unlink(temporary.c_str());
            errno = error;
            fail(shown(temporary));
        }
    }
    if (::rename(temporary.c_str(), final_path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        fail(shown(final_path));
    }
    sync_directory(dir_);
}

// None covers both a record that can't be opened and one whose text record_from_json turns down.
std::optional<UploadRecord> UploadArea::load(const std::string& id) const {
    std::ifstream in(record_path(id), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return record_from_json(text.str());
}

std::optional<std::uint64_t> UploadArea::part_size(const std::string& id) const {
    struct stat st {};
    // lstat doesn't follow links, so a symbolic link in the part's place counts as no part.
    if (::lstat(part_path(id).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// The caller's flags choose the access. No mode is passed to open, so they must not include
// O_CREAT.
UniqueFd UploadArea::open_part(const std::string& id, int flags) const {
    const fs::path part = part_path(id);
    UniqueFd fd(::open(part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) fail(shown(part));
    return fd;
}

void UploadArea::remove_part(const std::string& id) const {
    ::unlink(part_path(id).c_str());
}

// The part goes first: a crash in between leaves a record without a part, never a part without a
// record. Files already missing are ignored.
void UploadArea::remove(const std::string& id) const {
    ::unlink(part_path(id).c_str());
    ::unlink(record_path(id).c_str());
}

std::optional<std::int64_t> UploadArea::last_activity(const std::string& id) const {
    struct stat st {};
    // The record is looked at only when the part can't be; while a part exists, its time alone
    // counts.
    if (::lstat(part_path(id).c_str(), &st) == 0 || ::lstat(record_path(id).c_str(), &st) == 0) {
        return static_cast<std::int64_t>(st.st_mtim.tv_sec);
    }
    return std::nullopt;
}

std::uint64_t UploadArea::free_bytes() const {
    struct statvfs st {};
    // Before the first upload the folder may not exist; its file system is the media root's.
    if (::statvfs(dir_.c_str(), &st) != 0 && ::statvfs(video_root_.c_str(), &st) != 0) {
        fail("media root");
    }
    // f_bavail counts blocks of f_frsize bytes, so 1000 blocks of 4096 give 4096000. The cast
    // makes the product 64 bits wide.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::vector<std::string> UploadArea::ids() const {
    // A set, because "<id>.json" and "<id>.part" give the same id twice. A folder that can't be
    // opened gives an empty list.
    std::set<std::string> ids;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir_, error)) {
        const std::string file = entry.path().filename().string();
        const std::string id = file.substr(0, file.find('.'));
        if (is_upload_id(id) && !file.ends_with(".tmp")) ids.insert(id);
    }
    return {ids.begin(), ids.end()};
}

std::vector<std::string> UploadArea::sweep(std::chrono::seconds expiry, std::int64_t now,
                                           bool at_start, const std::set<std::string>& busy) const {
    std::error_code error;
    std::set<std::string> ids;
    for (const auto& entry : fs::directory_iterator(dir_, error)) {
        const std::string file = entry.path().filename().string();
        const auto dot = file.find('.');
        const std::string id = file.substr(0, dot);
        // Only at start-up, since later a temporary file may belong to a save still running.
        if (at_start && file.ends_with(".tmp")) {
            ::unlink(entry.path().c_str());
            continue;
        }
        if (is_upload_id(id)) ids.insert(id);
    }
    std::vector<std::string> removed;
    for (const auto& id : ids) {
        if (busy.contains(id)) continue;
        const bool has_record = fs::exists(record_path(id), error);
        const bool has_part = part_size(id).has_value();
        bool gone = false;
        // These start-up cases ignore age. A record with a result survives without its part, so
        // the finished upload's reply stays available until it expires.
        if (at_start && !has_record) {
            gone = true;  // a creation cut short
        } else if (at_start && !has_part) {
            auto record = load(id);
            gone = !record || !record->result;  // unfinished, and its bytes are lost
        }
        if (!gone) {
            const auto activity = last_activity(id);
            // An age equal to the expiry still stays: with an expiry of 3600 and now at 10000,
            // activity at 6400 is kept and at 6399 removed.
            gone = !activity || now - *activity > expiry.count();
        }
        if (gone) {
            remove(id);
            removed.push_back(id);
        }
    }
    return removed;
}

}  // namespace tarvelin::uploads
