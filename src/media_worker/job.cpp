/*
 * Gives a handler its descriptors and turns its output into frames on the worker's socket. A reply
 * opens with one head frame, and body bytes follow as chunks of at most MAX_CHUNK.
 */
#include "media_worker/job.hpp"

#include "media_worker/channel.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>

namespace tarvelin::media_worker {

int Job::fd(std::size_t index) const {
    // A slot whose descriptor is empty counts as missing too.
    if (index >= fds.size() || !fds[index]) {
        throw JobError(media::JobFailureCode::failed, "the job lacks a file descriptor");
    }
    return fds[index].get();
}

void ReplyWriter::head(std::string_view content_type, boost::json::object extra) {
    if (head_sent_) return;
    boost::json::object head;
    head["content_type"] = content_type;
    // Extras go in last, so one keyed content_type replaces the argument.
    for (auto& [key, value] : extra) head[key] = std::move(value);
    send_frame(socket_, media::FrameKind::head, boost::json::serialize(head));
    head_sent_ = true;
}

void ReplyWriter::write(std::string_view bytes) {
    if (!head_sent_) head("application/octet-stream");
    while (!bytes.empty()) {
        const std::size_t step = std::min(bytes.size(), media::MAX_CHUNK);
        send_frame(socket_, media::FrameKind::chunk, bytes.substr(0, step));
        bytes.remove_prefix(step);
    }
}

}  // namespace tarvelin::media_worker
