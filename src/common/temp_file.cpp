#include "common/temp_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace tarvelin {

std::filesystem::path system_temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : "/tmp";
}

UniqueFd open_unnamed_temp_file(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    std::string name = (dir / "tarvelin-temp-XXXXXX").string();
    fd.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot create a temporary file in " + dir.string());
    }
    ::unlink(name.c_str());
    return fd;
}

}  // namespace tarvelin
