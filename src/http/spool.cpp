#include "http/spool.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <system_error>

namespace tarvelin::http {
namespace {

std::system_error errno_error(int code, const std::string& what) {
    return std::system_error(code, std::generic_category(), what);
}

std::filesystem::path system_temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : "/tmp";
}

}  // namespace

UploadedFile open_spool(const std::filesystem::path& preferred_dir) {
    UploadedFile file;
    int fd = ::open(preferred_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) {
        file.fd.reset(fd);
        return file;
    }
    // Any refusal of the preferred directory falls back to the system's temporary directory:
    // the upload is then received in full and its handler reports the failure to store it in
    // its own words.
    std::string name = (system_temp_dir() / "tarvelin-upload-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw errno_error(errno, "cannot create upload spool file " + name);
    file.fd.reset(fd);
    file.spool_path = std::move(name);
    return file;
}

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

void discard_spool(UploadedFile& file) {
    int error = 0;
    std::string what;
    int fd = file.fd.release();
    // After close() fails with EINTR the descriptor is gone on Linux; retrying could close
    // another thread's new descriptor.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        error = errno;
        what = "close failed";
    }
    if (!file.spool_path.empty()) {
        if (::unlink(file.spool_path.c_str()) != 0 && errno != ENOENT && error == 0) {
            error = errno;
            what = "cannot remove upload spool file " + file.spool_path;
        }
        file.spool_path.clear();
    }
    if (error != 0) throw errno_error(error, what);
}

}  // namespace tarvelin::http
