/*
 * Turns FFmpeg's negative codes into MediaError and failed packet or frame allocations into
 * std::bad_alloc, so callers get a usable result or an exception and need no null checks.
 */
#include "media_worker/playback/libav.hpp"

namespace tarvelin::media::hls {

int check_av(int code, const char* what) {
    if (code >= 0) return code;
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    throw MediaError(std::string(what) + ": " + text);
}

PacketPtr make_packet() {
    PacketPtr packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    return packet;
}

FramePtr make_frame() {
    FramePtr frame(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    return frame;
}

}  // namespace tarvelin::media::hls
