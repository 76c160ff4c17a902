#include "delivery/serve_media.hpp"

#include "common/descriptor_link.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "delivery/conditional.hpp"
#include "delivery/disposition.hpp"
#include "delivery/http_date.hpp"
#include "delivery/range.hpp"
#include "http/http_error.hpp"
#include "http/percent.hpp"
#include "library/formats.hpp"
#include "library/paths.hpp"
#include "protection/rules.hpp"

#include <boost/json/object.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tarvelin::delivery {
namespace {

namespace fs = std::filesystem;

struct FileFacts {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
};

// A file time in nanoseconds since the epoch. Times past the year 2262 (or before 1677) don't
// fit and saturate; no real file carries them, but anyone can set them.
std::int64_t nanoseconds(const timespec& time) {
    std::int64_t result = 0;
    if (__builtin_mul_overflow(std::int64_t(time.tv_sec), std::int64_t(1'000'000'000), &result) ||
        __builtin_add_overflow(result, std::int64_t(time.tv_nsec), &result)) {
        return time.tv_sec < 0 ? std::numeric_limits<std::int64_t>::min()
                               : std::numeric_limits<std::int64_t>::max();
    }
    return result;
}

// The status of the file a link chain ends in. None when nothing is there or it is not a
// regular file; any other failure (a directory we may not search, an I/O error) is thrown.
std::optional<FileFacts> examine_regular_file(const fs::path& full) {
    struct stat status {};
    if (::stat(full.c_str(), &status) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP) {
            return std::nullopt;
        }
        throw std::system_error(error, std::generic_category(), "Cannot examine " + full.string());
    }
    if (!S_ISREG(status.st_mode)) return std::nullopt;
    return FileFacts{static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim)};
}

// The same for a file held open by safe_join's quick way (fstat works on O_PATH descriptors).
std::optional<FileFacts> examine_held_file(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot examine held file");
    }
    if (!S_ISREG(status.st_mode)) return std::nullopt;
    return FileFacts{static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim)};
}

