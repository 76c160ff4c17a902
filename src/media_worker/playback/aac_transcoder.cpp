/*
 * Re-encodes one span of an audio stream as stereo AAC. Packets pass through the decoder, the
 * resampler, a FIFO that regroups samples into encoder frames, and the encoder, whose packets go
 * to the sink if they start inside the span. Positions are counted in samples at the output rate,
 * from a grid that begins two frames before the cut. Call feed() with packets in stream order,
 * then finish() once, since it ends both codecs' input; satisfied() tells the caller when feeding
 * more has no effect.
 */
#include "media_worker/playback/aac_transcoder.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace tarvelin::media::hls {
namespace {

constexpr int AAC_FRAME = 1024;
constexpr std::int64_t BIT_RATE = 160'000;

// Keeps a listed input rate and turns the rest into 48000: 44100 stays, 11025 becomes 48000.
int output_rate(int input_rate) {
    static constexpr std::array<int, 8> RATES = {48000, 44100, 32000, 24000,
                                                 22050, 16000, 96000, 88200};
    return std::find(RATES.begin(), RATES.end(), input_rate) != RATES.end() ? input_rate : 48000;
}

}  // namespace

// Both codecs open here, so encoder() has its parameters before any sound is fed. The resampler
// waits for the first decoded frame, which tells the real sample format.
AacTranscoder::AacTranscoder(const AVStream* input, std::int64_t offset_us, std::int64_t start_us,
                             std::optional<std::int64_t> end_us)
    : input_time_base_(input->time_base), offset_us_(offset_us) {
    const AVCodec* decoder = avcodec_find_decoder(input->codecpar->codec_id);
    if (!decoder) throw MediaError("No decoder for this audio");
    decoder_.reset(avcodec_alloc_context3(decoder));
    if (!decoder_) throw std::bad_alloc();
    check_av(avcodec_parameters_to_context(decoder_.get(), input->codecpar),
             "Cannot set up the audio decoder");
    // The decoder needs the unit of the packet times to work out frame times, which push_samples()
    // reads in this same unit.
    decoder_->pkt_timebase = input->time_base;
    decoder_->thread_count = 1;
    check_av(avcodec_open2(decoder_.get(), decoder, nullptr), "Cannot open the audio decoder");

    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!aac) throw MediaError("No AAC encoder");
    encoder_.reset(avcodec_alloc_context3(aac));
    if (!encoder_) throw std::bad_alloc();
    const int rate = output_rate(decoder_->sample_rate > 0 ? decoder_->sample_rate : 48000);
    av_channel_layout_default(&encoder_->ch_layout, 2);
    encoder_->sample_rate = rate;
    encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder_->bit_rate = BIT_RATE;
    encoder_->time_base = AVRational{1, rate};
    // A global header puts the AAC configuration in the encoder's extradata, where the output
    // stream's parameters can take it, instead of in the packets.
    encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER | AV_CODEC_FLAG_BITEXACT;
    encoder_->thread_count = 1;
    check_av(avcodec_open2(encoder_.get(), aac, nullptr), "Cannot open the AAC encoder");

    fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, AAC_FRAME * 4));
    if (!fifo_) throw std::bad_alloc();

    // At 48000 Hz a cut at 6 s is sample 288000 and the grid starts at 285952. The encoder's
    // packets then stand at 284928, 285952, 286976 and 288000: the first three are dropped and the
    // fourth begins exactly on the cut.
    start_sample_ = av_rescale(start_us, rate, AV_TIME_BASE);
    if (end_us) end_sample_ = av_rescale(*end_us, rate, AV_TIME_BASE);
    // The encoder's first packet stands AAC_FRAME samples before its first input; two more
    // whole frames before the cut warm it up. Packets before the cut are dropped.
    grid_start_ = start_sample_ - 2 * AAC_FRAME;
}

