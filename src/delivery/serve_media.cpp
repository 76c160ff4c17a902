#include "delivery/serve_media.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "delivery/conditional.hpp"
#include "delivery/disposition.hpp"
#include "delivery/http_date.hpp"
#include "delivery/range.hpp"
#include "http/http_error.hpp"
#include "http/percent.hpp"
#include "library/formats.hpp"
#include "library/media_access.hpp"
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

// A file the sender opens by its path, which must then still name this very file.
http::FileBody::ByPath confined_to_itself(const fs::path& full) {
    return {full.string(), full.string()};
}

struct FileFacts {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
};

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
    http::FileBody body{.source = confined_to_itself(full), .length = file.size};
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
    logger().info("Serving video: {} (bytes {}-{}/{})", log_cut(full), start, end, file.size);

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
    reply.file = http::FileBody{
        .source = confined_to_itself(full), .offset = start, .length = range.length()};
    return reply;
}

}  // namespace

http::Reply serve_media(const std::function<library::OpenedMedia()>& open,
                        const http::Request& request) {
    try {
        library::OpenedMedia media = open();
        const fs::path& full = media.full;
        const std::string_view mime = *library::mime_type(media.extension);
        const FileFacts file{media.size, media.mtime_ns};

        // The name travels in a header; one that isn't UTF-8 can't be told to the browser
        // faithfully, so such a file is refused rather than offered under a garbled name.
        const std::string name = full.filename().string();
        if (!is_valid_utf8(name)) {
            throw std::runtime_error("File name is not valid UTF-8: " +
                                     encode_filename_for_header(name));
        }
        const std::string disposition = content_disposition(name);
        // The file is sent later, by the HTTP layer: it must then still be the file checked
        // here, so it goes out from the descriptor opened when it was checked. One that may not
        // be read is left to the sender, which fails on it after the head, as on a read error.
        auto confined = [&media](http::Reply reply) {
            if (!reply.file) return reply;
            if (media.fd)
                reply.file->source = std::make_shared<const UniqueFd>(std::move(media.fd));
            return reply;
        };

        if (library::is_image(media.extension)) {
            logger().info("Serving image: {}", log_cut(full));
            // Which cookies open a folder decides these replies, so no shared cache may keep
            // them; a locked folder's pictures must be asked for again each time, so that
            // after Lock the browser's own copy is no longer shown.
            const std::string_view cache =
                media.in_protected_folder ? "private, no-cache" : "private, max-age=3600";
            return confined(whole_file_reply(full, mime, cache, disposition, file, request));
        }
        if (library::is_audio(media.extension)) {
            logger().info("Serving audio: {}", log_cut(full));
            return confined(whole_file_reply(full, mime, {}, disposition, file, request));
        }
        return confined(video_reply(full, mime, disposition, file, request));
    } catch (const library::MediaLookupError& refusal) {
        return refusal.reply();
    } catch (const http::HttpError&) {
        throw;
    } catch (const library::PathRefusal&) {
        throw;  // answered by the route
    } catch (const std::exception& error) {
        logger().error("Error serving media: {}", log_cut(error.what()));
        return json_error(500, std::string("Server error: ") + error.what());
    }
}

}  // namespace tarvelin::delivery
