#pragma once

// A sidecar subtitle file made into WebVTT by a media worker, and kept in the cache directory
// by the file's identity: the second asking reads the cache, not the worker. The server only
// opens the file; its bytes are decoded in the worker's sandbox.

#include "common/unique_fd.hpp"
#include "media/derived_cache.hpp"
#include "media/engine.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

namespace tarvelin::media::playback {

struct SidecarSubtitles {
    UniqueFd fd;  // O_RDONLY, the regular file found beside the video
    FileIdentity identity;
    std::string extension;  // ".srt", ".ass", ".ssa" or ".vtt"
};

// The file as WebVTT; none when its bytes aren't of its format. Other failures are raised as
// the one error form (503 while the workers are busy, 500 for a worker that failed).
// `still_wanted` drops the job from the queue once its client has left.
boost::asio::awaitable<std::optional<std::string>> sidecar_to_webvtt(
    MediaEngine& engine, SidecarSubtitles file, std::function<bool()> still_wanted);

}  // namespace tarvelin::media::playback
