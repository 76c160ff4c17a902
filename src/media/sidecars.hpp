#pragma once

// Files beside a media file that belong to it: a folder's cover picture, a film's subtitles.
// Blocking: call on the worker pool.

#include "common/unique_fd.hpp"
#include "media/derived_cache.hpp"

#include <boost/json/array.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tarvelin::media {

struct SidecarFile {
    UniqueFd fd;  // O_RDONLY
    FileIdentity identity;
    std::string name;
};

// cover.jpg, folder.jpg or front.jpg (any letter case, also .jpeg/.png) in the folder, opened
// read-only without following a link out of it; none when there is no such regular file.
std::optional<SidecarFile> open_folder_cover(int directory);

// Subtitle files beside `media_name` in the folder: the same stem, then an optional language
// tag, then .srt, .ass, .ssa or .vtt ("film.zh.srt"). Each as
//   {"name": "film.zh.srt", "format": "srt", "language": "zh" or null}
// sorted by name.
boost::json::array list_sidecar_subtitles(int directory, std::string_view media_name);

}  // namespace tarvelin::media
