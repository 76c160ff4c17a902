#pragma once

#include <string>

namespace tarvelin::media::subtitles {

// One text subtitle stream of the media file open on `fd` (SubRip, ASS/SSA, MP4 timed text or
// WebVTT inside Matroska or MP4) as a WebVTT document. Reads packets only: text subtitles
// need no decoder. Throws hls::MediaError for a stream that isn't there or isn't text
// (bitmap subtitles can't become WebVTT).
std::string embedded_subtitles_to_webvtt(int fd, int stream);

}  // namespace tarvelin::media::subtitles