// Opens the very file an O_PATH descriptor pins, for reading, through its /proc link.
std::shared_ptr<const UniqueFd> open_held_for_reading(int fd) {
    const DescriptorLink link = descriptor_link(fd);
    UniqueFd file(::open(link.path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) return nullptr;
    return std::make_shared<const UniqueFd>(std::move(file));
}

http::Reply json_error(unsigned status, std::string message) {
    boost::json::object body;
    body["error"] = std::move(message);
    return http::Reply::json(body, status);
}

void append_number(std::string& out, std::uint64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

std::string content_range(std::uint64_t first, std::uint64_t last, std::uint64_t size) {
    std::string text = "bytes ";
    text.reserve(64);
    append_number(text, first);
    text += '-';
    append_number(text, last);
    text += '/';
    append_number(text, size);
    return text;
}

// A range nothing can be sent for: the client learns the file's size and sends a new request.
http::Reply range_not_satisfiable(std::uint64_t size) {
    http::Reply reply;
    reply.status = 416;
    reply.set("Content-Range", "bytes */" + std::to_string(size));
    reply.set("Accept-Ranges", "bytes");
    return reply;
}

// Images and audio: the whole file, or one range of it when the client asks, with validators
// so that a browser can revalidate its copy instead of fetching it again.
http::Reply whole_file_reply(const fs::path& full, std::string_view mime,
                             std::string_view cache_control, const std::string& disposition,
                             const FileFacts& file, const http::Request& request) {
    const std::int64_t now = now_seconds();
    const Validators validators = make_validators(file.size, file.mtime_ns, now);
    const std::string last_modified = format_http_date(validators.last_modified);

    http::Reply reply;
    if (is_not_modified(request.header("If-None-Match"), request.header("If-Modified-Since"),
                        validators, now)) {
        reply.status = 304;
        if (!cache_control.empty()) reply.set("Cache-Control", std::string(cache_control));
        reply.set("Last-Modified", last_modified);
        reply.set("ETag", validators.etag);
        return reply;
    }

    ByteRangeChoice range;
    // Ranges are defined for GET alone; HEAD describes the whole file.
    if (request.method == "GET" && if_range_holds(request.header("If-Range"), validators, now)) {
        range = choose_byte_range(request.header("Range"), file.size);
    }
    if (range.kind == ByteRangeChoice::Kind::unsatisfiable) return range_not_satisfiable(file.size);

    reply.set("Content-Type", std::string(mime));
    if (!cache_control.empty()) reply.set("Cache-Control", std::string(cache_control));
    reply.set("Content-Disposition", disposition);
    reply.set("Accept-Ranges", "bytes");
    http::FileBody body{full.string(), 0, file.size};
    if (range.kind == ByteRangeChoice::Kind::partial) {
        reply.status = 206;
        reply.set("Content-Range", content_range(range.first, range.last, file.size));
        body.offset = range.first;
        body.length = range.last - range.first + 1;
    }
    reply.set("Content-Length", std::to_string(body.length));
    reply.set("Last-Modified", last_modified);
    reply.set("ETag", validators.etag);
    reply.file = std::move(body);
    return reply;
}

// Video always goes out as a partial reply: the range the client names, or the first window.
http::Reply video_reply(const fs::path& full, std::string_view mime, const std::string& disposition,
                        const FileFacts& file, const http::Request& request) {
    const VideoRange range = choose_video_range(request.header("Range"), file.size);
    if (!range.satisfiable()) return range_not_satisfiable(file.size);

    const auto start = static_cast<std::uint64_t>(range.start);
    const auto end = static_cast<std::uint64_t>(range.end);
    logger().info("Serving video: {} (bytes {}-{}/{})", full.string(), start, end, file.size);

    const Validators validators = make_validators(file.size, file.mtime_ns, now_seconds());
    http::Reply reply;
    reply.status = 206;
    reply.set("Content-Range", content_range(start, end, file.size));
    reply.set("Accept-Ranges", "bytes");
    reply.set("Content-Length", std::to_string(range.length()));
    reply.set("Content-Type", std::string(mime));
    reply.set("Content-Disposition", disposition);
    reply.set("Last-Modified", format_http_date(validators.last_modified));
    reply.set("ETag", validators.etag);
    reply.file = http::FileBody{full.string(), start, range.length()};
    return reply;
}

}  // namespace

http::Reply serve_media(const fs::path& video_root, const protection::PasswordStore& store,
                        const http::Request& request) {
    try {
        const std::string decoded = http::percent_decode(request.rest);
        std::optional<library::HeldPath> held = library::hold_existing(video_root, decoded);
        const fs::path full = held ? held->resolved : library::safe_join(video_root, decoded);
        const std::string directory = library::path_relative_to(full.parent_path(), video_root);
        const bool in_protected = protection::is_protected_directory(store, directory);
        if (in_protected && !protection::verify_dir_access(store, request, directory)) {
            throw http::HttpError(403, "需要密码访问");
        }

        const auto file = held ? examine_held_file(held->fd.get()) : examine_regular_file(full);
        if (!file) {
            logger().warn("Media file not found: {}", full.string());
            return json_error(404, "Media file not found");
        }
        const std::string ext = library::extension_of(full.string());
        if (!library::is_supported(ext)) return json_error(400, "Unsupported format: " + ext);
        const std::string_view mime = *library::mime_type(ext);

        // The name travels in a header; one that isn't UTF-8 can't be told to the browser
        // faithfully, so such a file is refused rather than offered under a garbled name.
        const std::string name = full.filename().string();
        if (!is_valid_utf8(name)) {
            throw std::runtime_error("File name is not valid UTF-8: " +
                                     encode_filename_for_header(name));
        }
        const std::string disposition = content_disposition(name);
        // The file is sent later, by the HTTP layer: it must then still be the file checked
        // here, not something linked or renamed into its place in between. A held file is
        // opened for reading from its own descriptor; otherwise the sender checks where the
        // descriptor it opens really points.
        auto confined = [&full, &held](http::Reply reply) {
            if (!reply.file) return reply;
            if (held) reply.file->opened = open_held_for_reading(held->fd.get());
            if (!reply.file->opened) reply.file->confine_root = full.string();
            return reply;
        };

        if (library::is_image(ext)) {
            logger().info("Serving image: {}", full.string());
            // Which cookies open a folder decides these replies, so no shared cache may keep
            // them; a locked folder's pictures must be asked for again each time, so that
            // after Lock the browser's own copy is no longer shown.
            const std::string_view cache =
                in_protected ? "private, no-cache" : "private, max-age=3600";
            return confined(whole_file_reply(full, mime, cache, disposition, *file, request));
        }
        if (library::is_audio(ext)) {
            logger().info("Serving audio: {}", full.string());
            return confined(whole_file_reply(full, mime, {}, disposition, *file, request));
        }
        return confined(video_reply(full, mime, disposition, *file, request));
    } catch (const http::HttpError&) {
        throw;
    } catch (const std::exception& error) {
        logger().error("Error serving media: {}", error.what());
        return json_error(500, std::string("Server error: ") + error.what());
    }
}

}  // namespace tarvelin::delivery
