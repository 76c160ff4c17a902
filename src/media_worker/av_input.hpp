#pragma once

// An FFmpeg demuxer reading from a descriptor the server passed, through our own I/O callbacks:
// no path and no protocol of FFmpeg's is ever used. The jobs' view of the playback library's
// demuxer: its failures become the job's "bad input".

#include "media_worker/playback/fd_input.hpp"

#include <cstdint>
#include <optional>

namespace tarvelin::media_worker {

class AvInput {
  public:
    // Opens the container and reads its stream information. Throws JobError(bad_input) for an
    // empty, truncated or unrecognised file.
    explicit AvInput(int fd);

    AVFormatContext* format() const { return input_->context(); }
    std::int64_t size() const { return size_; }

  private:
    std::int64_t size_ = 0;
    std::optional<media::hls::FdInput> input_;
};

}  // namespace tarvelin::media_worker
