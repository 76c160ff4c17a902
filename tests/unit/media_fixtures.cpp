/*
 * Makes small media files with ffmpeg when a test first asks for them, and reads a file's packets
 * back through ffprobe. A fixture's name selects a recipe of ffmpeg arguments, and the result
 * lands in one directory shared by the whole process, so later requests for that name return the
 * existing file.
 */
#include "media_fixtures.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace tarvelin::testing {

namespace fs = std::filesystem;

const fs::path& media_fixture_dir() {
    static TempDir dir;
    return dir.path();
}

fs::path media_fixture(const std::string& name) {
    static std::mutex mutex;
    static const std::map<std::string, std::string> RECIPES = {
        {"h264_aac.mp4",
         "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i "
         "sine=frequency=440:sample_rate=48000 "
         "-t 10 -c:v libx264 -preset ultrafast -g 25 -keyint_min 25 -sc_threshold 0 -bf 2 "
         "-pix_fmt yuv420p -c:a aac -ac 2"},
        {"h264_ac3.mkv",
         "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i "
         "sine=frequency=440:sample_rate=48000 "
         "-t 10 -c:v libx264 -preset ultrafast -g 50 -keyint_min 50 -sc_threshold 0 -bf 2 "
         "-pix_fmt yuv420p -c:a ac3 -ac 6"},
        // Written to a pipe, the muxer can't go back to write cues.
        {"h264_ac3_nocues.mkv",
         "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i "
         "sine=frequency=440:sample_rate=48000 "
         "-t 10 -c:v libx264 -preset ultrafast -g 50 -keyint_min 50 -sc_threshold 0 -bf 2 "
         "-pix_fmt yuv420p -c:a ac3 -ac 6 -f matroska pipe:1 >"},
        {"mpeg4_mp3.avi",
         "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
         "sine=frequency=440:sample_rate=44100 "
         "-t 10 -c:v mpeg4 -g 50 -c:a libmp3lame"},
    };
    // Held across both the existence check and the ffmpeg run, so a second thread can neither
    // start the same recipe nor be handed a half-written file.
    std::lock_guard lock(mutex);
    const fs::path path = media_fixture_dir() / name;
    if (!fs::exists(path)) {
        const auto recipe = RECIPES.find(name);
        if (recipe == RECIPES.end()) throw std::runtime_error("no fixture " + name);
        // The quoted path comes straight after the recipe. It is normally ffmpeg's output
        // argument, but after a recipe ending in ">" it becomes the shell's redirection target.
        run_command("ffmpeg -nostdin -v error -y " + recipe->second + " '" + path.string() + "'");
    }
    return path;
}

std::vector<ProbedPacket> probe_packets(const fs::path& file) {
    const std::string text = run_command(
        "ffprobe -v error -show_entries packet=codec_type,pts_time,dts_time,duration_time,flags "
        "-of csv=p=0 '" +
        file.string() + "'");
    std::vector<ProbedPacket> packets;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string part;
        while (std::getline(parts, part, ',')) fields.push_back(part);
        // A blank or short line holds no complete packet, and fields[4] below needs five fields.
        if (fields.size() < 5) continue;
        // A time given as "N/A" becomes -1e9, far from any real timestamp, so it can't pass for
        // zero.
        auto number = [](const std::string& s) { return s == "N/A" ? -1e9 : std::stod(s); };
        packets.push_back({fields[0], number(fields[1]), number(fields[2]), number(fields[3]),
                           fields[4].find('K') != std::string::npos});
    }
    return packets;
}

}  // namespace tarvelin::testing
