/*
 * Turns a client path into an opened media file with its identity, and turns that identity into a
 * short token. Lookup, access checks and opening happen in one library call, whose failures become
 * HTTP errors here.
 */
#include "media/playback/media_target.hpp"

#include "http/http_error.hpp"
#include "library/media_access.hpp"

#include <openssl/evp.h>

namespace tarvelin::media::playback {

MediaTarget resolve_media_target(const library::MediaRoot& root,
                                 const protection::PasswordStore& store,
                                 const http::Request& request, std::string_view client_path) {
    // Declared outside the try block because the descriptor it owns is moved into the target
    // further down.
    library::OpenedMedia media;
    try {
        media = library::open_media_file(root, store, request, client_path);
    } catch (const library::MediaLookupError& error) {
        throw http::HttpError(error.status(), error.what());
    }
    if (!media.fd) throw http::HttpError(404, "Media file not found");
    MediaTarget target;
    target.full = media.full;
    target.name = media.full.filename().string();
    target.extension = media.extension;
    target.size = media.size;
    target.mtime_ns = media.mtime_ns;
    target.device = media.device;
    target.inode = media.inode;
    // Copies of the target share this one descriptor, which closes when the last copy goes.
    target.file = std::make_shared<const UniqueFd>(std::move(media.fd));
    return target;
}

std::string identity_token(const MediaTarget& target) {
    // The colons keep neighbouring numbers apart: device 1 with inode 23 gives "1:23", device 12
    // with inode 3 gives "12:3".
    const std::string text = std::to_string(target.device) + ":" + std::to_string(target.inode) +
                             ":" + std::to_string(target.size) + ":" +
                             std::to_string(target.mtime_ns);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string token;
    // Eight digest bytes at two digits each make the 16; a byte 0xA7 becomes "a7", high half
    // first.
    for (unsigned i = 0; i < 8; ++i) {
        token += HEX[digest[i] >> 4];
        token += HEX[digest[i] & 15];
    }
    return token;
}

}  // namespace tarvelin::media::playback
