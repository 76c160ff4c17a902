#include "http/page_cache.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace tarvelin::http {
namespace {

std::uint64_t page_size() {
    static const std::uint64_t size = [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        return static_cast<std::uint64_t>(page > 0 ? page : 4096);
    }();
    return size;
}

}  // namespace

// mincore(2) on a mapping of the range: it reports a page of a file mapping as resident only
// when it is in the page cache and its read has finished (a page whose read-ahead is still in
// flight is already in the cache, so counting cached pages isn't enough). Nothing is touched
// or faulted in; the mapping only names the range.
bool range_is_cached(int fd, off_t offset, std::uint64_t length) {
    if (length == 0) return true;
    if (offset < 0) return false;
    const std::uint64_t page = page_size();
    const std::uint64_t start = static_cast<std::uint64_t>(offset) / page * page;
    const std::uint64_t span = static_cast<std::uint64_t>(offset) + length - start;
    void* mapping = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
    if (mapping == MAP_FAILED) return false;
    bool cached = true;
    std::array<unsigned char, 512> resident;
    for (std::uint64_t done = 0; cached && done < span;) {
        const std::uint64_t chunk = std::min<std::uint64_t>(span - done, resident.size() * page);
        if (::mincore(static_cast<char*>(mapping) + done, chunk, resident.data()) != 0) {
            cached = false;
            break;
        }
        const std::uint64_t pages = (chunk + page - 1) / page;
        for (std::uint64_t i = 0; i < pages; ++i) {
            if ((resident[i] & 1) == 0) {
                cached = false;
                break;
            }
        }
        done += chunk;
    }
    ::munmap(mapping, span);
    return cached;
}

}  // namespace tarvelin::http
