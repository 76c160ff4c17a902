#include "uploads/store_upload.hpp"

#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "library/formats.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

namespace tarvelin::uploads {
namespace {

namespace fs = std::filesystem;

// Gives up on finding a free name after this many attempts that found it taken (other uploads
// taking the same names at the same moment, a file system that answers "exists" for
// everything), so that a worker is never kept busy for long.
constexpr unsigned MAX_ATTEMPTS = 1'000;

// The names to try, in order: the name itself, then the numbered names whose number no entry of
// the directory holds, lowest first. The directory is read once, when the name itself is
// taken, instead of trying "_1", "_2", ... one by one: with thousands of numbered copies that
// would cost a system call each.
class Candidates {
  public:
    Candidates(int dirfd, std::string_view name) : dirfd_(dirfd), name_(name) {}

    std::optional<std::string> next() {
        if (attempts_++ >= MAX_ATTEMPTS) return std::nullopt;
        if (attempts_ == 1) return name_;
        if (!scanned_) scan();
        while (taken_index_ < taken_.size() && taken_[taken_index_] <= number_) {
            if (taken_[taken_index_] == number_) ++number_;
            ++taken_index_;
        }
        if (number_ == 0) return std::nullopt;  // wrapped around: every number is taken
        return numbered_name(name_, number_++);
    }

