#include "http/page_cache.hpp"

#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tarvelin::http {
namespace {

// cachestat(2), Linux 6.5 and later; the C library doesn't wrap it yet. The number is the same
// on every architecture.
constexpr long SYS_CACHESTAT = 451;

struct CachestatRange {
    std::uint64_t offset;
    std::uint64_t length;
};

struct Cachestat {
    std::uint64_t cached;
    std::uint64_t dirty;
    std::uint64_t writeback;
    std::uint64_t evicted;
    std::uint64_t recently_evicted;
};

std::atomic<bool> cachestat_missing{false};

// A one-byte read that refuses to wait for the disk, at the range's first and last byte: it
// fails for a page that isn't there or whose read hasn't finished. On its own (kernels
// without cachestat) it stands for the whole range: read-ahead fills whole windows, so the
// bytes between are nearly always there too.
bool ends_are_cached(int fd, off_t offset, std::uint64_t length) {
    char byte;
    for (off_t at : {offset, offset + static_cast<off_t>(length) - 1}) {
        iovec vector{&byte, 1};
        ssize_t n;
        do {
            n = ::preadv2(fd, &vector, 1, at, RWF_NOWAIT);
        } while (n < 0 && errno == EINTR);
        if (n != 1) return false;
    }
    return true;
}

}  // namespace

bool range_is_cached(int fd, off_t offset, std::uint64_t length) {
    if (length == 0) return true;
    if (!cachestat_missing.load(std::memory_order_relaxed)) {
        CachestatRange range{static_cast<std::uint64_t>(offset), length};
        Cachestat status{};
        if (::syscall(SYS_CACHESTAT, fd, &range, &status, 0) == 0) {
            const long page = ::sysconf(_SC_PAGESIZE);
            const auto page_size = static_cast<std::uint64_t>(page > 0 ? page : 4096);
            const std::uint64_t first = static_cast<std::uint64_t>(offset) / page_size;
            const std::uint64_t last =
                (static_cast<std::uint64_t>(offset) + length - 1) / page_size;
            // A page is in the cache from the moment its read is started, so a read-ahead
            // still in flight counts as cached: the ends' probe asks whether their bytes
            // can be had now. Read-ahead completes front to back, so the last page is the
            // one to ask.
            return status.cached >= last - first + 1 && ends_are_cached(fd, offset, length);
        }
        if (errno != ENOSYS && errno != EPERM) return false;  // EPERM: a seccomp filter
        cachestat_missing.store(true, std::memory_order_relaxed);
    }
    return ends_are_cached(fd, offset, length);
}

}  // namespace tarvelin::http
