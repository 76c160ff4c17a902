#include "http/spool.hpp"

#include "common/temp_file.hpp"
#include "common/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

namespace tarvelin::http {
namespace {

std::system_error errno_error(int code, const std::string& what) {
    return std::system_error(code, std::generic_category(), what);
}

// The hidden spool folder under `preferred_dir`, made when missing; none when it can't be made
// or something other than a directory holds its name.
std::optional<std::filesystem::path> hidden_spool_folder(
    const std::filesystem::path& preferred_dir) {
    const std::filesystem::path folder = preferred_dir / SPOOL_FOLDER;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    return folder;
}

}  // namespace

UploadedFile open_spool(const std::filesystem::path& preferred_dir) {
    UploadedFile file;
    int fd = ::open(preferred_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) {
        file.fd.reset(fd);
        return file;
    }
    // Without unnamed files there (FUSE, vfat, many network file systems), a named one in a
    // hidden folder of the same file system: a crash leaves it where the next start sweeps it.
    if (const auto folder = hidden_spool_folder(preferred_dir)) {
        std::string name = (*folder / "upload-XXXXXX").string();
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) {
            file.fd.reset(fd);
            file.spool_path = std::move(name);
            return file;
        }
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

std::size_t sweep_spool(const std::filesystem::path& preferred_dir) {
    const std::filesystem::path folder = preferred_dir / SPOOL_FOLDER;
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return 0;
    std::vector<std::string> names;
    if (DIR* stream = ::fdopendir(::dup(dir.get()))) {
        while (const dirent* entry = ::readdir(stream)) {
            const std::string_view name = entry->d_name;
            if (name.starts_with("upload-")) names.emplace_back(name);
        }
        ::closedir(stream);
    }
    std::size_t removed = 0;
    for (const auto& name : names) {
        if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
    }
    return removed;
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
