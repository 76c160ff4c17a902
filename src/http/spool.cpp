#include "http/spool.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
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
