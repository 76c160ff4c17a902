/*
 * Serves a film as HLS and its embedded subtitles as WebVTT. One HLS route gives the playlist when
 * asked for neither part nor segment; the playlist's URIs carry the file's identity and the codec
 * choice, and lead back to the same route for the init part or a numbered segment. Each request
 * works out the segment plan again from the keyframe index, so no state is kept per player. The
 * index and the subtitles go through cached_job, while HLS parts are run directly, with a
 * transcode slot held for segments whose video is made anew.
 */
#include "media/playback/hls_route.hpp"

#include "common/blocking.hpp"
#include "http/http_error.hpp"
#include "media/hls/playlist.hpp"
#include "media/media_file.hpp"
#include "media/media_routes.hpp"
#include "media_shared/keyframe_index.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelin::media::playback {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Counts up only from a value seen below the limit. A failed exchange reloads used, and the loop
// tests it again: with a limit of 2 and one slot taken, two callers may both read 1, but one makes
// it 2 and the other then reads 2 and gets false. A plain add after the test could pass the limit.
bool TranscodeSlots::try_acquire() {
    std::size_t used = used_.load();
    while (used < limit_) {
        if (used_.compare_exchange_weak(used, used + 1)) return true;
    }
    return false;
}

// Call once for each try_acquire that returned true; nothing here checks the count.
void TranscodeSlots::release() {
    used_.fetch_sub(1);
}

namespace {

// Holds one transcode slot for as long as it lives.
class SlotHold {
  public:
    // Takes over a slot already acquired; it does not acquire one itself. A null pointer holds
    // nothing.
    explicit SlotHold(TranscodeSlots* slots) : slots_(slots) {}
    ~SlotHold() {
        if (slots_) slots_->release();
    }
    // A copy would give the same slot back twice.
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;

