#include "media/playback/media_target.hpp"

#include "common/descriptor_link.hpp"
#include "common/log.hpp"
#include "http/http_error.hpp"
#include "http/percent.hpp"
#include "library/formats.hpp"
#include "library/paths.hpp"
#include "protection/rules.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace tarvelin::media::playback {

namespace fs = std::filesystem;

MediaTarget resolve_media_target(const fs::path& video_root, const protection::PasswordStore& store,
                                 const http::Request& request, std::string_view client_path) {
    const std::string decoded = http::percent_decode(client_path);
    std::optional<library::HeldPath> held = library::hold_existing(video_root, decoded);
    const fs::path full = held ? held->resolved : library::safe_join(video_root, decoded);
    const std::string directory = library::path_relative_to(full.parent_path(), video_root);
    if (protection::is_protected_directory(store, directory) &&
        !protection::verify_dir_access(store, request, directory)) {
        throw http::HttpError(403, "需要密码访问");
    }

    MediaTarget target;
    target.full = full;
    target.name = full.filename().string();
    UniqueFd file;
    if (held) {
        // Opened through the held descriptor: the very file that was resolved.
        file.reset(::open(descriptor_link(held->fd.get()).path, O_RDONLY | O_CLOEXEC));
    } else {
        file.reset(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    }
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw http::HttpError(404, "Media file not found");
    }
    if (!held) {
        // Reached by the slow way: make sure what was opened still lies under the root.
        const fs::path opened = fs::read_symlink(descriptor_link(file.get()).path);
        if (!library::path_is_relative_to(opened, video_root)) {
            throw http::HttpError(404, "Media file not found");
        }
    }
    target.extension = library::extension_of(full.string());
    if (!library::is_supported(target.extension)) {
        throw http::HttpError(400, "Unsupported format: " + target.extension);
    }
    target.size = static_cast<std::uint64_t>(status.st_size);
    target.mtime_ns = std::int64_t(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    target.device = status.st_dev;
    target.inode = status.st_ino;
    target.file = std::make_shared<const UniqueFd>(std::move(file));
    return target;
}

std::string identity_token(const MediaTarget& target) {
    const std::string text = std::to_string(target.device) + ":" + std::to_string(target.inode) +
                             ":" + std::to_string(target.size) + ":" +
                             std::to_string(target.mtime_ns);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string token;
    for (unsigned i = 0; i < 8; ++i) {
        token += HEX[digest[i] >> 4];
        token += HEX[digest[i] & 15];
    }
    return token;
}

}  // namespace tarvelin::media::playback
