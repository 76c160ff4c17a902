#pragma once

#include "media_worker/playback/libav.hpp"

#include <functional>

namespace tarvelin::media::hls {

struct VideoTranscodeOptions {
    int max_height = 720;  // pictures taller than this are scaled down, never up
    int threads = 1;       // encoder threads
};

// Decodes one video stream and encodes every picture it is fed as H.264 (libx264), scaled to
// at most `max_height` lines. A segment is one closed group of pictures: its first picture is
// an IDR, there are no B-frames, and the pictures keep their original times.
class H264Transcoder {
  public:
    H264Transcoder(const AVStream* input, VideoTranscodeOptions options);

    const AVCodecContext* encoder() const { return encoder_.get(); }

    using Sink = std::function<void(AVPacket*)>;  // packets in the encoder's time base
    void feed(const AVPacket* packet, const Sink& sink);
    void finish(const Sink& sink);
    // Pictures encoded so far.
    int pictures() const { return pictures_; }

  private:
    void decode_frames(const Sink& sink);
    void encode(AVFrame* frame, const Sink& sink);
    void drain(const Sink& sink);

    CodecContextPtr decoder_;
    CodecContextPtr encoder_;
    SwsPtr scaler_;
    FramePtr scaled_;
    int pictures_ = 0;
};

}  // namespace tarvelin::media::hls