void AacTranscoder::feed(const AVPacket* packet, const Sink& sink) {
    if (satisfied_) return;
    const int sent = avcodec_send_packet(decoder_.get(), packet);
    // A damaged packet costs its own sound, not the segment.
    if (sent < 0 && sent != AVERROR_INVALIDDATA) check_av(sent, "Cannot decode the audio");
    // Emptying the decoder after each packet leaves it ready to accept the next one.
    decode_frames(sink);
}

void AacTranscoder::decode_frames(const Sink& sink) {
    auto frame = make_frame();
    for (;;) {
        const int got = avcodec_receive_frame(decoder_.get(), frame.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
        // A frame that can't be decoded is skipped, and the loop asks for the one after it.
        if (got == AVERROR_INVALIDDATA) continue;
        check_av(got, "Cannot decode the audio");
        // Once satisfied, frames are still taken out of the decoder but go no further.
        if (!satisfied_) push_samples(frame.get(), sink);
        av_frame_unref(frame.get());
    }
}

void AacTranscoder::push_samples(const AVFrame* frame, const Sink& sink) {
    const int rate = encoder_->sample_rate;
    // Built once, from the first frame's layout, format and rate, and kept for the whole stream
    // because it carries filter state from frame to frame.
    if (!resampler_) {
        AVChannelLayout in_layout{};
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC ||
            frame->ch_layout.nb_channels == 0) {
            // Without a known layout, the usual one for the channel count is assumed, with at
            // least one channel.
            av_channel_layout_default(&in_layout, std::max(frame->ch_layout.nb_channels, 1));
        } else {
            check_av(av_channel_layout_copy(&in_layout, &frame->ch_layout), "Bad channel layout");
        }
        SwrContext* swr = nullptr;
        const int made = swr_alloc_set_opts2(&swr, &encoder_->ch_layout, AV_SAMPLE_FMT_FLTP, rate,
                                             &in_layout, static_cast<AVSampleFormat>(frame->format),
                                             frame->sample_rate, 0, nullptr);
        // Released before the result is checked, so a throw can't leak it.
        av_channel_layout_uninit(&in_layout);
        check_av(made, "Cannot set up the resampler");
        resampler_.reset(swr);
        check_av(swr_init(swr), "Cannot start the resampler");
    }

    // An upper bound that includes samples the resampler still holds; swr_convert returns the real
    // count.
    const int capacity = swr_get_out_samples(resampler_.get(), frame->nb_samples);
    if (capacity <= 0) return;
    std::vector<float> left(static_cast<std::size_t>(capacity)), right(left.size());
    std::uint8_t* planes[2] = {reinterpret_cast<std::uint8_t*>(left.data()),
                               reinterpret_cast<std::uint8_t*>(right.data())};
    const int made = check_av(
        swr_convert(resampler_.get(), planes, capacity,
                    const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples),
        "Cannot resample the audio");
    if (made <= 0) return;

    int skip = 0;
    if (!next_sample_) {
        // The first decoded sound fixes the position of the rest; later frames follow on
        // (a little jitter in a file's audio times must not open gaps).
        const std::int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE
                                     ? frame->best_effort_timestamp
                                     : frame->pts;
        // Frames are dropped until one has a time, since the grid position can't be known before
        // that.
        if (pts == AV_NOPTS_VALUE) return;
        const std::int64_t at = av_rescale_q(pts, input_time_base_, AV_TIME_BASE_Q) + offset_us_;
        std::int64_t first = av_rescale(at, rate, AV_TIME_BASE);
        if (first + made <= grid_start_) return;  // wholly before the pre-roll
        if (first < grid_start_) {
            // With the grid at 285952, a first frame of 1024 samples at 285000 loses its first 952
            // and keeps 72, so the FIFO starts exactly on the grid.
            skip = static_cast<int>(grid_start_ - first);
            first = grid_start_;
        } else if (first > grid_start_) {
            // Sound that begins late (or a first segment) is preceded by silence.
            const int silence =
                static_cast<int>(std::min<std::int64_t>(first - grid_start_, rate * 60));
            // For a segment starting at 0 the grid starts at -2048, so sound at 0 gets 2048 zeros
            // before it. The amount is capped at one minute, which bounds the buffer whatever time
            // the file claims.
            std::vector<float> zeros(static_cast<std::size_t>(silence), 0.0f);
            void* zero_planes[2] = {zeros.data(), zeros.data()};
            check_av(av_audio_fifo_write(fifo_.get(), zero_planes, silence), "Audio buffer");
            first = grid_start_ + silence;
        }
        next_sample_ = first;
    }
    void* data[2] = {left.data() + skip, right.data() + skip};
    check_av(av_audio_fifo_write(fifo_.get(), data, made - skip), "Audio buffer");
    *next_sample_ += made - skip;
    encode_available(false, sink);
    // Enough once the frame holding the end and the encoder's look-ahead are in.
    if (end_sample_ && *next_sample_ >= *end_sample_ + 2 * AAC_FRAME) satisfied_ = true;
}

