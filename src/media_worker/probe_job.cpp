// probe: what a media file holds — container, duration, size and each stream — as JSON.

#include "media_worker/av_input.hpp"
#include "media_worker/codec_string.hpp"
#include "media_worker/jobs.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
}

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>

namespace tarvelin::media_worker {
namespace {

namespace json = boost::json;

// Seconds with at most microsecond precision, as a person writes them.
json::value seconds(double value) {
    // JSON has no NaN or infinity, so these become null, as does a negative value.
    if (!std::isfinite(value) || value < 0) return nullptr;
    // Scales to whole millionths, rounds, and scales back: 1.23456789 becomes 1234568 and then
    // 1.234568. describe() uses the same rounding for frame rates.
    return std::round(value * 1e6) / 1e6;
}

// A missing tag and an empty one both give null, so a reader has one case to handle. The text is
// copied into the JSON string and doesn't depend on the dictionary afterwards.
json::value tag(const AVDictionary* metadata, const char* name) {
    const AVDictionaryEntry* entry = av_dict_get(metadata, name, nullptr, 0);
    if (!entry || !entry->value || !*entry->value) return nullptr;
    return json::string(entry->value);
}

const char* kind_of(const AVStream& stream) {
    // Must come before the switch: cover art is stored as a stream of video type and would
    // otherwise be listed as "video".
    if (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) return "cover";
    switch (stream.codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            return "video";
        case AVMEDIA_TYPE_AUDIO:
            return "audio";
        case AVMEDIA_TYPE_SUBTITLE:
            return "subtitle";
        case AVMEDIA_TYPE_ATTACHMENT:
            return "attachment";
        default:
            return "data";
    }
}

json::object describe(const AVStream& stream) {
    const AVCodecParameters& codec = *stream.codecpar;
    // Null when FFmpeg has no entry for the codec id; both uses below check for that.
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec.codec_id);
    json::object out;
    out["index"] = stream.index;
    out["kind"] = kind_of(stream);
    out["codec"] = descriptor ? json::value(descriptor->name) : json::value(nullptr);
    const std::string rfc6381 = codec_string(codec);
    out["codec_string"] = rfc6381.empty() ? json::value(nullptr) : json::value(rfc6381);
    const char* profile = avcodec_profile_name(codec.codec_id, codec.profile);
    out["profile"] = profile ? json::value(profile) : json::value(nullptr);
    if (codec.codec_type == AVMEDIA_TYPE_VIDEO) {
        out["width"] = codec.width;
        out["height"] = codec.height;
        // The average rate has a zero numerator when unknown; r_frame_rate, FFmpeg's guess at the
        // base rate, then stands in.
        const AVRational rate =
            stream.avg_frame_rate.num ? stream.avg_frame_rate : stream.r_frame_rate;
        // The denominator is tested too, since av_q2d divides by it. 24000/1001 comes out as
        // 23.976024.
        out["frame_rate"] = rate.num && rate.den ? seconds(av_q2d(rate)) : json::value(nullptr);
    } else if (codec.codec_type == AVMEDIA_TYPE_AUDIO) {
        out["channels"] = codec.ch_layout.nb_channels;
        out["sample_rate"] = codec.sample_rate;
    } else if (codec.codec_type == AVMEDIA_TYPE_SUBTITLE) {
        // Tells subtitles stored as pictures from those stored as characters, by the codec's
        // properties and not its name.
        const bool bitmap = descriptor && (descriptor->props & AV_CODEC_PROP_BITMAP_SUB);
        out["subtitle"] = bitmap ? "bitmap" : "text";
    }
    out["language"] = tag(stream.metadata, "language");
    out["title"] = tag(stream.metadata, "title");
    out["default"] = (stream.disposition & AV_DISPOSITION_DEFAULT) != 0;
    // Unlike the fields above, the key is left out altogether when the stream states no duration,
    // so readers must allow for its absence.
    if (stream.duration != AV_NOPTS_VALUE) {
        // Stream durations count ticks of the stream's own time base: 5400000 ticks of 1/90000 are
        // 60 seconds.
        out["duration"] = seconds(double(stream.duration) * av_q2d(stream.time_base));
    }
    return out;
}

}  // namespace

// Gathers everything into one object and sends it last, so an exception on the way leaves no
// partial reply. The streams keep the container's order, and each also carries its own index.
void probe_job(Job& job, ReplyWriter& out) {
    AvInput input(job.fd());
    AVFormatContext* format = input.format();
    json::object result;
    // FFmpeg's demuxer name, which can be a comma-separated list such as
    // "mov,mp4,m4a,3gp,3g2,mj2".
    result["container"] = format->iformat->name;
    // The container's duration is in AV_TIME_BASE units (microseconds), not in a stream's time
    // base: 90500000 gives 90.5.
    result["duration"] = format->duration == AV_NOPTS_VALUE
                             ? json::value(nullptr)
                             : seconds(double(format->duration) / AV_TIME_BASE);
    result["size"] = input.size();
    result["bit_rate"] =
        format->bit_rate > 0 ? json::value(format->bit_rate) : json::value(nullptr);
    json::array streams;
    for (unsigned i = 0; i < format->nb_streams; ++i)
        streams.push_back(describe(*format->streams[i]));
    result["streams"] = std::move(streams);
    out.head("application/json");
    out.write(json::serialize(result));
}

}  // namespace tarvelin::media_worker
