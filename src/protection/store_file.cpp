/*
 * Reads and replaces the password file under a lock, and keeps copies of damaged content. A caller
 * takes a StoreLock first and holds it across the whole read and replace, since the functions here
 * don't lock for themselves. Writes are synced in two steps, the file and then its directory.
 * Apart from a missing file in read_file_bytes, failed reads and writes end in fail(), which
 * throws with the path and the system's reason.
 */
#include "protection/store_file.hpp"

#include "common/write_all.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace tarvelin::protection {
namespace fs = std::filesystem;
namespace {

// One mutex serves every password file in the process. It isn't recursive, so a thread that holds
// a StoreLock must not construct a second one.
std::mutex& process_mutex() {
    static std::mutex instance;
    return instance;
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw std::runtime_error(what + " " + path.native() + ": " + std::strerror(error));
}

// A bare file name has an empty parent path, which open() would reject; "." names the same
// directory.
fs::path directory_of(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

void write_whole(int fd, std::string_view content, const fs::path& path) {
    try {
        write_all(fd, content);
    } catch (const std::system_error& error) {
        fail("无法写入", path, error.code().value());
    }
}

// Syncing a file doesn't make its name durable: a rename or a new entry survives a crash only once
// the directory is synced too.
void sync_directory(const fs::path& directory) {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) fail("无法同步目录", directory, errno);
}

}  // namespace

StoreLock::StoreLock(const fs::path& password_file) : thread_lock_(process_mutex()) {
    fs::path lock_path = password_file.native() + ".lock";
    lock_fd_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!lock_fd_) {
        // A read-only application directory still serves reads: lock the password file itself.
        // Without that file either, nothing can be read, and the read reports why.
        lock_path = password_file;
        lock_fd_.reset(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!lock_fd_) return;
    }
    // A signal can interrupt the wait for another process, so EINTR means try again, not failure.
    while (::flock(lock_fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) fail("无法锁定", lock_path, errno);
    }
}

std::optional<std::string> read_file_bytes(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // Only a missing file counts as none; an empty file gives an empty string, and a
        // permission error throws.
        if (errno == ENOENT) return std::nullopt;
        fail("无法读取密码文件", path, errno);
    }
    return read_descriptor_bytes(fd.get(), path);
}

std::string read_descriptor_bytes(int fd, const fs::path& path) {
    std::string bytes;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("无法读取密码文件", path, errno);
        }
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

void replace_file_atomically(const fs::path& path, std::string_view content) {
    fs::path temporary = path.native() + ".tmp";
    // Keep the mode of the file being replaced (an admin may have narrowed it).
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) fail("无法写入", temporary, errno);
    try {
        // The mode given to open() is cut by the umask and ignored when a leftover temporary
        // exists, so it is set again here.
        if (::fchmod(fd.get(), mode) != 0) fail("无法设置权限", temporary, errno);
        write_whole(fd.get(), content, temporary);
        // The content must be on disk before the rename, or a crash could leave the file's name on
        // incomplete data.
        if (::fsync(fd.get()) != 0) fail("无法同步", temporary, errno);
        fd.reset();
        if (::rename(temporary.c_str(), path.c_str()) != 0) fail("无法替换密码文件", path, errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // Runs after the rename, so if this throws, the new content is already in place.
    sync_directory(directory_of(path));
}

fs::path keep_damaged_copy(const fs::path& path, std::string_view content) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string stem = path.native() + ".damaged-" + stamp;
    for (int attempt = 0;; ++attempt) {
        fs::path copy = attempt == 0 ? stem : stem + "-" + std::to_string(attempt);
        // O_EXCL keeps an earlier copy from being overwritten: a third copy within the same second
        // tries the plain name and "-1", then gets "-2". Mode 0600 leaves the copy readable by its
        // owner only.
        UniqueFd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            fail("无法保存损坏的密码文件副本", copy, errno);
        }
        write_whole(fd.get(), content, copy);
        if (::fsync(fd.get()) != 0) fail("无法同步", copy, errno);
        sync_directory(directory_of(path));
        return copy;
    }
}

}  // namespace tarvelin::protection
