#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::media::subtitles {

// Subtitle files larger than this are refused: a film's subtitles are well under 1 MB.
inline constexpr std::uint64_t MAX_SUBTITLE_FILE = 8 * 1024 * 1024;

struct Cue {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::string text;  // WebVTT cue text: lines joined by "\n", markup limited to <b> <i> <u>
};

// The cues of SubRip text ("1\n00:00:01,000 --> 00:00:02,500\nHello\n\n..."). Lenient as
// players are: "." for ",", missing hours, missing numbers, stray blank lines, CRLF.
std::vector<Cue> parse_srt(std::string_view text);
// The Dialogue lines of an ASS/SSA script's [Events], their override tags removed.
std::vector<Cue> parse_ass(std::string_view text);
// The text of one cue as an ASS event carries it (override blocks, \N, \h).
std::string ass_text_to_cue_text(std::string_view text);
// SubRip markup made safe for WebVTT: <b>, <i>, <u> kept, other tags (<font ...>) and ASS
// style blocks ({\an8}) dropped, "&" and a lone "<" escaped.
std::string srt_text_to_cue_text(std::string_view text);

// A WebVTT document of the cues, in order of their start.
std::string write_webvtt(std::vector<Cue> cues);

// A subtitle file's bytes (any character set) as WebVTT, by its extension (".srt", ".ass",
// ".ssa", ".vtt", lower case). A WebVTT file is passed on with its line ends and mark fixed.
// Throws std::invalid_argument for bytes that aren't of their format.
std::string subtitle_file_to_webvtt(std::string_view bytes, std::string_view extension);

}  // namespace tarvelin::media::subtitles
