#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::media::hls {

// More keyframes than this is no video a person made (one per frame of a day-long film).
inline constexpr std::size_t MAX_KEYFRAMES = 5'000'000;

// Where a video's keyframes are: the cut points of its playlist and of every segment. Times
// are in the video stream's own time base. Built once per file by the media worker and kept in the
// cache directory as text (`serialize` / `parse_keyframe_index`).
struct KeyframeIndex {
    int stream = -1;  // the video stream's index in the file
    int time_base_num = 1;
    int time_base_den = 1;
    // Keyframe times are decode times (MP4's sample tables index those) rather than
    // presentation times; a segment matches its first packet by the same measure.
    bool by_dts = false;
    // Added to every timestamp written out, so that no decode time is negative (B-frames make
    // the first ones so); the same for every segment of the file, so they join up.
    std::int64_t offset_us = 0;
    std::int64_t end = 0;                 // end of the last frame
    std::vector<std::int64_t> keyframes;  // ascending, at least one

    double seconds(std::int64_t time) const {
        return static_cast<double>(time) * time_base_num / time_base_den;
    }
};

std::string serialize(const KeyframeIndex& index);
// None when the text is not an index this version wrote (a damaged or older cache file).
std::optional<KeyframeIndex> parse_keyframe_index(std::string_view text);

}  // namespace tarvelin::media::hls
