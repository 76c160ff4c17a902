/*
 * Turns a keyframe index into a list of segments, and that list into HLS playlist text, keeping no
 * state between calls. media_playlist() names each segment by its position in the list, so whoever
 * serves "segment=N" needs the same plan, made from the same index and minimum. It writes
 * `uri_base` and `query` as they are, so a file name in them has to go through uri_component()
 * first.
 */
#include "media/hls/playlist.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tarvelin::media::hls {

// Keyframes at 0, 2, 5, 7 and 10 s in a file ending at 12 s, with a minimum of 4 s, give 0 to 5, 5
// to 10 and an open last segment of 2 s: the last may fall short of the minimum. The keyframes
// must be in ascending order.
std::vector<SegmentPlan> plan_segments(const KeyframeIndex& index, double min_seconds) {
    std::vector<SegmentPlan> segments;
    const auto& keys = index.keyframes;
    if (keys.empty()) return segments;
    std::size_t start = 0;
    for (std::size_t i = 1; i < keys.size(); ++i) {
        if (index.seconds(keys[i] - keys[start]) >= min_seconds) {
            segments.push_back({keys[start], keys[i], index.seconds(keys[i] - keys[start])});
            start = i;
        }
    }
    segments.push_back({keys[start], std::nullopt,
                        index.seconds(std::max(index.end - keys[start], std::int64_t(0)))});
    return segments;
}

namespace {

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}

}  // namespace

std::string media_playlist(const std::vector<SegmentPlan>& segments, std::string_view uri_base,
                           std::string_view query) {
    double longest = 0;
    for (const auto& segment : segments) longest = std::max(longest, segment.duration);
    std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:";
    // Rounded up so that no segment is longer than the target: a longest of 5.2 s gives 6.
    text += std::to_string(static_cast<long long>(std::ceil(longest)));
    text += "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n";
    text += "#EXT-X-MAP:URI=\"";
    text.append(uri_base).append("part=init").append(query).append("\"\n");
    for (std::size_t i = 0; i < segments.size(); ++i) {
        text += "#EXTINF:" + seconds_text(segments[i].duration) + ",\n";
        text.append(uri_base).append("segment=").append(std::to_string(i)).append(query);
        text += '\n';
    }
    text += "#EXT-X-ENDLIST\n";
    return text;
}

std::string uri_component(std::string_view name) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        // A negative char would shift to a negative index into HEX. As unsigned, the byte 0xC3
        // gives "%C3".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
            byte == '~') {
            out += c;
        } else {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 15];
        }
    }
    return out;
}

}  // namespace tarvelin::media::hls
