#include "media/media_file.hpp"

#include "common/descriptor_link.hpp"
#include "common/log.hpp"
#include "http/http_error.hpp"
#include "http/percent.hpp"
#include "library/formats.hpp"
#include "library/paths.hpp"
#include "protection/rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace tarvelin::media {

namespace fs = std::filesystem;

MediaFile open_media_file(const fs::path& video_root, const protection::PasswordStore& store,
                          const http::Request& request, std::string_view rest) {
    const std::string decoded = http::percent_decode(rest);
    std::optional<library::HeldPath> held = library::hold_existing(video_root, decoded);
    const fs::path full = held ? held->resolved : library::safe_join(video_root, decoded);
    const std::string directory = library::path_relative_to(full.parent_path(), video_root);
    if (protection::is_protected_directory(store, directory) &&
        !protection::verify_dir_access(store, request, directory)) {
        throw http::HttpError(403, "需要密码访问");
    }

    // Open what was checked: through the held descriptor when there is one, so that a link
    // or rename since can't swap in another file.
    MediaFile file;
    file.full = full;
    if (held) {
        file.fd.reset(
            ::open(descriptor_link(held->fd.get()).path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    } else {
        file.fd.reset(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    }
    struct stat status {};
    if (!file.fd || ::fstat(file.fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        logger().warn("Media file not found: {}", full.string());
        throw http::HttpError(404, "Media file not found");
    }
    file.extension = library::extension_of(full.string());
    if (!library::is_supported(file.extension)) {
        throw http::HttpError(400, "Unsupported format: " + file.extension);
    }
    file.identity = FileIdentity::of(status);
    file.directory.reset(::open(full.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return file;
}

}  // namespace tarvelin::media
