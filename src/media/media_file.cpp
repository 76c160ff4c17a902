/*
 * Opens the file a route names, turns the library's refusals into HTTP errors, and reduces the
 * opened file to the four numbers that caches key on.
 */
#include "media/media_file.hpp"

#include "http/http_error.hpp"
#include "library/media_access.hpp"

#include <system_error>

namespace tarvelin::media {

library::OpenedMedia open_media(access::Gate& gate) {
    library::OpenedMedia opened;
    try {
        opened = gate.media_file();
    } catch (const library::MediaLookupError& error) {
        throw http::HttpError(error.status(), error.what());
    }
    // A lookup can succeed and still carry no descriptor; open_error then explains why, and the
    // caller sees no HttpError.
    if (!opened.fd) {
        throw std::system_error(opened.open_error, std::generic_category(),
                                "Cannot open " + opened.full.string());
    }
    return opened;
}

FileIdentity identity_of(const library::OpenedMedia& file) {
    return FileIdentity{static_cast<std::uint64_t>(file.device),
                        static_cast<std::uint64_t>(file.inode), file.size, file.mtime_ns};
}

}  // namespace tarvelin::media
