#include "media/playback/download.hpp"

#include "common/log.hpp"
#include "delivery/conditional.hpp"
#include "delivery/disposition.hpp"
#include "delivery/http_date.hpp"
#include "delivery/range.hpp"
#include "library/formats.hpp"
#include "media/media_file.hpp"

#include <string>

namespace tarvelin::media::playback {

std::string attachment_disposition(std::string_view name) {
    const std::string enc = delivery::encode_filename_for_header(name);
    return "attachment; filename=\"" + enc + "\"; filename*=UTF-8''" + enc;
}

http::Reply download_media(access::Gate& gate, const http::Request& request) {
    library::OpenedMedia target = open_media(gate);
    const std::int64_t now = delivery::now_seconds();
    const delivery::Validators validators =
        delivery::make_validators(target.size, target.mtime_ns, now);

    delivery::ByteRangeChoice range;
    if (request.method == "GET" &&
        delivery::if_range_holds(request.header("If-Range"), validators, now)) {
        range = delivery::choose_byte_range(request.header("Range"), target.size);
    }
    http::Reply reply;
    if (range.kind == delivery::ByteRangeChoice::Kind::unsatisfiable) {
        reply.status = 416;
        reply.set("Content-Range", "bytes */" + std::to_string(target.size));
        reply.set("Accept-Ranges", "bytes");
        return reply;
    }
    http::FileBody body{.source = std::make_shared<const UniqueFd>(std::move(target.fd)),
                        .length = target.size};
    reply.set(
        "Content-Type",
        std::string(library::mime_type(target.extension).value_or("application/octet-stream")));
    reply.set("Content-Disposition", attachment_disposition(target.name()));
    reply.set("Accept-Ranges", "bytes");
    if (range.kind == delivery::ByteRangeChoice::Kind::partial) {
        reply.status = 206;
        reply.set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                       std::to_string(range.last) + "/" +
                                       std::to_string(target.size));
        body.offset = range.first;
        body.length = range.last - range.first + 1;
    }
    reply.set("Content-Length", std::to_string(body.length));
    reply.set("Last-Modified", delivery::format_http_date(validators.last_modified));
    reply.set("ETag", validators.etag);
    reply.file = std::move(body);
    logger().info("Downloading: {}", log_cut(target.full));
    return reply;
}

}  // namespace tarvelin::media::playback
