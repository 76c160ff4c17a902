#pragma once

// An FFmpeg demuxer reading from a descriptor the server passed, through our own I/O callbacks:
// no path and no protocol of FFmpeg's is ever used.

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>

namespace tarvelin::media_worker {

class AvInput {
  public:
    // Opens the container and reads its stream information. Throws JobError(bad_input) for an
    // empty, truncated or unrecognised file.
    explicit AvInput(int fd);
    ~AvInput();
    AvInput(const AvInput&) = delete;
    AvInput& operator=(const AvInput&) = delete;

    AVFormatContext* format() const { return format_; }
    std::int64_t size() const { return size_; }

  private:
    static int read(void* opaque, std::uint8_t* buffer, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

    int fd_;
    std::int64_t position_ = 0;
    std::int64_t size_ = 0;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
};

}  // namespace tarvelin::media_worker
