#pragma once

// The conversation between the server and a media worker over one Unix stream socket.
//
// The server sends a job: one frame of kind `job` whose payload is a JSON object
//     {"kind": "<job kind>", "params": {...}}
// with up to `MAX_JOB_FDS` descriptors attached to its first byte (SCM_RIGHTS), already opened
// read-only by the server. The worker never opens a path: the descriptors are all it reads.
//
// The worker answers with frames, in this order:
//     head   (once)         JSON object: {"content_type": "...", ...anything the job adds}
//     chunk  (zero or more) raw output bytes, each at most MAX_CHUNK bytes
//     end    (once)         empty: the job succeeded
// or, at any point, one `error` frame instead of what remains:
//     error                 JSON object: {"code": "<JobFailureCode name>", "message": "..."}
// A worker that stops answering, dies or overruns its time has failed the job; the server
// replaces it. Both ends run on the same machine, so numbers travel in host byte order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelin::media {

inline constexpr std::uint32_t FRAME_MAGIC = 0x314a4d54;  // "TMJ1"
inline constexpr std::size_t MAX_JOB_FDS = 4;
inline constexpr std::size_t MAX_CHUNK = 1 << 20;
inline constexpr std::size_t MAX_JOB_PAYLOAD = 64 * 1024;
// The worker's descriptor for its end of the socket.
inline constexpr int WORKER_SOCKET_FD = 3;

enum class FrameKind : std::uint32_t { job = 1, head = 2, chunk = 3, end = 4, error = 5 };

struct FrameHeader {
    std::uint32_t magic = FRAME_MAGIC;
    FrameKind kind = FrameKind::job;
    std::uint32_t length = 0;  // payload bytes after the header
};
static_assert(sizeof(FrameHeader) == 12);

// Why a job failed, as the worker reports it (or the server, for the last three).
enum class JobFailureCode {
    no_result,    // nothing to give: an audio file without a cover, a file without a frame
    bad_input,    // the file is corrupt, truncated, empty or too large to decode safely
    unsupported,  // a format or codec the worker can't handle
    failed,       // anything else the worker met
    crashed,      // the worker died or broke the protocol during the job
    timed_out,    // the job overran its time and the worker was replaced
    busy,         // no worker became free in time, or the queue was full
};

std::string_view failure_code_name(JobFailureCode code);
std::optional<JobFailureCode> failure_code_from_name(std::string_view name);

}  // namespace tarvelin::media
