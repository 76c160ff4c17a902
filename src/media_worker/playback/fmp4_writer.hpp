#pragma once

#include "media_worker/playback/libav.hpp"

#include <string>

namespace tarvelin::media::hls {

// An fMP4 muxer writing into memory. Everything written before `finish` becomes one fragment;
// `finish` returns the whole output (ftyp, moov, moof, mdat).
class Fmp4Writer {
  public:
    Fmp4Writer();
    ~Fmp4Writer();
    Fmp4Writer(const Fmp4Writer&) = delete;
    Fmp4Writer& operator=(const Fmp4Writer&) = delete;

    AVFormatContext* context() const { return format_; }
    AVStream* add_stream();
    void write_header();
    // Takes the packet's contents; its times must be in the output stream's time base.
    void write(AVPacket* packet);
    std::string finish();

  private:
    static int write_bytes(void* opaque, std::uint8_t* data, int size);

    AVFormatContext* format_ = nullptr;
    AVIOContext* io_ = nullptr;
    std::string output_;
    bool header_written_ = false;
};

// Splits an fMP4 output at its first top-level "moof": {initialisation part, media part}.
// The media part holds the moof and the mdat after it, nothing that follows. Throws MediaError
// when the boxes don't parse or hold no fragment.
std::pair<std::string, std::string> split_fmp4(const std::string& output);

}  // namespace tarvelin::media::hls
