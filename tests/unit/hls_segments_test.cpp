/*
 * Runs the HLS path from an open media file to playable parts: build_keyframe_index reads the
 * keyframe times, plan_segments cuts them into ranges, and make_hls_part writes one initialisation
 * part and a fragment for each range. ffprobe and ffmpeg then read the written files, so the
 * results are judged by tools outside the code under test. The index, playlist and segment tests
 * share the helpers below, and the times they pass on are ticks of the index's own time base until
 * index.seconds converts them.
 */
#include "common/unique_fd.hpp"
#include "media/hls/playlist.hpp"
#include "media_fixtures.hpp"
#include "media_worker/playback/keyframe_scan.hpp"
#include "media_worker/playback/libav.hpp"
#include "media_worker/playback/segment.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace tarvelin::media::hls {
namespace {

namespace fs = std::filesystem;
using testing::media_fixture;
using testing::probe_packets;
using testing::ProbedPacket;
using testing::run_command;

// Throws when the open fails, so a missing fixture ends the test with its path instead of handing
// on an empty descriptor.
UniqueFd open_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("cannot open " + path.string());
    return fd;
}

// The stream is a temporary, flushed and closed at the end of the statement, so an external tool
// can read the whole file straight afterwards.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The time base, by_dts and offset travel with the cut times, since start and end are ticks that
// mean nothing without them. The end stays empty for the last segment. Whether to make the
// initialisation part and what to transcode is left to the caller.
PartRequest part_request(const KeyframeIndex& index, const SegmentPlan& segment) {
    PartRequest request;
    request.video_stream = index.stream;
    request.time_base_num = index.time_base_num;
    request.time_base_den = index.time_base_den;
    request.by_dts = index.by_dts;
    request.offset_us = index.offset_us;
    request.start = segment.start;
    request.end = segment.end;
    return request;
}

// Sorted by presentation time because a stream that reorders its pictures stores them in decode
// order, while the callers compare neighbours and match packets by position.
std::vector<ProbedPacket> of_kind(const std::vector<ProbedPacket>& packets, std::string_view kind) {
    std::vector<ProbedPacket> result;
    for (const auto& p : packets) {
        if (p.kind == kind) result.push_back(p);
    }
    std::sort(result.begin(), result.end(),
              [](const ProbedPacket& a, const ProbedPacket& b) { return a.pts < b.pts; });
    return result;
}

// The keyframe times ffprobe sees in the file, in seconds.
std::vector<double> probed_keyframes(const fs::path& file) {
    std::vector<double> keys;
    for (const auto& p : of_kind(probe_packets(file), "video")) {
        if (p.key) keys.push_back(p.pts);
    }
    return keys;
}

// by_dts is the clock the index is expected to use: decode times for the MP4, presentation times
// for the Matroska and AVI files.
struct IndexCase {
    const char* fixture;
    bool by_dts;
};

TEST(KeyframeIndex, FindsEveryKeyframeThatFfprobeSees) {
    for (const IndexCase c :
         {IndexCase{"h264_aac.mp4", true}, IndexCase{"h264_ac3.mkv", false},
          IndexCase{"h264_ac3_nocues.mkv", false}, IndexCase{"mpeg4_mp3.avi", false}}) {
        SCOPED_TRACE(c.fixture);
        const fs::path file = media_fixture(c.fixture);
        const UniqueFd fd = open_file(file);
        const KeyframeIndex index = build_keyframe_index(fd.get());
        EXPECT_EQ(index.by_dts, c.by_dts);
        const std::vector<double> expected = probed_keyframes(file);
        ASSERT_EQ(index.keyframes.size(), expected.size());
        // MP4's tables hold decode times: they trail the presentation times by the same delay.
        const double delay = index.seconds(index.keyframes[0]) - expected[0];
        // With the first keyframe's delay taken off, each later one must agree to a millisecond,
        // so a delay that changes along the file fails here.
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_NEAR(index.seconds(index.keyframes[i]) - delay, expected[i], 0.001) << i;
        }
        // Measured from the first keyframe, so the constant delay cancels out and all fixtures
        // come to about ten seconds.
        EXPECT_NEAR(index.seconds(index.end - index.keyframes[0]), 10.0, 0.05);
        EXPECT_EQ(parse_keyframe_index(serialize(index)).value().keyframes, index.keyframes);
    }
}

