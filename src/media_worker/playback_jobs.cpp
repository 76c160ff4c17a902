// Playback's jobs: a video's keyframe index, one piece (init or segment) of its HLS stream,
// and one embedded text subtitle stream as WebVTT. The work itself is in playback/.

#include "media_worker/jobs.hpp"
#include "media_worker/playback/embedded.hpp"
#include "media_worker/playback/keyframe_scan.hpp"
#include "media_worker/playback/segment.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tarvelin::media_worker {
namespace {

namespace json = boost::json;

// Reports a missing or mistyped parameter as `failed`, which keeps a malformed request apart from
// the `unsupported` that media_work gives for the file itself. Being noreturn, it can end
// integer() without a return value.
[[noreturn]] void bad_params(const char* name) {
    throw JobError(media::JobFailureCode::failed, std::string("bad job parameter: ") + name);
}

// Takes whole numbers only: a string, a bool or a floating value such as 3.0 is refused, not
// converted.
std::int64_t integer(const json::object& params, const char* name) {
    const json::value* value = params.if_contains(name);
    if (!value) bad_params(name);
    if (const auto* i = value->if_int64()) return *i;
    // Boost.JSON can hold a positive number as unsigned. 5 stored that way is accepted, while
    // anything above INT64_MAX would turn negative in the cast and is refused.
    if (const auto* u = value->if_uint64(); u && *u <= INT64_MAX)
        return static_cast<std::int64_t>(*u);
    bad_params(name);
}

// Absent and null both mean "not given"; a value of the wrong type still fails through integer().
std::optional<std::int64_t> optional_integer(const json::object& params, const char* name) {
    const json::value* value = params.if_contains(name);
    if (!value || value->is_null()) return std::nullopt;
    return integer(params, name);
}

// Absent means false, but null is refused here, unlike in optional_integer.
bool flag(const json::object& params, const char* name) {
    const json::value* value = params.if_contains(name);
    if (!value) return false;
    if (!value->is_bool()) bad_params(name);
    return value->get_bool();
}

// What can't be made of this file is the file's fault, not the worker's.
template <typename Work>
auto media_work(Work&& work) {
    // Only MediaError is translated; any other exception passes through unchanged.
    try {
        return work();
    } catch (const media::hls::MediaError& error) {
        throw JobError(media::JobFailureCode::unsupported, error.what());
    }
}

}  // namespace

void hls_index_job(Job& job, ReplyWriter& out) {
    // The index is built and serialized in full before the head goes out, so a file that fails
    // throws while nothing has been written yet.
    const std::string text = media_work(
        [&] { return media::hls::serialize(media::hls::build_keyframe_index(job.fd())); });
    out.head("text/plain");
    out.write(text);
}

void hls_part_job(Job& job, ReplyWriter& out) {
    const json::object& p = job.params;
    media::hls::PartRequest request;
    request.video_stream = static_cast<int>(integer(p, "video_stream"));
    request.time_base_num = static_cast<int>(integer(p, "time_base_num"));
    request.time_base_den = static_cast<int>(integer(p, "time_base_den"));
    // Both halves must be positive, as in 1/90000: a zero or negative one gives no usable tick
    // length.
    if (request.time_base_num <= 0 || request.time_base_den <= 0) bad_params("time_base");
    request.by_dts = flag(p, "by_dts");
    request.offset_us = integer(p, "offset_us");
    request.start = integer(p, "start");
    request.end = optional_integer(p, "end");
    request.init = flag(p, "init");
    // When absent, the request keeps its empty optional, which is a different choice from the
    // explicit -1.
    if (auto audio = optional_integer(p, "audio_stream"))
        request.audio_stream = static_cast<int>(*audio);
    request.transcode_audio = flag(p, "transcode_audio");
    request.transcode_video = flag(p, "transcode_video");
    if (auto height = optional_integer(p, "max_height")) {
        // Checked while still 64 bits wide, so the cast below can't change the value: 720 passes,
        // 8 and 10000 are refused. Without the parameter the default of VideoTranscodeOptions
        // stands.
        if (*height < 16 || *height > 8640) bad_params("max_height");
        request.video.max_height = static_cast<int>(*height);
    }
    // Fixed here and not read from the parameters, so a request can't ask for more threads.
    request.video.threads = 1;
    const std::string part =
        media_work([&] { return media::hls::make_hls_part(job.fd(), request); });
    out.head("video/mp4");
    out.write(part);
}

void subtitle_stream_job(Job& job, ReplyWriter& out) {
    const int stream = static_cast<int>(integer(job.params, "stream"));
    const std::string vtt = media_work(
        [&] { return media::subtitles::embedded_subtitles_to_webvtt(job.fd(), stream); });
    out.head("text/vtt; charset=utf-8");
    out.write(vtt);
}

}  // namespace tarvelin::media_worker
