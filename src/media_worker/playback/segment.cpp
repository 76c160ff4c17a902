#include "media_worker/playback/segment.hpp"

#include "media_worker/playback/aac_transcoder.hpp"
#include "media_worker/playback/fd_input.hpp"
#include "media_worker/playback/fmp4_writer.hpp"

#include <algorithm>
#include <limits>
#include <memory>

namespace tarvelin::media::hls {
namespace {

// Reading stops this long past the end of the segment even if a stream never got there (a
// file whose audio ends before its video).
constexpr std::int64_t OVERRUN_US = 10'000'000;

// Collects a segment's video packets and writes them when it is complete: decode times are
// made here where the container has none (Matroska stores presentation times only, and after
// a seek the demuxer can't guess the first ones), and the last picture is made to last until
// the next segment begins.
class VideoCollector {
  public:
    // `delay`: how far decode times trail presentation times in this file (0 without
    // B-frames); `synthesize`: make decode times from the presentation times.
    VideoCollector(AVRational tb, std::int64_t frame_duration, std::int64_t delay, bool synthesize)
        : tb_(tb), frame_duration_(frame_duration), delay_(delay), synthesize_(synthesize) {}

    void push(AVPacket* packet) {
        auto copy = make_packet();
        av_packet_move_ref(copy.get(), packet);
        packets_.push_back(std::move(copy));
    }
    std::size_t size() const { return packets_.size(); }

    // `end`: the next segment's first keyframe time (by the index's measure), if any.
    void write(Fmp4Writer& writer, AVStream* out, std::optional<std::int64_t> end,
               bool end_is_dts) {
        if (packets_.empty()) return;
        std::int64_t delay = delay_;
        if (synthesize_) {
            std::vector<std::int64_t> times;
            for (const auto& p : packets_) times.push_back(p->pts);
            std::sort(times.begin(), times.end());
            // A file that says it has no B-frames and has them still gets valid times.
            for (std::size_t i = 0; i < packets_.size(); ++i) {
                delay = std::max(delay, times[i] - packets_[i]->pts);
            }
            for (std::size_t i = 0; i < packets_.size(); ++i) packets_[i]->dts = times[i] - delay;
        }
        for (std::size_t i = 0; i + 1 < packets_.size(); ++i) {
            const std::int64_t step = packets_[i + 1]->dts - packets_[i]->dts;
            if (step > 0) packets_[i]->duration = step;
        }
        AVPacket* last = packets_.back().get();
        std::optional<std::int64_t> end_dts;
        if (end) end_dts = end_is_dts ? *end : *end - delay;
        if (end_dts && *end_dts > last->dts) {
            last->duration = *end_dts - last->dts;
        } else if (last->duration <= 0) {
            last->duration = frame_duration_;
        }
        for (auto& p : packets_) {
            p->stream_index = out->index;
            p->pos = -1;
            av_packet_rescale_ts(p.get(), tb_, out->time_base);
            writer.write(p.get());
        }
        packets_.clear();
    }

  private:
    AVRational tb_;
    std::int64_t frame_duration_;
    std::int64_t delay_;
    bool synthesize_;
    std::vector<PacketPtr> packets_;
};

void shift(AVPacket* packet, std::int64_t offset) {
    if (packet->pts != AV_NOPTS_VALUE) packet->pts += offset;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts += offset;
}

}  // namespace

std::string make_hls_part(int fd, const PartRequest& request) {
    FdInput input(fd);
    AVFormatContext* format = input.context();
    if (request.video_stream < 0 || request.video_stream >= static_cast<int>(format->nb_streams) ||
        input.stream(request.video_stream)->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
        throw MediaError("The video stream is not where the index says");
    }
    AVStream* video_in = input.stream(request.video_stream);
    const AVRational key_tb{request.time_base_num, request.time_base_den};
    if (av_cmp_q(key_tb, video_in->time_base) != 0) {
        throw MediaError("The video's time base is not what the index says");
    }

    int audio = -1;
    if (!request.audio_stream) {
        const auto audios = input.audio_streams();
        if (!audios.empty()) audio = audios.front();
    } else if (*request.audio_stream >= 0) {
        audio = *request.audio_stream;
        if (audio >= static_cast<int>(format->nb_streams) ||
            input.stream(audio)->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
            throw MediaError("No such audio stream");
        }
    }
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const int index = static_cast<int>(i);
        format->streams[i]->discard =
            index == request.video_stream || index == audio ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }

