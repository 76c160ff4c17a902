#pragma once

#include "media_shared/keyframe_index.hpp"
#include "media_worker/playback/h264_transcoder.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tarvelin::media::hls {

// What one request for a piece of a playlist asks for.
struct PartRequest {
    // From the file's keyframe index: its video stream, time base, matching rule and offset
    // (the keyframe list itself isn't needed here).
    int video_stream = 0;
    int time_base_num = 1;
    int time_base_den = 1;
    bool by_dts = false;
    std::int64_t offset_us = 0;
    // The segment: from the keyframe at `start` to the one at `end` (or the end of the file).
    std::int64_t start = 0;
    std::optional<std::int64_t> end;
    // The initialisation part (ftyp + moov) rather than the media part (moof + mdat).
    bool init = false;
    // Which audio stream (index in the file); none for the first, -1 for no sound at all.
    std::optional<int> audio_stream;
    bool transcode_audio = false;
    bool transcode_video = false;
    VideoTranscodeOptions video;
};

// The part as fMP4 bytes. Copied streams keep their packets as they are; times are the file's
// own plus the index's offset, so the segments of one file and one choice join without gaps
// whichever order they are asked for in. Throws MediaError.
std::string make_hls_part(int fd, const PartRequest& request);

}  // namespace tarvelin::media::hls
