/*
 * Muxes packets into a fragmented MP4 held in memory, then cuts that output into an initialisation
 * part and a media part. Streams are added first, then the header is written, then packets, then
 * `finish`. The muxer's bytes pass through a custom AVIO context into `write_bytes`, which appends
 * them to the one string `finish` hands over. `split_fmp4` works on that string alone, walking its
 * top-level boxes.
 */
#include "media_worker/playback/fmp4_writer.hpp"

#include <cstring>
#include <utility>

namespace tarvelin::media::hls {
namespace {

constexpr int IO_BUFFER_SIZE = 64 * 1024;

// One fragment per output, cut when we say; the moov waits for the first packets (a copied
// AC-3 stream needs one to describe itself); the fragment's decode times stay the file's own.
constexpr const char* MOVFLAGS =
    "frag_custom+empty_moov+delay_moov+default_base_moof+frag_discont+skip_trailer";

}  // namespace

Fmp4Writer::Fmp4Writer() {
    check_av(avformat_alloc_output_context2(&format_, nullptr, "mp4", nullptr),
             "Cannot create the MP4 writer");
    auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_SIZE));
    if (!buffer) {
        avformat_free_context(format_);
        throw std::bad_alloc();
    }
    // `this` is the callback's opaque pointer, so the writer must stay at one address. There is no
    // seek callback: output can only be appended.
    io_ = avio_alloc_context(buffer, IO_BUFFER_SIZE, 1, this, nullptr, &Fmp4Writer::write_bytes,
                             nullptr);
    if (!io_) {
        av_free(buffer);
        avformat_free_context(format_);
        throw std::bad_alloc();
    }
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_BITEXACT;
    // Each segment is written by its own muxer: none may move the times it is given.
    format_->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
}

Fmp4Writer::~Fmp4Writer() {
    avformat_free_context(format_);
    // avio_context_free leaves the buffer alone, and libavformat may have replaced the one first
    // allocated, so it is freed through `io_`.
    if (io_) av_freep(&io_->buffer);
    avio_context_free(&io_);
}

AVStream* Fmp4Writer::add_stream() {
    AVStream* stream = avformat_new_stream(format_, nullptr);
    if (!stream) throw std::bad_alloc();
    return stream;
}

void Fmp4Writer::write_header() {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", MOVFLAGS, 0);
    const int result = avformat_write_header(format_, &options);
    av_dict_free(&options);
    check_av(result, "Cannot start the MP4 output");
    header_written_ = true;
}

void Fmp4Writer::write(AVPacket* packet) {
    check_av(av_interleaved_write_frame(format_, packet), "Cannot write a packet");
}

std::string Fmp4Writer::finish() {
    // The first null packet empties the interleaving queue into the muxer; the second flushes the
    // muxer itself. In the other order, packets still queued would miss that flush.
    check_av(av_interleaved_write_frame(format_, nullptr), "Cannot flush the packets");
    check_av(av_write_frame(format_, nullptr), "Cannot write the fragment");
    check_av(av_write_trailer(format_), "Cannot finish the MP4 output");
    avio_flush(io_);
    return std::move(output_);
}

int Fmp4Writer::write_bytes(void* opaque, std::uint8_t* data, int size) {
    static_cast<Fmp4Writer*>(opaque)->output_.append(reinterpret_cast<const char*>(data),
                                                     static_cast<std::size_t>(size));
    return size;
}

// With boxes ftyp 28, moov 700, moof 200 and mdat 5000 bytes long, `moof` is 728 and `media_end`
// 5928: the parts are 728 and 5200 bytes.
std::pair<std::string, std::string> split_fmp4(const std::string& output) {
    std::size_t at = 0;
    std::size_t moof = std::string::npos;
    std::size_t media_end = std::string::npos;
    std::string seen;
    while (at + 8 <= output.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(output.data() + at);
        std::uint64_t size = (std::uint64_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        const std::string_view type(output.data() + at + 4, 4);
        // Size 1 means a 64-bit size follows the type; size 0 means the box runs to the end. A 1
        // without room for the long size stays 1 and is refused below.
        if (size == 1 && at + 16 <= output.size()) {
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | p[i];
        } else if (size == 0) {
            size = output.size() - at;
        }
        // Comparing with the bytes left avoids overflow in `at + size`, and the minimum of 8 keeps
        // the walk moving forward.
        if (size < 8 || size > output.size() - at) throw MediaError("The MP4 output is damaged");
        seen.append(" ").append(type);
        if (type == "moof" && moof == std::string::npos) moof = at;
        if (type == "mdat" && moof != std::string::npos) {
            media_end = at + size;
            break;
        }
        at += size;
    }
    if (moof == std::string::npos || media_end == std::string::npos) {
        throw MediaError("The MP4 output holds no fragment:" + seen);
    }
    return {output.substr(0, moof), output.substr(moof, media_end - moof)};
}

}  // namespace tarvelin::media::hls
