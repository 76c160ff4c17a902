#pragma once

#include "media_shared/keyframe_index.hpp"

namespace tarvelin::media::hls {

// Reads the keyframes of the file open on `fd`: from the container's own index where it has a
// complete one (MP4, Matroska with cues), otherwise by one pass over the video's packets.
// Throws MediaError for a file without video or without a keyframe.
KeyframeIndex build_keyframe_index(int fd);

}  // namespace tarvelin::media::hls
