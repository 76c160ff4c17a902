#pragma once

// Frame reading and writing on the worker's end of the socket (blocking).

#include "media_shared/worker_protocol.hpp"
#include "media_worker/job.hpp"

#include <optional>
#include <string_view>

namespace tarvelin::media_worker {

// The next job, or none when the server closed the socket. Throws on a malformed frame.
std::optional<Job> receive_job(int socket);

// Writes one frame; a server that went away ends the worker.
void send_frame(int socket, media::FrameKind kind, std::string_view payload);

}  // namespace tarvelin::media_worker
