#pragma once

// Playback over HLS: a media playlist cut at the file's keyframes, and its initialisation part
// and segments made on request by the media worker. Also the embedded text subtitles.

#include "access/gate.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "media/engine.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>

namespace tarvelin::media::playback {

// Video transcodes running at once: at most `limit`. A request that finds them all taken
// waits up to `wait` for one (a viewer's seek outruns the job of the segment it left), then is
// told the transcoder is busy.
class TranscodeSlots {
  public:
    TranscodeSlots(std::size_t limit, std::chrono::milliseconds wait)
        : limit_(limit), wait_(wait) {}
    bool try_acquire();
    void release();
    std::chrono::milliseconds wait() const { return wait_; }

  private:
    std::size_t limit_;
    std::chrono::milliseconds wait_;
    std::atomic<std::size_t> used_{0};
};

struct HlsSettings {
    int max_height = 720;  // transcoded pictures are at most this tall
};

// GET /api/hls/{path}: the file's media playlist (video=copy|h264, audio=copy|aac, track=N
// choose what the segments hold); with part=init or segment=N (and the playlist's id), that
// part as fMP4. The path is resolved and checked as GET /api/media/{path} does it.
boost::asio::awaitable<http::Reply> get_hls(MediaEngine& engine, TranscodeSlots& slots,
                                            HlsSettings settings, access::Gate& gate,
                                            http::Request& request);

// GET /api/subtitles/{path}?stream=N: the file's embedded text subtitle stream N as WebVTT.
boost::asio::awaitable<http::Reply> get_embedded_subtitles(MediaEngine& engine, access::Gate& gate,
                                                           http::Request& request);

}  // namespace tarvelin::media::playback
