// A subtitle file beside a video (SubRip, ASS/SSA or WebVTT, in whatever character set it was
// saved in) as WebVTT. Telling its character set and parsing it are decoding of a file anyone
// may have put there: done here, in the sandbox, never in the server.

#include "media_shared/webvtt.hpp"
#include "media_worker/jobs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace tarvelin::media_worker {
namespace {

// The file's bytes as far as its size said when asked.
std::string read_subtitle_file(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        throw JobError(media::JobFailureCode::failed, "the subtitle file can't be read");
    }
    if (static_cast<std::uint64_t>(status.st_size) > media::subtitles::MAX_SUBTITLE_FILE) {
        throw JobError(media::JobFailureCode::bad_input, "the subtitle file is too large");
    }
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got =
            ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace

// params: {"extension": ".srt" | ".ass" | ".ssa" | ".vtt"}. Bytes that aren't of their format
// fail as `unsupported`.
void subtitle_file_job(Job& job, ReplyWriter& out) {
    const auto* extension = job.params.if_contains("extension");
    if (!extension || !extension->is_string()) {
        throw JobError(media::JobFailureCode::failed, "bad job parameter: extension");
    }
    const std::string bytes = read_subtitle_file(job.fd());
    std::string vtt;
    try {
        vtt = media::subtitles::subtitle_file_to_webvtt(bytes, extension->as_string());
    } catch (const std::invalid_argument& error) {
        throw JobError(media::JobFailureCode::unsupported, error.what());
    }
    out.head("text/vtt; charset=utf-8");
    out.write(vtt);
}

}  // namespace tarvelin::media_worker
