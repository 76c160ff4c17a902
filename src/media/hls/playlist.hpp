#pragma once

#include "media_shared/keyframe_index.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::media::hls {

// One segment of the playlist: the packets from the keyframe at `start` up to (not including)
// the keyframe at `end`, or to the end of the file for the last one.
struct SegmentPlan {
    std::int64_t start = 0;
    std::optional<std::int64_t> end;
    double duration = 0;  // seconds
};

// Segments are cut at the first keyframe at least this long after the previous cut, so they
// last 4 s or a little more where keyframes are close, and as long as the gaps where not.
inline constexpr double MIN_SEGMENT_SECONDS = 4.0;

std::vector<SegmentPlan> plan_segments(const KeyframeIndex& index,
                                       double min_seconds = MIN_SEGMENT_SECONDS);

// A VOD media playlist (version 7, fMP4). `uri_base` is prepended to every URI and `query`
// appended after the part's own parameters ("part=init" or "segment=N"), so with
// uri_base "film.mkv?" and query "&id=ab12" a segment reads "film.mkv?segment=3&id=ab12".
std::string media_playlist(const std::vector<SegmentPlan>& segments, std::string_view uri_base,
                           std::string_view query);

// The name as it may stand in a relative URI: every byte but the unreserved ones
// percent-encoded (a ":" or "?" in a file name must not read as URI syntax).
std::string uri_component(std::string_view name);

}  // namespace tarvelin::media::hls
