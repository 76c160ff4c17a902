#include "media/media_file.hpp"

#include "common/log.hpp"
#include "http/http_error.hpp"
#include "http/percent.hpp"
#include "library/formats.hpp"
#include "library/media_access.hpp"
#include "library/paths.hpp"
#include "protection/rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace tarvelin::media {

namespace fs = std::filesystem;

MediaFile open_media_file(const library::MediaRoot& root, const protection::PasswordStore& store,
                          const http::Request& request, std::string_view rest) {
    library::OpenedMedia opened;
    try {
        opened = library::open_media_file(root, store, request, rest);
    } catch (const library::MediaLookupError& error) {
        throw http::HttpError(error.status(), error.what());
    }
    if (!opened.fd) {
        throw std::system_error(opened.open_error, std::generic_category(),
                                "Cannot open " + opened.full.string());
    }
    MediaFile file;
    file.fd = std::move(opened.fd);
    file.identity =
        FileIdentity{static_cast<std::uint64_t>(opened.device),
                     static_cast<std::uint64_t>(opened.inode), opened.size, opened.mtime_ns};
    file.full = opened.full;
    file.extension = opened.extension;
    // The folder that was resolved and checked, not its path looked up again.
    file.directory.reset(::openat(opened.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    file.in_protected_folder = opened.in_protected_folder;
    return file;
}

}  // namespace tarvelin::media
