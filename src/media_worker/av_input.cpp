#include "media_worker/av_input.hpp"

#include "media_worker/job.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvelin::media_worker {
namespace {

constexpr int IO_BUFFER = 64 * 1024;

}  // namespace

AvInput::AvInput(int fd) : fd_(fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw JobError(media::JobFailureCode::failed, "fstat failed");
    size_ = status.st_size;
    if (size_ == 0) throw JobError(media::JobFailureCode::bad_input, "the file is empty");

    auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER));
    io_ = avio_alloc_context(buffer, IO_BUFFER, 0, this, &AvInput::read, nullptr, &AvInput::seek);
    if (!io_) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    format_ = avformat_alloc_context();
    if (!format_) throw std::bad_alloc();
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&format_, nullptr, nullptr, nullptr) < 0) {
        // avformat_open_input frees the context on failure.
        format_ = nullptr;
        throw JobError(media::JobFailureCode::bad_input, "not a media file FFmpeg can read");
    }
    if (avformat_find_stream_info(format_, nullptr) < 0) {
        throw JobError(media::JobFailureCode::bad_input, "the streams could not be read");
    }
}

AvInput::~AvInput() {
    if (format_) avformat_close_input(&format_);
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
}

int AvInput::read(void* opaque, std::uint8_t* buffer, int size) {
    auto* self = static_cast<AvInput*>(opaque);
    for (;;) {
        const ssize_t n =
            ::pread(self->fd_, buffer, static_cast<std::size_t>(size), self->position_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        if (n == 0) return AVERROR_EOF;
        self->position_ += n;
        return static_cast<int>(n);
    }
}

std::int64_t AvInput::seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<AvInput*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return self->size_;
        case SEEK_SET:
            break;
        case SEEK_CUR:
            offset += self->position_;
            break;
        case SEEK_END:
            offset += self->size_;
            break;
        default:
            return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    self->position_ = offset;
    return offset;
}

}  // namespace tarvelin::media_worker