TEST(KeyframeIndex, DamagedCacheTextIsRefused) {
    // With a time base of 1/1000 a tick is a millisecond: keyframes at 0, 2 and 4 seconds in a
    // file that ends at 9.
    KeyframeIndex index;
    index.stream = 0;
    index.time_base_num = 1;
    index.time_base_den = 1000;
    index.end = 9000;
    index.keyframes = {0, 2000, 4000};
    const std::string good = serialize(index);
    ASSERT_TRUE(parse_keyframe_index(good));
    // The cut of five bytes takes "4000" and its newline, so what remains still ends at a full
    // line. The added 6000 is in order and lies before the end at 9000, so neither order nor range
    // can be the reason to refuse it.
    for (const std::string& bad : {
             std::string(), good.substr(0, good.size() - 1),         // last line cut
             good.substr(0, good.size() - 5),                        // a keyframe missing
             good + "6000\n",                                        // one too many
             "tarvelin-keyframes 2" + good.substr(good.find('\n')),  // another version
         }) {
        EXPECT_FALSE(parse_keyframe_index(bad)) << bad;
    }
    std::string unordered = good;
    // rfind reaches the last keyframe, and the replacement has the same length, so only the order
    // breaks: 0, 2000, 1000.
    unordered.replace(unordered.rfind("4000"), 4, "1000");
    EXPECT_FALSE(parse_keyframe_index(unordered));
}

TEST(Playlist, CutsAtRealKeyframesAndAddsUp) {
    KeyframeIndex index;
    index.time_base_num = 1;
    index.time_base_den = 1000;
    // Irregular keyframes, one long gap.
    index.keyframes = {0, 1500, 3000, 4100, 5000, 9000, 19000, 20500};
    index.end = 23000;
    // A segment ends at the first keyframe far enough from its start. From 0, the keyframes at
    // 1500 and 3000 are passed over and 4100 is taken; from 4100, the one at 5000 is only 900 ms
    // on, so 9000 is next. The long gap gives one segment of 10 seconds, since there is no
    // keyframe to cut at inside it.
    const auto segments = plan_segments(index);
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_EQ(segments[0].start, 0);
    EXPECT_EQ(segments[0].end, 4100);
    EXPECT_EQ(segments[1].start, 4100);
    EXPECT_EQ(segments[1].end, 9000);
    EXPECT_EQ(segments[2].end, 19000);
    // The last segment has no end and runs to the end of the file. The keyframe at 20500 is too
    // close to 19000 to start another, and the duration of 4 seconds comes from index.end: 23000 -
    // 19000.
    EXPECT_FALSE(segments[3].end);
    double total = 0;
    for (const auto& s : segments) total += s.duration;
    EXPECT_DOUBLE_EQ(total, 23.0);

    // The name arrives already encoded and with its "?", and the tail is added after the part or
    // segment argument of each URI. The target duration is 10 because the longest segment, 9000 to
    // 19000, lasts 10 seconds.
    EXPECT_EQ(media_playlist(segments, "a%20b.mkv?", "&id=77"),
              "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n"
              "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n"
              "#EXT-X-MAP:URI=\"a%20b.mkv?part=init&id=77\"\n"
              "#EXTINF:4.100000,\na%20b.mkv?segment=0&id=77\n"
              "#EXTINF:4.900000,\na%20b.mkv?segment=1&id=77\n"
              "#EXTINF:10.000000,\na%20b.mkv?segment=2&id=77\n"
              "#EXTINF:4.000000,\na%20b.mkv?segment=3&id=77\n"
              "#EXT-X-ENDLIST\n");
    // Each byte of a UTF-8 character is escaped by itself. A bare "?" would begin the query, and a
    // ":" in a relative URI's first component could be read as the end of a scheme.
    EXPECT_EQ(uri_component("电 a?b:c.mkv"), "%E7%94%B5%20a%3Fb%3Ac.mkv");
}

