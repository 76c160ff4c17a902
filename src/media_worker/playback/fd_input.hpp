#pragma once

#include "media_worker/playback/libav.hpp"

#include <cstdint>
#include <vector>

namespace tarvelin::media::hls {

// A demuxer reading from a descriptor the caller opened (the worker never opens paths). Reads
// use pread at our own offset, so the descriptor's file position is left alone and the same
// descriptor may serve several inputs one after another.
class FdInput {
  public:
    // Opens the container and reads its stream information. Throws MediaError.
    explicit FdInput(int fd);
    ~FdInput();
    FdInput(const FdInput&) = delete;
    FdInput& operator=(const FdInput&) = delete;

    AVFormatContext* context() const { return format_; }
    AVStream* stream(int index) const { return format_->streams[index]; }
    // The first video stream that is not a cover picture, or -1.
    int video_stream() const;
    // The audio streams in file order.
    std::vector<int> audio_streams() const;

  private:
    static int read(void* opaque, std::uint8_t* buffer, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

    int fd_;
    std::int64_t position_ = 0;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
};

}  // namespace tarvelin::media::hls
