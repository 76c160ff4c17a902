/*
 * Re-encodes one video stream by passing packets through a decoder, a scaler and an encoder.
 * `feed` sends a packet and `decode_frames` takes out every picture that is ready; `encode` scales
 * each one and submits it, and `drain` gives the finished packets to the sink. The count of
 * submitted pictures decides which one is forced to be intra. `finish` must come last, since it
 * puts both codecs into draining.
 */
#include "media_worker/playback/h264_transcoder.hpp"

#include <algorithm>

namespace tarvelin::media::hls {

H264Transcoder::H264Transcoder(const AVStream* input, VideoTranscodeOptions options) {
    const AVCodec* decoder = avcodec_find_decoder(input->codecpar->codec_id);
    if (!decoder) throw MediaError("No decoder for this video");
    decoder_.reset(avcodec_alloc_context3(decoder));
    if (!decoder_) throw std::bad_alloc();
    check_av(avcodec_parameters_to_context(decoder_.get(), input->codecpar),
             "Cannot set up the video decoder");
    decoder_->pkt_timebase = input->time_base;
    decoder_->thread_count = 1;
    check_av(avcodec_open2(decoder_.get(), decoder, nullptr), "Cannot open the video decoder");
    if (decoder_->width <= 0 || decoder_->height <= 0) throw MediaError("The video has no size");

    // Both sides are made even because 4:2:0 chroma halves them. For 854x480 with a limit of 360,
    // the width rescales to 641 and becomes 640.
    const int height = std::min(decoder_->height, std::max(options.max_height, 2)) & ~1;
    int width = static_cast<int>(av_rescale(decoder_->width, height, decoder_->height));
    width = std::max(width & ~1, 2);

    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    if (!x264) throw MediaError("No H.264 encoder (libx264)");
    encoder_.reset(avcodec_alloc_context3(x264));
    if (!encoder_) throw std::bad_alloc();
    encoder_->width = width;
    encoder_->height = height;
    encoder_->pix_fmt = AV_PIX_FMT_YUV420P;
    // Sharing the input's time base lets `encode` pass picture times on without rescaling.
    encoder_->time_base = input->time_base;
    if (input->avg_frame_rate.num > 0) encoder_->framerate = input->avg_frame_rate;
    encoder_->sample_aspect_ratio = decoder_->sample_aspect_ratio;
    encoder_->gop_size = 100000;  // one IDR, at the start of the segment
    encoder_->max_b_frames = 0;   // decode order is presentation order: segments join cleanly
    encoder_->thread_count = std::max(options.threads, 1);
    // Puts the parameter sets in the encoder's extradata, where the MP4 muxer takes them from for
    // the sample entry.
    encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* settings = nullptr;
    av_dict_set(&settings, "preset", "veryfast", 0);
    av_dict_set(&settings, "crf", "23", 0);
    av_dict_set(&settings, "profile", "high", 0);
    const int opened = avcodec_open2(encoder_.get(), x264, &settings);
    av_dict_free(&settings);
    check_av(opened, "Cannot open the H.264 encoder");
    scaled_ = make_frame();
}

void H264Transcoder::feed(const AVPacket* packet, const Sink& sink) {
    const int sent = avcodec_send_packet(decoder_.get(), packet);
    // A damaged packet is passed over rather than ending the segment. Emptying the decoder after
    // each packet makes room for the next.
    if (sent < 0 && sent != AVERROR_INVALIDDATA) check_av(sent, "Cannot decode the video");
    decode_frames(sink);
}

void H264Transcoder::decode_frames(const Sink& sink) {
    auto frame = make_frame();
    for (;;) {
        const int got = avcodec_receive_frame(decoder_.get(), frame.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
        if (got == AVERROR_INVALIDDATA) continue;
        check_av(got, "Cannot decode the video");
        encode(frame.get(), sink);
        av_frame_unref(frame.get());
    }
}

void H264Transcoder::encode(AVFrame* frame, const Sink& sink) {
    const std::int64_t pts =
        frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
    // A picture with no usable time is dropped and not counted, so the next one can still become
    // the first.
    if (pts == AV_NOPTS_VALUE) return;
    // The call reuses the old context or frees it and makes another, so ownership is released
    // first; otherwise it could be freed twice. This also follows a change of picture size or
    // format mid-stream.
    scaler_.reset(sws_getCachedContext(scaler_.release(), frame->width, frame->height,
                                       static_cast<AVPixelFormat>(frame->format), encoder_->width,
                                       encoder_->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                       nullptr, nullptr));
    if (!scaler_) throw MediaError("Cannot scale the video");
    // The encoder may still hold a reference to the previous picture, so each gets a new buffer.
    // Unref also clears the format and size, which the allocation needs set again.
    av_frame_unref(scaled_.get());
    scaled_->format = AV_PIX_FMT_YUV420P;
    scaled_->width = encoder_->width;
    scaled_->height = encoder_->height;
    check_av(av_frame_get_buffer(scaled_.get(), 0), "Cannot allocate a picture");
    check_av(sws_scale(scaler_.get(), frame->data, frame->linesize, 0, frame->height, scaled_->data,
                       scaled_->linesize),
             "Cannot scale the picture");
    scaled_->pts = pts;
    scaled_->pict_type = pictures_ == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    check_av(avcodec_send_frame(encoder_.get(), scaled_.get()), "Cannot encode the video");
    // Counts pictures submitted, not packets produced: the encoder may hold some back, so the
    // count can run ahead of what the sink has seen.
    ++pictures_;
    drain(sink);
}

void H264Transcoder::drain(const Sink& sink) {
    auto packet = make_packet();
    for (;;) {
        const int got = avcodec_receive_packet(encoder_.get(), packet.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
        check_av(got, "Cannot encode the video");
        // The packet is only lent for the call. A sink may move its contents out, as the unref
        // after it accepts an empty packet.
        sink(packet.get());
        av_packet_unref(packet.get());
    }
}

void H264Transcoder::finish(const Sink& sink) {
    avcodec_send_packet(decoder_.get(), nullptr);  // only says whether it was drained
    // Pictures the decoder held back must reach the encoder before its null frame, after which it
    // takes no more.
    decode_frames(sink);
    const int sent = avcodec_send_frame(encoder_.get(), nullptr);
    if (sent < 0 && sent != AVERROR_EOF) check_av(sent, "Cannot finish the video");
    drain(sink);
}

}  // namespace tarvelin::media::hls