    const std::int64_t video_offset = av_rescale_q(request.offset_us, AV_TIME_BASE_Q, key_tb);
    const std::int64_t start_us =
        av_rescale_q(request.start, key_tb, AV_TIME_BASE_Q) + request.offset_us;
    std::optional<std::int64_t> end_us;
    if (request.end)
        end_us = av_rescale_q(*request.end, key_tb, AV_TIME_BASE_Q) + request.offset_us;
    // The initialisation part needs only the first packets: the muxer describes the streams
    // from them.
    const std::optional<std::int64_t> audio_end_us =
        request.init ? std::optional<std::int64_t>(start_us + 1) : end_us;

    Fmp4Writer writer;
    std::unique_ptr<H264Transcoder> video_coder;
    AVStream* video_out = writer.add_stream();
    AVRational video_out_tb = video_in->time_base;
    if (request.transcode_video) {
        video_coder = std::make_unique<H264Transcoder>(video_in, request.video);
        check_av(avcodec_parameters_from_context(video_out->codecpar, video_coder->encoder()),
                 "Cannot describe the video");
        video_out_tb = video_coder->encoder()->time_base;
    } else {
        check_av(avcodec_parameters_copy(video_out->codecpar, video_in->codecpar),
                 "Cannot describe the video");
        // Browsers and Apple's players want HEVC tagged hvc1 (parameter sets in the sample
        // entry), which is what a copy from MP4 or Matroska carries.
        video_out->codecpar->codec_tag =
            video_in->codecpar->codec_id == AV_CODEC_ID_HEVC ? MKTAG('h', 'v', 'c', '1') : 0;
    }
    video_out->time_base = video_out_tb;

    std::unique_ptr<AacTranscoder> audio_coder;
    AVStream* audio_out = nullptr;
    AVRational audio_out_tb{};
    if (audio >= 0) {
        AVStream* audio_in = input.stream(audio);
        audio_out = writer.add_stream();
        if (request.transcode_audio) {
            audio_coder = std::make_unique<AacTranscoder>(audio_in, request.offset_us, start_us,
                                                          audio_end_us);
            check_av(avcodec_parameters_from_context(audio_out->codecpar, audio_coder->encoder()),
                     "Cannot describe the audio");
            audio_out_tb = audio_coder->encoder()->time_base;
        } else {
            check_av(avcodec_parameters_copy(audio_out->codecpar, audio_in->codecpar),
                     "Cannot describe the audio");
            audio_out->codecpar->codec_tag = 0;
            audio_out_tb = audio_in->time_base;
        }
        audio_out->time_base = audio_out_tb;
        if (audio_in->metadata) av_dict_copy(&audio_out->metadata, audio_in->metadata, 0);
    }
    writer.write_header();
    // The muxer may have chosen its own time bases.
    video_out_tb = video_out->time_base;
    if (audio_out) audio_out_tb = audio_out->time_base;

    const AVRational frame_rate =
        video_in->avg_frame_rate.num > 0 ? video_in->avg_frame_rate : video_in->r_frame_rate;
    const std::int64_t frame_duration =
        frame_rate.num > 0 ? av_rescale_q(1, av_inv_q(frame_rate), key_tb) : 1;
    const AVRational queue_tb = video_coder ? video_coder->encoder()->time_base : key_tb;
    // Matroska's decode times are made from its presentation times, trailing them by the
    // reordering delay its header declares, the same for every segment.
    const bool synthesize = !request.transcode_video && !request.by_dts;
    const std::int64_t reorder_delay =
        synthesize ? std::int64_t(video_in->codecpar->video_delay) * frame_duration : 0;
    VideoCollector video_queue(queue_tb, av_rescale_q(frame_duration, key_tb, queue_tb),
                               reorder_delay, synthesize);