  private:
    void scan() {
        scanned_ = true;
        const std::string prefix = library::stem_of(name_) + "_";
        const std::string suffix = library::extension_of(name_);
        UniqueFd dir(::openat(dirfd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return;  // trying the names one by one still finds a free one
        alignas(dirent64) char buffer[32 * 1024];
        for (;;) {
            const ssize_t filled = ::getdents64(dir.get(), buffer, sizeof buffer);
            if (filled < 0 && errno == EINTR) continue;
            if (filled <= 0) break;
            for (ssize_t offset = 0; offset < filled;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
                offset += entry->d_reclen;
                if (auto n = number_in(entry->d_name, prefix, suffix)) taken_.push_back(*n);
            }
        }
        std::sort(taken_.begin(), taken_.end());
    }

    // n when `entry` is "{prefix}{n}{suffix}" as numbered_name writes it, n >= 1.
    static std::optional<unsigned> number_in(std::string_view entry, std::string_view prefix,
                                             std::string_view suffix) {
        if (entry.size() <= prefix.size() + suffix.size() || !entry.starts_with(prefix) ||
            !entry.ends_with(suffix)) {
            return std::nullopt;
        }
        const std::string_view digits =
            entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
        if (digits.front() == '0') return std::nullopt;
        unsigned n = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return n;
    }

    int dirfd_;
    std::string name_;
    unsigned attempts_ = 0;
    bool scanned_ = false;
    std::vector<unsigned> taken_;
    std::size_t taken_index_ = 0;
    unsigned number_ = 1;
};

// Which inode we created, so that cleaning up never removes an entry someone else put there.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
};

std::string shown(std::string_view dir, const std::string& name) {
    if (dir.empty() || dir == ".") return name;
    return std::string(dir) + "/" + name;
}

std::optional<StoreError::Removed> remove_if_ours(int dirfd, const std::string& name,
                                                  const Identity& ours) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (st.st_dev != ours.dev || st.st_ino != ours.ino) return std::nullopt;
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) return std::nullopt;
    return StoreError::Removed{name, st.st_size == 0};
}

std::optional<Identity> identity_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

// Copies the whole spool (from offset 0) to the end of `out` in pieces of COPY_PIECE bytes.
// Returns 0 or the errno of the failure; `written` counts the bytes that reached `out`.
int copy_spool(int in, int out, std::uint64_t& written) {
    off_t in_offset = 0;
    bool in_kernel = true;  // copy_file_range first: no bytes pass through user space
    std::unique_ptr<char[]> buffer;
    for (;;) {
        if (in_kernel) {
            const ssize_t n = ::copy_file_range(in, &in_offset, out, nullptr, COPY_PIECE, 0);
            if (n > 0) {
                written += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            // Not offered for this pair of files (older kernels across file systems, file
            // systems without support): fall back to reading and writing.
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
                in_kernel = false;
                continue;
            }
            return errno;
        }
        if (!buffer) buffer = std::make_unique<char[]>(COPY_PIECE);
        const ssize_t got = ::pread(in, buffer.get(), COPY_PIECE, in_offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return 0;
        in_offset += got;
        for (ssize_t done = 0; done < got;) {
            const ssize_t n = ::write(out, buffer.get() + done, static_cast<size_t>(got - done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += n;
            written += static_cast<std::uint64_t>(n);
        }
    }
}

// Steps that follow the file's creation: it must be there, and its size is what the caller
// compares with the count.
StoredUpload finish(std::string_view target, int dirfd, const std::string& name,
                    const Identity& ours, std::uint64_t written, bool linked) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (error == ENOENT) throw StoreError("文件保存失败：文件不存在", std::nullopt);
        throw StoreError(os_error_text(error, shown(target, name)),
                         remove_if_ours(dirfd, name, ours));
    }
    return StoredUpload{name, written, static_cast<std::uint64_t>(st.st_size), linked};
}

// Links an unnamed spool in under the first free name. None when linking isn't possible here;
// the caller then copies.
std::optional<StoredUpload> link_spool(std::string_view target, int dirfd, std::string_view name,
                                       const Spool& spool) {
    const auto ours = identity_of(spool.fd);
    if (!ours) return std::nullopt;
    // The spool is private to the service; a stored file gets the mode a newly created one has.
    ::fchmod(spool.fd, 0644);
    // Sync before the name appears, so that a crash never leaves a named file without its data,
    // and so that a late write error (a full disk under delayed allocation) is ours to report.
    if (::fsync(spool.fd) != 0) {
        throw StoreError(os_error_text(errno, shown(target, std::string(name))), std::nullopt);
    }
    const std::string source = "/proc/self/fd/" + std::to_string(spool.fd);
    Candidates candidates(dirfd, name);
    while (const auto next = candidates.next()) {
        const std::string& candidate = *next;
        if (::linkat(AT_FDCWD, source.c_str(), dirfd, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return finish(target, dirfd, candidate, *ours, spool.size, true);
        }
        // EXDEV (the target is on another file system), no /proc, a spool that may not be
        // linked: copying still works, and reports its own errors.
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

StoredUpload copy_spool_into_new_file(std::string_view target, int dirfd, std::string_view name,
                                      const Spool& spool) {
    Candidates candidates(dirfd, name);
    while (const auto next = candidates.next()) {
        const std::string& candidate = *next;
        UniqueFd out(::openat(dirfd, candidate.c_str(),
                              O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0644));
        if (!out) {
            if (errno == EEXIST) continue;
            throw StoreError(os_error_text(errno, shown(target, candidate)), std::nullopt);
        }
        const auto ours = identity_of(out.get());
        const auto fail = [&](int error) {
            return StoreError(os_error_text(error, shown(target, candidate)),
                              ours ? remove_if_ours(dirfd, candidate, *ours) : std::nullopt);
        };
        if (!ours) throw fail(errno);
        std::uint64_t written = 0;
        if (const int error = copy_spool(spool.fd, out.get(), written); error != 0) {
            throw fail(error);
        }
        if (::fsync(out.get()) != 0) throw fail(errno);
        if (::close(out.release()) != 0) throw fail(errno);
        return finish(target, dirfd, candidate, *ours, written, false);
    }
    throw StoreError("没有可用的文件名: " + shown(target, std::string(name)), std::nullopt);
}

}  // namespace

std::string numbered_name(std::string_view name, unsigned n) {
    if (n == 0) return std::string(name);
    return library::stem_of(name) + "_" + std::to_string(n) + library::extension_of(name);
}

StoredUpload store_upload(std::string_view target, int target_dirfd, std::string_view name,
                          const Spool& spool) {
    if (spool.unnamed) {
        if (auto stored = link_spool(target, target_dirfd, name, spool)) return *stored;
    }
    return copy_spool_into_new_file(target, target_dirfd, name, spool);
}

void log_removed(const StoreError& error, const std::filesystem::path& target) {
    if (const auto& removed = error.removed()) {
        const std::string path = (target / removed->name).string();
        if (removed->was_empty) {
            logger().warn("清理空文件: {}", log_cut(path));
        } else {
            logger().warn("清理未写完的文件: {}", log_cut(path));
        }
    }
}

}  // namespace tarvelin::uploads
