#pragma once

#include "media_worker/playback/libav.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace tarvelin::media::hls {

// Decodes one audio stream and encodes the span [start_us, end_us) of it as stereo AAC, in
// 1024-sample packets on a grid that starts exactly at start_us. Segments are encoded by
// separate encoders, so each one starts with a little real sound before the cut (the
// encoder's priming and the decoder's overlap need it) and that pre-roll is trimmed off.
class AacTranscoder {
  public:
    // Microseconds of sound to decode before the cut.
    static constexpr std::int64_t PREROLL_US = 100'000;

    // Times are those written out (the file's own plus the index's offset). `offset_us` is
    // added to the input's times to get there.
    AacTranscoder(const AVStream* input, std::int64_t offset_us, std::int64_t start_us,
                  std::optional<std::int64_t> end_us);

    // The encoder, for the output stream's parameters.
    const AVCodecContext* encoder() const { return encoder_.get(); }
    // True once enough sound past the end has been fed.
    bool satisfied() const { return satisfied_; }

    using Sink = std::function<void(AVPacket*)>;  // packets in the encoder's time base
    void feed(const AVPacket* packet, const Sink& sink);
    void finish(const Sink& sink);

  private:
    void decode_frames(const Sink& sink);
    void push_samples(const AVFrame* frame, const Sink& sink);
    void encode_available(bool last, const Sink& sink);
    void drain(const Sink& sink);

    CodecContextPtr decoder_;
    CodecContextPtr encoder_;
    SwrPtr resampler_;
    FifoPtr fifo_;
    AVRational input_time_base_;
    std::int64_t offset_us_;
    std::int64_t start_sample_;  // the cut, in output samples
    std::optional<std::int64_t> end_sample_;
    std::int64_t grid_start_;                  // where the pre-roll begins
    std::optional<std::int64_t> next_sample_;  // position of the next sample into the FIFO
    std::int64_t encoded_ = 0;                 // samples handed to the encoder
    bool satisfied_ = false;
};

}  // namespace tarvelin::media::hls
