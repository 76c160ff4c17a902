#pragma once

// The codec string of RFC 6381 (as MediaSource.isTypeSupported and canPlayType take it) for a
// stream, or empty when there is none a browser would know.

extern "C" {
#include <libavcodec/codec_par.h>
}

#include <string>

namespace tarvelin::media_worker {

std::string codec_string(const AVCodecParameters& codec);

}  // namespace tarvelin::media_worker
