#pragma once

#include "access/gate.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "media/engine.hpp"
#include "media_shared/webvtt.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelin::media::playback {

// Sidecar subtitle files larger than this are refused: a film's subtitles are well under 1 MB.
inline constexpr std::uint64_t MAX_SUBTITLE_FILE = subtitles::MAX_SUBTITLE_FILE;

// Whether `name` may be offered as a sidecar of the video named `video_name`: a plain name in
// the same folder, with the video's stem, then optionally ".{tag}" (a language, "film.zh.srt"),
// and one of .srt .ass .ssa .vtt (any letter case). Returns the extension, lower case.
std::optional<std::string> sidecar_extension(std::string_view video_name, std::string_view name);

// GET /api/subtitles/{video path}?sidecar={file name}: that sidecar file as WebVTT
// ("text/vtt; charset=utf-8"), whatever character set it was saved in. The video's path is
// checked as GET /api/media/ checks it (folder protection included); a sidecar that isn't the
// video's is 400, a missing one 404. The conversion is a media worker's job, its result
// cached by the sidecar's identity.
boost::asio::awaitable<http::Reply> get_sidecar_subtitles(MediaEngine& engine, access::Gate& gate,
                                                          http::Request& request);

}  // namespace tarvelin::media::playback
