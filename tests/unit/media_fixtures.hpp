#pragma once

// Tiny media files made by Debian's ffmpeg command for the playback tests, once per run, and
// ffprobe as an independent reader of what our code writes.

#include "../support/run_command.hpp"
#include "temp_dir.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tarvelin::testing {

// The fixtures' directory (made on first use, removed at exit).
const std::filesystem::path& media_fixture_dir();
// A named fixture, made on first use: "h264_aac.mp4" (10 s, keyframe each second, B-frames),
// "h264_ac3.mkv" (10 s, keyframes every 2 s, 5.1 AC-3, with cues), "h264_ac3_nocues.mkv",
// "mpeg4_mp3.avi" (10 s, 320x240).
std::filesystem::path media_fixture(const std::string& name);

struct ProbedPacket {
    std::string kind;  // "video" / "audio"
    double pts = 0;
    double dts = 0;
    double duration = 0;
    bool key = false;
};
// Every packet of a file as ffprobe reads it, in file order.
std::vector<ProbedPacket> probe_packets(const std::filesystem::path& file);

}  // namespace tarvelin::testing
