#include "media_worker/playback/keyframe_scan.hpp"

#include "media_worker/playback/fd_input.hpp"

#include <algorithm>
#include <limits>

namespace tarvelin::media::hls {
namespace {

// The keyframes the container's index lists for the stream, by decode time for MP4 (its sample
// tables hold decode times) and presentation time otherwise.
std::vector<std::int64_t> indexed_keyframes(AVStream* stream) {
    std::vector<std::int64_t> keys;
    const int count = avformat_index_get_entries_count(stream);
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
        if (entry && (entry->flags & AVINDEX_KEYFRAME)) keys.push_back(entry->timestamp);
    }
    return keys;
}

void sort_unique(std::vector<std::int64_t>& keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// The end of the stream by its header's duration, or none.
std::optional<std::int64_t> declared_end(const AVFormatContext* format, const AVStream* stream) {
    const std::int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        return start + stream->duration;
    }
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
        const std::int64_t begin = format->start_time == AV_NOPTS_VALUE ? 0 : format->start_time;
        return av_rescale_q(begin + format->duration, AV_TIME_BASE_Q, stream->time_base);
    }
    return std::nullopt;
}

// Whether the container's index holds every keyframe. MP4's tables do. Matroska's cues do
// where the muxer wrote them; where it didn't, the index holds only the keyframes met while
// the streams were identified, which stop well short of the end.
bool complete(const KeyframeIndex& index, const std::vector<std::int64_t>& keys, std::int64_t end,
              bool matroska) {
    if (keys.empty()) return false;
    if (keys.size() == 1) return index.seconds(end - keys[0]) < 12;
    if (!matroska) return true;
    std::int64_t widest = 0;
    for (std::size_t i = 1; i < keys.size(); ++i) widest = std::max(widest, keys[i] - keys[i - 1]);
    return index.seconds(end - keys.back()) <= 2 * index.seconds(widest) + 1;
}

struct FirstPackets {
    std::int64_t earliest_dts_us = 0;  // of the video and audio streams, never above 0
    std::int64_t video_delay = 0;      // presentation minus decode time of the first picture
};

// What the first packets tell: how far decode times reach below zero, and how far the video's
// decode times trail its presentation times.
FirstPackets first_packets(FdInput& input, int video) {
    FirstPackets facts;
    bool video_seen = false;
    auto packet = make_packet();
    for (int seen = 0; seen < 64 && av_read_frame(input.context(), packet.get()) >= 0; ++seen) {
        const AVStream* stream = input.stream(packet->stream_index);
        const auto type = stream->codecpar->codec_type;
        if ((packet->stream_index == video || type == AVMEDIA_TYPE_AUDIO) &&
            packet->dts != AV_NOPTS_VALUE) {
            facts.earliest_dts_us =
                std::min(facts.earliest_dts_us,
                         av_rescale_q(packet->dts, stream->time_base, AV_TIME_BASE_Q));
        }
        if (packet->stream_index == video && !video_seen && packet->pts != AV_NOPTS_VALUE &&
            packet->dts != AV_NOPTS_VALUE) {
            facts.video_delay = packet->pts - packet->dts;
            video_seen = true;
        }
        av_packet_unref(packet.get());
    }
    return facts;
}

}  // namespace

KeyframeIndex build_keyframe_index(int fd) {
    KeyframeIndex index;
    {
        FdInput input(fd);
        AVFormatContext* format = input.context();
        const int video = input.video_stream();
        if (video < 0) throw MediaError("The file holds no video");
        AVStream* stream = input.stream(video);
        index.stream = video;
        index.time_base_num = stream->time_base.num;
        index.time_base_den = stream->time_base.den;

        const std::string_view name = format->iformat->name;
        const bool mp4 = name.find("mp4") != std::string_view::npos;
        const bool matroska = name.find("matroska") != std::string_view::npos;
        const auto end = declared_end(format, stream);
        std::vector<std::int64_t> keys;
        if ((mp4 || matroska) && end) {
            // Matroska reads its cues on the first seek (before any packet is read: reading
            // adds what it meets to the same index); MP4 has its tables from the start.
            if (matroska) av_seek_frame(format, video, 0, AVSEEK_FLAG_BACKWARD);
            keys = indexed_keyframes(stream);
            sort_unique(keys);
        }
        const FirstPackets first = first_packets(input, video);
        index.offset_us = -first.earliest_dts_us;
        if (!mp4) {
            // Decode times made from presentation times trail them by the reordering delay:
            // the offset keeps the first of them from going below zero.
            const AVRational rate =
                stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
            if (rate.num > 0 && rate.den > 0) {
                index.offset_us = std::max<std::int64_t>(
                    index.offset_us,
                    av_rescale_q(stream->codecpar->video_delay, av_inv_q(rate), AV_TIME_BASE_Q));
            }
        }
        if (complete(index, keys, *end, matroska)) {
            index.by_dts = mp4;
            index.keyframes = std::move(keys);
            // MP4's keyframe times are decode times: its end is measured the same way.
            index.end = std::max(mp4 ? *end - first.video_delay : *end, index.keyframes.back());
            return index;
        }
    }

    // One pass over the video's packets, from a fresh start; the other streams aren't even
    // handed to us.
    FdInput input(fd);
    AVFormatContext* format = input.context();
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (static_cast<int>(i) != index.stream) format->streams[i]->discard = AVDISCARD_ALL;
    }
    auto packet = make_packet();
    std::int64_t last_end = std::numeric_limits<std::int64_t>::min();
    for (;;) {
        const int read = av_read_frame(format, packet.get());
        if (read == AVERROR_EOF) break;
        check_av(read, "Cannot read the video");
        if (packet->stream_index == index.stream && packet->pts != AV_NOPTS_VALUE) {
            if ((packet->flags & AV_PKT_FLAG_KEY) && index.keyframes.size() < MAX_KEYFRAMES) {
                index.keyframes.push_back(packet->pts);
            }
            last_end =
                std::max(last_end, packet->pts + std::max<std::int64_t>(packet->duration, 0));
        }
        av_packet_unref(packet.get());
    }
    sort_unique(index.keyframes);
    if (index.keyframes.empty()) throw MediaError("The video has no keyframe");
    index.end = std::max(last_end, index.keyframes.back());
    return index;
}

}  // namespace tarvelin::media::hls
