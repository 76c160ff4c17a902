/*
 * Lets libavformat demux a file known only by its descriptor. The constructor ties a custom I/O
 * context to read() and seek(), then opens the container and probes its streams. Both callbacks
 * share position_, which stands in for the descriptor's own file offset.
 */
#include "media_worker/playback/fd_input.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvelin::media::hls {
namespace {

constexpr int IO_BUFFER_SIZE = 64 * 1024;

}  // namespace

FdInput::FdInput(int fd) : fd_(fd) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_SIZE));
    if (!buffer) throw std::bad_alloc();
    // The callbacks receive `this`, so the object must stay at the same address while io_ exists.
    io_ = avio_alloc_context(buffer, IO_BUFFER_SIZE, 0, this, &FdInput::read, nullptr,
                             &FdInput::seek);
    if (!io_) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    format_ = avformat_alloc_context();
    if (!format_) {
        // Freed through io_ because libavformat may have replaced the buffer; the local pointer
        // could be stale later on. Freeing the context doesn't free its buffer.
        av_freep(&io_->buffer);
        avio_context_free(&io_);
        throw std::bad_alloc();
    }
    format_->pb = io_;
    // Tells libavformat that the I/O context is ours, so closing the input leaves io_ for us to
    // free.
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // avformat_open_input frees the context on failure.
    const int opened = avformat_open_input(&format_, nullptr, nullptr, nullptr);
    if (opened < 0) {
        format_ = nullptr;
        av_freep(&io_->buffer);
        avio_context_free(&io_);
        check_av(opened, "Cannot open the media file");
    }
    try {
        check_av(avformat_find_stream_info(format_, nullptr), "Cannot read the streams");
    } catch (...) {
        // The destructor doesn't run when a constructor throws, so everything is released here by
        // hand.
        avformat_close_input(&format_);
        av_freep(&io_->buffer);
        avio_context_free(&io_);
        throw;
    }
}

FdInput::~FdInput() {
    // The demuxer goes first, as it still points to io_.
    avformat_close_input(&format_);
    if (io_) av_freep(&io_->buffer);
    avio_context_free(&io_);
}

int FdInput::video_stream() const {
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        const AVStream* s = format_->streams[i];
        // Cover art is stored as a video stream too, and is passed over. The result is -1 when
        // there is no other video.
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::vector<int> FdInput::audio_streams() const {
    std::vector<int> result;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        if (format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            result.push_back(static_cast<int>(i));
        }
    }
    return result;
}

int FdInput::read(void* opaque, std::uint8_t* buffer, int size) {
    auto* self = static_cast<FdInput*>(opaque);
    for (;;) {
        // pread takes an explicit position, so the descriptor's offset is neither used nor moved.
        // A short read is fine: only the bytes obtained are counted.
        const ssize_t got = ::pread(self->fd_, buffer, static_cast<std::size_t>(size),
                                    static_cast<off_t>(self->position_));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return AVERROR(errno);
        // libavformat expects an error code at the end of the file, not 0.
        if (got == 0) return AVERROR_EOF;
        self->position_ += got;
        return static_cast<int>(got);
    }
}

std::int64_t FdInput::seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<FdInput*>(opaque);
    // A question about the file's size, answered without moving position_.
    if (whence & AVSEEK_SIZE) {
        struct stat status {};
        if (::fstat(self->fd_, &status) != 0) return AVERROR(errno);
        return status.st_size;
    }
    // AVSEEK_FORCE is only a hint and is masked off to leave the plain whence.
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET:
            self->position_ = offset;
            break;
        case SEEK_CUR:
            self->position_ += offset;
            break;
        case SEEK_END: {
            struct stat status {};
            if (::fstat(self->fd_, &status) != 0) return AVERROR(errno);
            // Offsets from the end are usually negative: -100 in a file of 1000 bytes gives 900.
            self->position_ = status.st_size + offset;
            break;
        }
        default:
            return AVERROR(EINVAL);
    }
    return self->position_;
}

}  // namespace tarvelin::media::hls