  private:
    TranscodeSlots* slots_;
};

// Polls for a slot without blocking the event loop. The try comes before the deadline test, so
// even a wait of zero gets one try. With a wait of 250 ms the tries fall at about 0, 100, 200 and
// 300 ms, and the last one's failure is the 503. Waiters have no order: a newcomer can take a slot
// ahead of one that has waited longer.
asio::awaitable<void> acquire_slot(TranscodeSlots& slots) {
    const auto deadline = std::chrono::steady_clock::now() + slots.wait();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!slots.try_acquire()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw http::HttpError(503, "Transcoder busy, try later");
        }
        timer.expires_after(100ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// The whole text must be one decimal number: empty text, "12a", "+5" and values beyond 64 bits
// give nullopt. "-1" passes, so callers check the range themselves.
std::optional<std::int64_t> parse_integer(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// What the segments are to hold, from the query.
struct Choice {
    bool video_h264 = false;
    bool audio_aac = false;
    std::optional<int> track;  // audio stream index; -1: no sound

    // The same choice as it rides along in the playlist's URIs.
    std::string query() const {
        // Each piece starts with "&" because it follows the id in the URI, as in
        // "&video=h264&track=2". Defaults are left out, and parse_choice reads the rest back to
        // the same choice.
        std::string out;
        if (video_h264) out += "&video=h264";
        if (audio_aac) out += "&audio=aac";
        if (track) out += "&track=" + std::to_string(*track);
        return out;
    }
};

// A missing video or audio parameter means the same as "copy"; an unknown value is refused, not
// ignored.
Choice parse_choice(const http::Request& request) {
    Choice choice;
    if (auto video = request.query_param("video")) {
        if (*video == "h264") {
            choice.video_h264 = true;
        } else if (*video != "copy") {
            throw http::HttpError(400, "video must be copy or h264");
        }
    }
    if (auto audio = request.query_param("audio")) {
        if (*audio == "aac") {
            choice.audio_aac = true;
        } else if (*audio != "copy") {
            throw http::HttpError(400, "audio must be copy or aac");
        }
    }
    if (auto track = request.query_param("track")) {
        auto value = parse_integer(*track);
        // The upper bound also keeps the cast to int below from losing anything.
        if (!value || *value < -1 || *value > 10'000) {
            throw http::HttpError(400, "track must be an audio stream's index, or -1 for none");
        }
        choice.track = static_cast<int>(*value);
    }
    return choice;
}

// The last segment of the path as the client wrote it: the playlist's URIs are relative to it,
// so they lead back to this very route whatever the name's encoding.
std::string uri_name(const http::Request& request, const library::OpenedMedia& file) {
    std::string_view target = request.target;
    // Without a "?" the whole target is kept. "/x/a%20b.mkv?video=h264" ends up as "a%20b.mkv",
    // still encoded as the client sent it.
    target = target.substr(0, target.find('?'));
    const auto slash = target.rfind('/');
    std::string_view last = slash == std::string_view::npos ? target : target.substr(slash + 1);
    if (!last.empty()) return std::string(last);
    return hls::uri_component(file.full.filename().string());
}

asio::awaitable<hls::KeyframeIndex> keyframe_index(MediaEngine& engine,
                                                   library::OpenedMedia& file) {
    MediaJob job{"hls_index", {}, {}};
    // The job takes ownership of its descriptors, and get_hls still needs file.fd for the part it
    // makes afterwards, so the job gets a duplicate.
    UniqueFd fd(::dup(file.fd.get()));
    if (!fd) throw http::HttpError(500, "Cannot read this file");
    job.fds.push_back(std::move(fd));
    // A Matroska file without cues is read whole once.
    job.time_limit = 120s;
    CachedOutput text = co_await cached_job(engine, identity_of(file), "keyframes", std::move(job));
    auto index = hls::parse_keyframe_index(text.body);
    // Reached when the job, or the cache, did give a text, but not one that parses as an index.
    if (!index) throw http::HttpError(500, "Media job failed: bad keyframe index");
    co_return std::move(*index);
}

}  // namespace

asio::awaitable<http::Reply> get_hls(MediaEngine& engine, TranscodeSlots& slots,
                                     HlsSettings settings, access::Gate& gate,
                                     http::Request& request) {
    const Choice choice = parse_choice(request);
    const auto part = request.query_param("part");
    const auto segment = request.query_param("segment");
    if (part && *part != "init") throw http::HttpError(400, "part must be init");
    if (part && segment) throw http::HttpError(400, "Ask for the init part or a segment, not both");
    std::optional<std::int64_t> segment_number;
    if (segment) {
        // Negative numbers are refused here, before the cast to an unsigned index further down;
        // the upper end can be checked only once the plan is known.
        segment_number = parse_integer(*segment);
        if (!segment_number || *segment_number < 0) {
            throw http::HttpError(400, "segment must be a segment's number");
        }
    }

    library::OpenedMedia file =
        co_await run_blocking(engine.files, [&] { return open_media(gate); });
    const std::string token = identity_of(file).hash();
    if (part || segment) {
        // The parts of a playlist belong to the file it was made from: a replaced or rewritten
        // file must not join its segments to the old one's.
        const auto id = request.query_param("id");
        // A part asked for without an id is refused in the same way as one with an old id.
        if (!id || *id != token) {
            throw http::HttpError(410,
                                  "The file has changed since its playlist was made; "
                                  "load the playlist again");
        }
    }

    const hls::KeyframeIndex index = co_await keyframe_index(engine, file);
    const std::vector<hls::SegmentPlan> segments = hls::plan_segments(index);

    if (!part && !segment) {
        http::Reply reply;
        reply.set("Content-Type", "application/vnd.apple.mpegurl");
        // A playlist reused after the file changed would lead to parts that answer 410, so the
        // browser must ask again before using a stored one.
        reply.set("Cache-Control", "private, no-cache");
        // The prefix ends in "?" and the suffix starts with "&", which leaves room between them
        // for the part or segment parameter.
        reply.body = hls::media_playlist(segments, uri_name(request, file) + "?",
                                         "&id=" + token + choice.query());
        co_return reply;
    }

    // The init part uses segment 0's start, so a plan without segments answers 404 for it too.
    // With 10 segments, numbers 0 to 9 are accepted.
    const std::size_t number = segment_number ? static_cast<std::size_t>(*segment_number) : 0;
    if (number >= segments.size()) throw http::HttpError(404, "No such segment");
    MediaJob job{"hls_part", {}, {}};
    // A player that moved on leaves its queue place, and a part being made for it is stopped.
    job.still_wanted = request.still_connected;
    job.stop_when_unwanted = true;
    job.params["video_stream"] = index.stream;
    job.params["time_base_num"] = index.time_base_num;
    job.params["time_base_den"] = index.time_base_den;
    job.params["by_dts"] = index.by_dts;
    job.params["offset_us"] = index.offset_us;
    job.params["start"] = segments[number].start;
    if (segments[number].end) job.params["end"] = *segments[number].end;
    job.params["init"] = bool(part);
    // A track of -1 is passed on as it is and means no sound; that differs from no track at all,
    // where the key is left out.
    if (choice.track) job.params["audio_stream"] = *choice.track;
    job.params["transcode_audio"] = choice.audio_aac;
    job.params["transcode_video"] = choice.video_h264;
    job.params["max_height"] = settings.max_height;
    job.fds.push_back(std::move(file.fd));
    // This limits the worker's time only: the wait for a transcode slot comes before the job is
    // handed over and does not count.
    job.time_limit = choice.video_h264 ? 60s : 20s;

    // Making a segment's pictures anew is the costly part; the init part only opens the encoder.
    std::optional<SlotHold> hold;
    if (choice.video_h264 && segment) {
        co_await acquire_slot(slots);
        // Nothing suspends or throws between acquiring the slot and holding it, so it cannot be
        // lost. hold lives outside this block, which keeps the slot through the job and gives it
        // back if the job fails.
        hold.emplace(&slots);
    }
    JobOutput output;
    try {
        // Run without the cache or the sharing of jobs, so stopping this one when its client
        // leaves takes nothing from another request.
        output = co_await engine.jobs.run(std::move(job));
    } catch (const JobFailure& failure) {
        raise_job_failure(failure);
    }
    http::Reply reply;
    reply.set("Content-Type", "video/mp4");
    // The URI names the file's identity: what it answers never changes.
    reply.set("Cache-Control", "private, max-age=86400");
    reply.body = std::move(output.body);
    co_return reply;
}

asio::awaitable<http::Reply> get_embedded_subtitles(MediaEngine& engine, access::Gate& gate,
                                                    http::Request& request) {
    const auto stream = request.query_param("stream");
    // A missing stream and a malformed one both become nullopt and get the same 400.
    const auto number = stream ? parse_integer(*stream) : std::nullopt;
    if (!number || *number < 0 || *number > 10'000) {
        throw http::HttpError(400, "stream must be a subtitle stream's index");
    }
    library::OpenedMedia file =
        co_await run_blocking(engine.files, [&] { return open_media(gate); });
    MediaJob job{"subtitle_stream", {{"stream", *number}}, {}};
    job.still_wanted = request.still_connected;
    job.fds.push_back(std::move(file.fd));
    job.time_limit = 60s;
    // The descriptor has been moved out by now, but the identity needs only the file's numbers.
    // The number in the variant, as in "subtitles-3", gives each stream its own cache entry.
    // cached_job takes both arguments by reference; these temporaries last until the co_await is
    // done.
    CachedOutput vtt = co_await cached_job(engine, identity_of(file),
                                           "subtitles-" + std::to_string(*number), std::move(job));
    http::Reply reply;
    reply.set("Content-Type", "text/vtt; charset=utf-8");
    // The text may come from the server's cache, but the browser must still ask each time, which
    // takes the request through the gate again.
    reply.set("Cache-Control", "private, no-cache");
    reply.body = std::move(vtt.body);
    co_return reply;
}

}  // namespace tarvelin::media::playback