// The codecs are those expected in the output, so a transcoded case names the new codec and not
// the fixture's.
struct SegmentCase {
    const char* fixture;
    bool transcode_audio;
    bool transcode_video;
    const char* video_codec;
    const char* audio_codec;
    // How far a picture may stand from its time in the file. AVI holds no times, only a count
    // of chunks, and this one skips a chunk: after a seek its demuxer counts one frame
    // differently, so a transcoded picture may be one frame off at a cut.
    double time_slack = 0.0015;
};

// Writes the initialisation part and every segment, checks each segment decodes on its own
// from its first picture, and returns the packets of all of them joined.
std::vector<ProbedPacket> play_all(const SegmentCase& c, const fs::path& out_dir,
                                   double& expected_duration) {
    const fs::path file = media_fixture(c.fixture);
    const UniqueFd fd = open_file(file);
    const KeyframeIndex index = build_keyframe_index(fd.get());
    const auto segments = plan_segments(index);
    EXPECT_GE(segments.size(), 2u);
    expected_duration = 0;
    for (const auto& s : segments) expected_duration += s.duration;

    PartRequest init_request = part_request(index, segments[0]);
    init_request.init = true;
    init_request.transcode_audio = c.transcode_audio;
    init_request.transcode_video = c.transcode_video;
    init_request.video.max_height = 60;
    const std::string init = make_hls_part(fd.get(), init_request);
    // An MP4 box begins with a four-byte size and a four-letter type, so bytes 4 to 7 name the
    // first box: "ftyp" in the initialisation part, "moof" in a fragment.
    EXPECT_EQ(init.substr(4, 4), "ftyp");

    std::string joined = init;
    for (std::size_t n = 0; n < segments.size(); ++n) {
        // Copied from the initialisation request so that the transcoding choices and height stay
        // the same: that part describes the streams which every fragment relies on.
        PartRequest request = init_request;
        request.init = false;
        request.start = segments[n].start;
        request.end = segments[n].end;
        const std::string media = make_hls_part(fd.get(), request);
        EXPECT_EQ(media.substr(4, 4), "moof");
        joined += media;

        const fs::path alone = out_dir / ("alone" + std::to_string(n) + ".mp4");
        // Only the initialisation part goes in front, so a segment that needs a picture from the
        // one before it fails to decode here.
        write_file(alone, init + media);
        const auto packets = of_kind(probe_packets(alone), "video");
        EXPECT_FALSE(packets.empty());
        // Decoded alone, with any decoding error fatal: every picture comes out.
        const std::string frames =
            run_command("ffmpeg -nostdin -v error -xerror -i '" + alone.string() +
                        "' -map 0:v -f framecrc - | "
                        "grep -vc '^#'");
        // framecrc prints one line for each decoded frame after header lines that start with "#",
        // so the count from grep is the number of pictures.
        EXPECT_EQ(std::stoul(frames), packets.size()) << "segment " << n;
    }
    const fs::path all = out_dir / "all.mp4";
    write_file(all, joined);
    // One codec name per line in stream order, which also requires video to come first and audio
    // second.
    EXPECT_EQ(run_command("ffprobe -v error -show_entries stream=codec_name "
                          "-of default=nw=1:nk=1 '" +
                          all.string() + "'"),
              std::string(c.video_codec) + "\n" + c.audio_codec + "\n");
    return probe_packets(all);
}

// No gap and no overlap between consecutive packets beyond `slack` seconds.
void expect_continuous(const std::vector<ProbedPacket>& packets, double slack) {
    ASSERT_FALSE(packets.empty());
    for (std::size_t i = 1; i < packets.size(); ++i) {
        if (packets[i - 1].duration < 0) continue;  // unknown (ffprobe says N/A)
        // Each packet is held against its direct neighbour: one at 2.00 s lasting 0.04 s expects
        // the next at 2.04 s. A small drift repeated in each packet would pass, so the caller also
        // checks the total length.
        const double expected = packets[i - 1].pts + packets[i - 1].duration;
        EXPECT_NEAR(packets[i].pts, expected, slack) << "packet " << i << " at " << packets[i].pts;
    }
}

