#include "delivery/serve_media.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "delivery/conditional.hpp"
#include "delivery/disposition.hpp"
#include "delivery/file_reply.hpp"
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

http::Reply json_error(unsigned status, std::string message) {
    boost::json::object body;
    body["error"] = std::move(message);
    return http::Reply::json(body, status);
}

// Video always goes out as a partial reply: the range the client names, or the first window.
http::Reply video_reply(const fs::path& full, const FileFacts& file, http::FileBody::Opened opened,
                        const http::Request& request) {
    const VideoRange range = choose_video_range(request.header("Range"), file.size);
    if (!range.satisfiable()) return range_not_satisfiable(file.size);

    const auto start = static_cast<std::uint64_t>(range.start);
    const auto end = static_cast<std::uint64_t>(range.end);
    logger().info("Serving video: {} (bytes {}-{}/{})", log_cut(full), start, end, file.size);

    const Validators validators = make_validators(file.size, file.mtime_ns, now_seconds());
    http::Reply reply;
    reply.status = 206;
    const std::string& disposition = file.disposition;
    const std::string_view mime = file.mime;
    reply.set("Content-Range", content_range(start, end, file.size));
    reply.set("Accept-Ranges", "bytes");
    reply.set("Content-Length", std::to_string(range.length()));
    reply.set("Content-Type", std::string(mime));
    reply.set("Content-Disposition", disposition);
    reply.set("Last-Modified", format_http_date(validators.last_modified));
    reply.set("ETag", validators.etag);
    http::FileBody body{
        .source = confined_to_itself(full), .offset = start, .length = range.length()};
    if (opened) body.source = std::move(opened);
    reply.file = std::move(body);
    return reply;
}

}  // namespace

http::Reply serve_media(const std::function<library::OpenedMedia()>& open,
                        const http::Request& request) {
    try {
        library::OpenedMedia media = open();
        const fs::path& full = media.full;

        // The name travels in a header; one that isn't UTF-8 can't be told to the browser
        // faithfully, so such a file is refused rather than offered under a garbled name.
        const std::string name = full.filename().string();
        if (!is_valid_utf8(name)) {
            throw std::runtime_error("File name is not valid UTF-8: " +
                                     encode_filename_for_header(name));
        }
        FileFacts file{.mime = *library::mime_type(media.extension),
                       .cache_control = {},
                       .disposition = content_disposition(name),
                       .size = media.size,
                       .mtime_ns = media.mtime_ns};
        // The file is sent later, by the HTTP layer: it must then still be the file checked
        // here, so it goes out from the descriptor opened when it was checked. One that may not
        // be read is left to the sender, which fails on it after the head, as on a read error.
        http::FileBody::Opened opened;
        if (media.fd) opened = std::make_shared<const UniqueFd>(std::move(media.fd));
        auto whole = [&] {
            return opened ? file_reply(file, opened, request)
                          : file_reply(file, confined_to_itself(full), request);
        };

        if (library::is_image(media.extension)) {
            logger().info("Serving image: {}", log_cut(full));
            // Which cookies open a folder decides these replies, so no shared cache may keep
            // them; a locked folder's pictures must be asked for again each time, so that
            // after Lock the browser's own copy is no longer shown.
            file.cache_control =
                media.in_protected_folder ? "private, no-cache" : "private, max-age=3600";
            return whole();
        }
        if (library::is_audio(media.extension)) {
            logger().info("Serving audio: {}", log_cut(full));
            return whole();
        }
        return video_reply(full, file, std::move(opened), request);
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