    auto write_audio = [&](AVPacket* packet) {
        packet->stream_index = audio_out->index;
        packet->pos = -1;
        av_packet_rescale_ts(packet, audio_coder->encoder()->time_base, audio_out_tb);
        writer.write(packet);
    };
    auto write_video = [&](AVPacket* packet) {
        shift(packet, av_rescale_q(request.offset_us, AV_TIME_BASE_Q, queue_tb));
        video_queue.push(packet);
    };

    // Seek to the segment's keyframe; sound to be re-encoded needs a little from before it.
    std::int64_t seek_to = request.start;
    if (audio_coder && !request.init) {
        seek_to -= av_rescale_q(AacTranscoder::PREROLL_US, AV_TIME_BASE_Q, key_tb);
    }
    if (av_seek_frame(format, request.video_stream, seek_to, AVSEEK_FLAG_BACKWARD) < 0) {
        // A container without an index to seek by (Matroska without cues) is read from the
        // start; the packets before the segment are passed over unread by any decoder.
        check_av(av_seek_frame(format, -1, 0, AVSEEK_FLAG_BYTE | AVSEEK_FLAG_BACKWARD),
                 "Cannot seek to the segment");
    }

    bool video_started = false;
    bool video_done = false;
    bool audio_done = audio < 0;
    auto packet = make_packet();
    for (;;) {
        const int read = av_read_frame(format, packet.get());
        if (read == AVERROR_EOF) break;
        check_av(read, "Cannot read the file");
        const int index = packet->stream_index;
        if (index == request.video_stream && !video_done) {
            const std::int64_t key = request.by_dts ? packet->dts : packet->pts;
            const bool keyframe = (packet->flags & AV_PKT_FLAG_KEY) && key != AV_NOPTS_VALUE;
            if (!video_started && keyframe && key >= request.start) video_started = true;
            if (video_started && keyframe && request.end && key >= *request.end &&
                video_queue.size() + (video_coder ? video_coder->pictures() : 0) > 0) {
                video_done = true;
            } else if (video_started) {
                if (video_coder) {
                    video_coder->feed(packet.get(), write_video);
                    if (request.init && video_coder->pictures() > 0) video_done = true;
                } else {
                    shift(packet.get(), video_offset);
                    video_queue.push(packet.get());
                    if (request.init) video_done = true;
                }
            }
        } else if (index == audio && !audio_done) {
            const AVRational tb = input.stream(audio)->time_base;
            const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (pts != AV_NOPTS_VALUE) {
                const std::int64_t at = av_rescale_q(pts, tb, AV_TIME_BASE_Q) + request.offset_us;
                if (audio_coder) {
                    audio_coder->feed(packet.get(), write_audio);
                    audio_done = audio_coder->satisfied();
                } else if (!request.init && end_us && at >= *end_us) {
                    audio_done = true;
                } else if (at >= start_us) {
                    shift(packet.get(), av_rescale_q(request.offset_us, AV_TIME_BASE_Q, tb));
                    packet->stream_index = audio_out->index;
                    packet->pos = -1;
                    av_packet_rescale_ts(packet.get(), tb, audio_out_tb);
                    writer.write(packet.get());
                    if (request.init) audio_done = true;
                }
                if (end_us && at > *end_us + OVERRUN_US) audio_done = true;
            }
        }
        av_packet_unref(packet.get());
        if (video_done && audio_done) break;
    }
    if (video_coder) video_coder->finish(write_video);
    if (audio_coder) audio_coder->finish(write_audio);
    std::optional<std::int64_t> video_end;
    if (request.end && !request.init) {
        video_end = av_rescale_q(*request.end + video_offset, key_tb, queue_tb);
    }
    if (video_queue.size() == 0) throw MediaError("The segment holds no video");
    video_queue.write(writer, video_out, video_end, request.by_dts || request.transcode_video);

    auto [init, media] = split_fmp4(writer.finish());
    return request.init ? std::move(init) : std::move(media);
}

}  // namespace tarvelin::media::hls