TEST(HlsSegments, JoinedSegmentsPlayWithoutGapsAndEachDecodesAlone) {
    const SegmentCase cases[] = {
        {"h264_aac.mp4", false, false, "h264", "aac"},
        {"h264_ac3.mkv", false, false, "h264", "ac3"},
        {"h264_ac3.mkv", true, false, "h264", "aac"},
        {"h264_ac3_nocues.mkv", true, false, "h264", "aac"},
        {"mpeg4_mp3.avi", true, true, "h264", "aac", 0.0415},
    };
    for (const SegmentCase& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + (c.transcode_audio ? " audio→aac" : "") +
                     (c.transcode_video ? " video→h264" : ""));
        // A directory for each case, as play_all uses the same file names every time.
        testing::TempDir out;
        double expected_duration = 0;
        const auto packets = play_all(c, out.path(), expected_duration);
        const auto video = of_kind(packets, "video");
        const auto audio = of_kind(packets, "audio");
        // Every picture of the file, once, at its own time (moved by one constant offset).
        const auto source = of_kind(probe_packets(media_fixture(c.fixture)), "video");
        // Fatal on a mismatch, because the loop below indexes both lists together. A picture lost
        // or written twice at a cut shows up in this count.
        ASSERT_EQ(video.size(), source.size());
        const double offset = video.front().pts - source.front().pts;
        for (std::size_t i = 0; i < video.size(); ++i) {
            ASSERT_NEAR(video[i].pts, source[i].pts + offset, c.time_slack) << "picture " << i;
        }
        // One picture at 25 frames a second, in seconds. The AVI case's slack of 0.0415 is this
        // frame plus the usual 0.0015.
        const double frame = 0.04;
        EXPECT_NEAR(video.back().pts + video.back().duration - video.front().pts, expected_duration,
                    frame);
        EXPECT_NEAR(expected_duration, 10.0, 2 * frame);
        // The sound runs on without gaps or overlaps beyond one frame, start to end.
        ASSERT_GE(audio.size(), 2u);
        // The size check above keeps this index in range.
        const double audio_frame = audio[1].duration;
        expect_continuous(audio, audio_frame + 0.001);
        EXPECT_NEAR(audio.back().pts + audio.back().duration - audio.front().pts, 10.0,
                    2 * audio_frame);
    }
}

TEST(HlsSegments, TranscodedVideoIsScaledDownNeverUp) {
    const UniqueFd fd = open_file(media_fixture("mpeg4_mp3.avi"));
    const KeyframeIndex index = build_keyframe_index(fd.get());
    testing::TempDir out;
    // The source is 320x240. A cap of 120 halves the height, and the width follows to 160; a cap
    // of 1080 is above the source height, so the size stays as it is.
    for (const auto& [cap, expected] : {std::pair{120, "160x120"}, std::pair{1080, "320x240"}}) {
        PartRequest request = part_request(index, plan_segments(index)[0]);
        request.transcode_video = true;
        request.video.max_height = cap;
        request.init = true;
        const std::string init = make_hls_part(fd.get(), request);
        // The same request makes both parts, with only this flag changed, so the fragment matches
        // the initialisation part written before it.
        request.init = false;
        const fs::path file = out.path() / "scaled.mp4";
        write_file(file, init + make_hls_part(fd.get(), request));
        EXPECT_EQ(run_command("ffprobe -v error -select_streams v -show_entries "
                              "stream=width,height -of csv=p=0:s=x '" +
                              file.string() + "'"),
                  std::string(expected) + "\n");
    }
}

TEST(HlsSegments, AFileWithoutVideoOrNotMediaIsAClearError) {
    testing::TempDir dir;
    write_file(dir.path() / "junk.mkv", std::string(5000, 'x'));
    run_command("ffmpeg -nostdin -v error -f lavfi -i sine=duration=1 '" +
                (dir.path() / "sound.mka").string() + "'");
    // One file is no media at all despite its name, the other is valid sound with no video stream
    // to index. Both must end in MediaError while the index is built, before any segment is
    // planned.
    for (const char* name : {"junk.mkv", "sound.mka"}) {
        const UniqueFd fd = open_file(dir.path() / name);
        EXPECT_THROW(build_keyframe_index(fd.get()), MediaError) << name;
    }
}

}  // namespace
}  // namespace tarvelin::media::hls
