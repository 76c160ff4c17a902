#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::library {

struct Format {
    std::string_view extension;  // lower case, with its leading dot
    std::string_view mime;
};

extern const std::array<Format, 10> SUPPORTED_VIDEO_FORMATS;
extern const std::array<Format, 8> SUPPORTED_IMAGE_FORMATS;
extern const std::array<Format, 9> SUPPORTED_AUDIO_FORMATS;
// Video, then image, then audio, each in table order.
extern const std::array<Format, 27> SUPPORTED_FORMATS;
extern const std::array<std::string_view, 27> SUPPORTED_EXTENSIONS;

// The extension of a file name's last component: from its last "." on, lower-cased; empty when
// there is no ".", or the "." is the first or the last character ("Clip.MP4" -> ".mp4",
// ".mp4" -> "", "movie." -> "").
std::string extension_of(std::string_view name);
// The name without its extension (the whole name when it has none).
std::string stem_of(std::string_view name);

bool is_supported(std::string_view extension);
bool is_video(std::string_view extension);
bool is_audio(std::string_view extension);
bool is_image(std::string_view extension);
std::optional<std::string_view> mime_type(std::string_view extension);
// "video", "audio" or "image" for a supported extension (tested in that order).
std::string_view media_kind(std::string_view extension);

}  // namespace tarvelin::library
