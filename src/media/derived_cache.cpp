/*
 * Keeps data derived from a file on disk, named by a hash of the source's identity plus a variant,
 * so a source with a new size or modification time gets a new name and its old entries age out.
 * put writes a temporary file and renames it into place, so a reader doesn't meet an entry still
 * being written. get refreshes an entry's modification time, by which evict picks the least
 * recently used. open_if_cached is the quick road, which gives up where get would go on. An empty
 * directory turns all three off.
 */
#include "media/derived_cache.hpp"

#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/openat2.hpp"
#include "common/time_ns.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

namespace tarvelin::media {

namespace fs = std::filesystem;

FileIdentity FileIdentity::of(const struct stat& status) {
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino),
                        static_cast<std::uint64_t>(status.st_size), nanoseconds_of(status.st_mtim)};
}

std::string FileIdentity::hash() const {
    // The ":" keeps neighbouring numbers apart: without it device 1, inode 23 and device 12, inode
    // 3 would give the same text.
    const std::string text = std::to_string(device) + ':' + std::to_string(inode) + ':' +
                             std::to_string(size) + ':' + std::to_string(mtime_ns);
    // 128 bits name an entry well enough; the rest of the digest only lengthens the name.
    return sha256_hex(text).substr(0, 32);
}

DerivedCache::DerivedCache(fs::path directory, std::uint64_t max_bytes)
    : directory_(std::move(directory)), max_bytes_(max_bytes) {}

fs::path DerivedCache::entry_path(const FileIdentity& file, std::string_view variant) const {
    // The first two digits of the hash name the folder, which spreads the entries out. evict
    // recognises its folders by this shape, so the two must change together.
    const std::string hash = file.hash();
    return directory_ / hash.substr(0, 2) / (hash + '-' + std::string(variant));
}

namespace {

// The modification time records the last use: eviction goes by it. An hour's precision is
// plenty for that, and sparing the inode a write on every hit keeps a grid of thumbnails,
// asked for by many clients at once, from queuing on the entry's metadata.
bool use_is_noted(const struct stat& status) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A use 59 minutes ago counts as noted, one 61 minutes ago doesn't. A time in the future gives
    // a negative age and counts as noted too.
    return now - std::chrono::seconds(status.st_mtim.tv_sec) <= std::chrono::hours(1);
}

}  // namespace

std::optional<DerivedCache::OpenedEntry> DerivedCache::open_if_cached(
    const FileIdentity& file, std::string_view variant) const {
    if (directory_.empty()) return std::nullopt;
    const fs::path path = entry_path(file, variant);
    OpenedEntry entry;
    // RESOLVE_CACHED makes the kernel fail the open when the path can't be looked up from its
    // caches alone. None therefore doesn't mean that the entry is missing: get may still find it.
    entry.fd = UniqueFd(
        openat2_fd(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, RESOLVE_CACHED));
    struct stat status {};
    // An entry whose use is due to be noted is turned away as well, since nothing is written here;
    // once get has refreshed its time, this road can serve it again.
    if (!entry.fd || ::fstat(entry.fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        !use_is_noted(status)) {
        return std::nullopt;
    }
    entry.size = static_cast<std::uint64_t>(status.st_size);
    return entry;
}

std::optional<std::string> DerivedCache::get(const FileIdentity& file, std::string_view variant) {
    if (directory_.empty()) return std::nullopt;
    const fs::path path = entry_path(file, variant);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd.get(), bytes.data() + done, bytes.size() - done, done);
        if (n < 0 && errno == EINTR) continue;
        // The read failed or the file ended before the size fstat gave: that counts as a miss, as
        // the rest of `bytes` would still be zeros.
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    // A null argument sets both times to now, which moves the entry to the end of evict's order.
    if (!use_is_noted(status)) ::futimens(fd.get(), nullptr);
    return bytes;
}

void DerivedCache::put(const FileIdentity& file, std::string_view variant, std::string_view bytes) {
    if (directory_.empty()) return;
    const fs::path path = entry_path(file, variant);
    try {
        fs::create_directories(path.parent_path());
        static thread_local std::mt19937_64 random{std::random_device{}()};
        // Made in the entry's own folder so that the rename stays within one file system, where it
        // replaces an older entry in one step.
        const fs::path temporary = path.parent_path() / (".tmp-" + std::to_string(random()) + "-" +
                                                         path.filename().string());
        {
            // O_EXCL refuses a name that already exists, so two writers can't share a temporary
            // file.
            UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (!fd) throw std::system_error(errno, std::generic_category(), "create");
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    // unlink may change errno, so the cause is saved first.
                    const int error = errno;
                    ::unlink(temporary.c_str());
                    throw std::system_error(error, std::generic_category(), "write");
                }
                done += static_cast<std::size_t>(n);
            }
        }
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            throw std::system_error(error, std::generic_category(), "rename");
        }
    } catch (const std::exception& error) {
        // A failed write costs only the cached copy: the caller isn't told, and total_ stays as it
        // was.
        logger().warn("Cache write failed: {}", error.what());
        return;
    }
    // The file work above runs without the lock. evict needs it held, because it sets total_.
    std::lock_guard lock(mutex_);
    if (total_) *total_ += bytes.size();
    // While total_ is empty, a put has evict count what is already on disk. Rewriting an entry
    // adds its size again, so the sum can run high until the next scan corrects it.
    if (!total_ || *total_ > max_bytes_) evict();
}

// Scans the directory, learns the total, and removes the least recently used entries until
// the total is below nine tenths of the bound (so that one more write doesn't scan again).
void DerivedCache::evict() {
    struct Entry {
        fs::path path;
        std::uint64_t size;
        fs::file_time_type used;
    };
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    std::error_code error;
    // Only the entries' own folders (two hexadecimal digits): other parts keep their files in
    // the same directory.
    for (auto folder = fs::directory_iterator(directory_, error);
         !error && folder != fs::directory_iterator(); folder.increment(error)) {
        const std::string name = folder->path().filename().string();
        if (name.size() != 2 || !std::isxdigit(static_cast<unsigned char>(name[0])) ||
            !std::isxdigit(static_cast<unsigned char>(name[1]))) {
            continue;
        }
        // A separate error code for each folder: one that can't be read is passed over without
        // ending the outer loop.
        std::error_code inner;
        for (auto it = fs::directory_iterator(folder->path(), inner);
             !inner && it != fs::directory_iterator(); it.increment(inner)) {
            std::error_code entry_error;
            if (!it->is_regular_file(entry_error)) continue;
            const auto size = it->file_size(entry_error);
            const auto used = it->last_write_time(entry_error);
            if (entry_error) continue;
            entries.push_back({it->path(), size, used});
            total += size;
        }
    }
    if (total > max_bytes_) {
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return a.used < b.used; });
        // Dividing first can't overflow but rounds down: a bound of 1005 gives 100 * 9 = 900.
        const std::uint64_t goal = max_bytes_ / 10 * 9;
        for (const auto& entry : entries) {
            if (total <= goal) break;
            // Only a file really removed lowers the total; for one already gone or impossible to
            // delete, the next oldest is tried.
            if (fs::remove(entry.path, error)) total -= entry.size;
        }
    }
    total_ = total;
}

}  // namespace tarvelin::media