// Encodes whole frames and leaves the remainder in the FIFO for the next call; `last` sends the
// remainder as a short frame. With 3000 samples, two frames of 1024 go out and 952 wait.
void AacTranscoder::encode_available(bool last, const Sink& sink) {
    auto frame = make_frame();
    while (av_audio_fifo_size(fifo_.get()) >= AAC_FRAME ||
           (last && av_audio_fifo_size(fifo_.get()) > 0)) {
        const int count = std::min(av_audio_fifo_size(fifo_.get()), AAC_FRAME);
        // Count, format and layout must be set before av_frame_get_buffer, which sizes the planes
        // from them. The unref below clears them, so they are set again on each pass.
        frame->nb_samples = count;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = encoder_->sample_rate;
        check_av(av_channel_layout_copy(&frame->ch_layout, &encoder_->ch_layout), "Layout");
        check_av(av_frame_get_buffer(frame.get(), 0), "Cannot allocate an audio frame");
        if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), count) < count) {
            throw MediaError("Cannot read the audio buffer");
        }
        // Times come from the count of samples encoded, not from the file, so the packets stay
        // evenly spaced on the grid.
        frame->pts = grid_start_ + encoded_;
        encoded_ += count;
        check_av(avcodec_send_frame(encoder_.get(), frame.get()), "Cannot encode the audio");
        av_frame_unref(frame.get());
        drain(sink);
    }
}

void AacTranscoder::drain(const Sink& sink) {
    auto packet = make_packet();
    for (;;) {
        const int got = avcodec_receive_packet(encoder_.get(), packet.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
        check_av(got, "Cannot encode the audio");
        const bool before = packet->pts < start_sample_;
        const bool after = end_sample_ && packet->pts >= *end_sample_;
        if (!before && !after) {
            // The last packet is cut to end where the next segment starts.
            if (end_sample_) {
                // For a span from 288000 to 576000, the last packet starts at 575744 and its
                // duration becomes 256 instead of 1024.
                packet->duration =
                    std::min<std::int64_t>(packet->duration > 0 ? packet->duration : AAC_FRAME,
                                           *end_sample_ - packet->pts);
            }
            packet->dts = packet->pts;
            sink(packet.get());
        }
        // The packet is reused, so a sink that keeps the data must take its own reference during
        // the call.
        av_packet_unref(packet.get());
    }
}

// Flushes in the order the sound travels: decoder, FIFO, then encoder. Ending the encoder earlier
// would make it refuse the samples still waiting in the FIFO.
void AacTranscoder::finish(const Sink& sink) {
    if (!satisfied_) {
        avcodec_send_packet(decoder_.get(), nullptr);  // only says whether it was drained
        decode_frames(sink);
    }
    encode_available(true, sink);
    const int sent = avcodec_send_frame(encoder_.get(), nullptr);
    if (sent < 0 && sent != AVERROR_EOF) check_av(sent, "Cannot finish the audio");
    drain(sink);
}

}  // namespace tarvelin::media::hls
