/*
 * Converts one text subtitle stream into a WebVTT document without decoding it. Packets are read
 * to the end of the file, each payload is stripped of its codec's wrapping and converted to cue
 * text, and the packet's own time places the cue. The cues are gathered in memory and written out
 * together at the end.
 */
#include "media_worker/playback/embedded.hpp"

#include "media_shared/charset.hpp"
#include "media_shared/webvtt.hpp"
#include "media_worker/playback/fd_input.hpp"

#include <algorithm>
#include <limits>

namespace tarvelin::media::subtitles {

using hls::MediaError;

std::string embedded_subtitles_to_webvtt(int fd, int stream) {
    hls::FdInput input(fd);
    AVFormatContext* format = input.context();
    // The range is tested first because the index is used right after it.
    if (stream < 0 || stream >= static_cast<int>(format->nb_streams) ||
        input.stream(stream)->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) {
        throw MediaError("No such subtitle stream");
    }
    const AVCodecID codec = input.stream(stream)->codecpar->codec_id;
    const bool ass = codec == AV_CODEC_ID_ASS || codec == AV_CODEC_ID_SSA;
    if (!ass && codec != AV_CODEC_ID_SUBRIP && codec != AV_CODEC_ID_TEXT &&
        codec != AV_CODEC_ID_MOV_TEXT && codec != AV_CODEC_ID_WEBVTT) {
        throw MediaError("The subtitles are pictures, not text");
    }
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        // The demuxer may then skip the other streams' packets; the loop still checks
        // stream_index.
        if (static_cast<int>(i) != stream) format->streams[i]->discard = AVDISCARD_ALL;
    }
    const AVRational tb = input.stream(stream)->time_base;
    const AVRational ms{1, 1000};

    std::vector<Cue> cues;
    auto packet = hls::make_packet();
    for (;;) {
        const int read = av_read_frame(format, packet.get());
        if (read == AVERROR_EOF) break;
        hls::check_av(read, "Cannot read the subtitles");
        // A packet without a time can't be placed, so it yields no cue.
        if (packet->stream_index == stream && packet->pts != AV_NOPTS_VALUE && packet->size > 0) {
            std::string_view data(reinterpret_cast<const char*>(packet->data),
                                  static_cast<std::size_t>(packet->size));
            if (codec == AV_CODEC_ID_MOV_TEXT) {
                // A 16-bit length, then the text; style boxes may follow.
                const std::size_t length = data.size() >= 2
                                               ? (static_cast<unsigned char>(data[0]) << 8) |
                                                     static_cast<unsigned char>(data[1])
                                               : 0;
                // Bytes 00 05 followed by "Hello" and a style box give just "Hello". The clamped
                // start keeps substr from throwing on a packet shorter than two bytes, and a
                // length past the end stops at the end.
                data = data.substr(std::min<std::size_t>(2, data.size()), length);
            }
            // Trailing NULs pad some muxers' packets.
            while (!data.empty() && data.back() == '\0') data.remove_suffix(1);
            std::string text;
            if (ass) {
                // Matroska's ASS packets: ReadOrder, Layer, Style, Name, MarginL, MarginR,
                // MarginV, Effect, Text.
                std::string_view rest = data;
                // Skips eight commas and no more, because the text may hold commas itself:
                // "4,0,Default,,0,0,0,,Hi, you" leaves "Hi, you". With fewer commas nothing is
                // left.
                for (int field = 0; field < 8 && !rest.empty(); ++field) {
                    const auto comma = rest.find(',');
                    rest = comma == std::string_view::npos ? std::string_view()
                                                           : rest.substr(comma + 1);
                }
                text = ass_text_to_cue_text(to_utf8(rest));
            } else {
                text = srt_text_to_cue_text(to_utf8(data));
            }
            const std::int64_t start = av_rescale_q(packet->pts, tb, ms);
            // A packet that states no duration is shown for three seconds.
            const std::int64_t length =
                packet->duration > 0 ? av_rescale_q(packet->duration, tb, ms) : 3000;
            if (!text.empty()) cues.push_back({start, start + length, std::move(text)});
        }
        av_packet_unref(packet.get());
    }
    return write_webvtt(std::move(cues));
}

}  // namespace tarvelin::media::subtitles
