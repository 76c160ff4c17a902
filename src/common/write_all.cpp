#include "common/write_all.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <system_error>

namespace tarvelin {
namespace {

std::system_error errno_error(int code, const std::string& what) {
    return std::system_error(code, std::generic_category(), what);
}

}  // namespace

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw errno_error(errno, "write failed");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::uint64_t write_all(int fd, const std::vector<std::string_view>& pieces) {
    std::uint64_t total = 0;
    std::vector<iovec> vectors;
    vectors.reserve(pieces.size());
    for (std::string_view piece : pieces) {
        if (piece.empty()) continue;
        vectors.push_back({const_cast<char*>(piece.data()), piece.size()});
        total += piece.size();
    }
    std::size_t first = 0;
    while (first < vectors.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(vectors.size() - first, IOV_MAX));
        ssize_t n = ::writev(fd, vectors.data() + first, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw errno_error(errno, "write failed");
        }
        if (n == 0) throw errno_error(EIO, "write made no progress");
        // Step over what went out: whole pieces, then the written part of the next.
        auto left = static_cast<std::size_t>(n);
        while (first < vectors.size() && left >= vectors[first].iov_len) {
            left -= vectors[first].iov_len;
            ++first;
        }
        if (left > 0) {
            vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
            vectors[first].iov_len -= left;
        }
    }
    return total;
}

}  // namespace tarvelin
