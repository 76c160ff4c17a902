/*
 * Opens a descriptor as a demuxer input for a job, turning the playback library's MediaError into
 * a JobError.
 */
#include "media_worker/av_input.hpp"

#include "media_worker/job.hpp"

#include <sys/stat.h>

namespace tarvelin::media_worker {

AvInput::AvInput(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw JobError(media::JobFailureCode::failed, "fstat failed");
    size_ = status.st_size;
    // Checked before the demuxer opens, so an empty file gets its own message.
    if (size_ == 0) throw JobError(media::JobFailureCode::bad_input, "the file is empty");
    try {
        input_.emplace(fd);
    } catch (const media::hls::MediaError& error) {
        throw JobError(media::JobFailureCode::bad_input, error.what());
    }
}

}  // namespace tarvelin::media_worker
