/*
 * Answers with a media file as an attachment: the file is opened through the gate, its type, size
 * and time are gathered, and delivery::file_reply builds the reply from these and the request.
 */
#include "media/playback/download.hpp"

#include "common/log.hpp"
#include "delivery/disposition.hpp"
#include "delivery/file_reply.hpp"
#include "library/formats.hpp"
#include "media/media_file.hpp"

#include <string>

namespace tarvelin::media::playback {

std::string attachment_disposition(std::string_view name) {
    const std::string enc = delivery::encode_filename_for_header(name);
    // The one encoded name fills both forms; clients that know filename* prefer it to the plain
    // filename.
    return "attachment; filename=\"" + enc + "\"; filename*=UTF-8''" + enc;
}

http::Reply download_media(access::Gate& gate, const http::Request& request) {
    library::OpenedMedia target = open_media(gate);
    const delivery::FileFacts file{
        .mime = library::mime_type(target.extension).value_or("application/octet-stream"),
        .cache_control = {},
        .disposition = attachment_disposition(target.name()),
        .size = target.size,
        .mtime_ns = target.mtime_ns};
    // Only the descriptor is moved out of target; its path is still read for the log line below.
    http::Reply reply =
        delivery::file_reply(file, std::make_shared<const UniqueFd>(std::move(target.fd)), request);
    if (reply.file) logger().info("Downloading: {}", log_cut(target.full));
    return reply;
}

}  // namespace tarvelin::media::playback
