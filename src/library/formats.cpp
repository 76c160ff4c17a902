/*
 * Classifies file names by extension against fixed tables of video, image and audio formats. A
 * name is first cut to its last path component and its extension lower-cased; the result is then
 * looked up by exact match in one table, or in the merged one for questions that span all kinds.
 * The merged tables are built during static initialization, so initializers in other source files
 * can't count on them being filled.
 */
#include "library/formats.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace tarvelin::library {

const std::array<Format, 10> SUPPORTED_VIDEO_FORMATS = {{
    {".mp4", "video/mp4"},
    {".avi", "video/x-msvideo"},
    {".mkv", "video/x-matroska"},
    {".webm", "video/webm"},
    {".mov", "video/quicktime"},
    {".flv", "video/x-flv"},
    {".wmv", "video/x-ms-wmv"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},
    {".m4v", "video/x-m4v"},
}};

const std::array<Format, 8> SUPPORTED_IMAGE_FORMATS = {{
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".webp", "image/webp"},
    {".tiff", "image/tiff"},
    {".tif", "image/tiff"},
}};

const std::array<Format, 9> SUPPORTED_AUDIO_FORMATS = {{
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".flac", "audio/flac"},
    {".aac", "audio/aac"},
    {".m4a", "audio/mp4"},
    {".wma", "audio/x-ms-wma"},
    {".ape", "audio/ape"},
    {".alac", "audio/alac"},
}};

namespace {

// The size must equal the sum of the three tables, 10 + 8 + 9 = 27. A larger array would keep
// entries with an empty extension, and a file without an extension would then count as supported.
std::array<Format, 27> merge_formats() {
    std::array<Format, 27> all{};
    auto out =
        std::copy(SUPPORTED_VIDEO_FORMATS.begin(), SUPPORTED_VIDEO_FORMATS.end(), all.begin());
    out = std::copy(SUPPORTED_IMAGE_FORMATS.begin(), SUPPORTED_IMAGE_FORMATS.end(), out);
    std::copy(SUPPORTED_AUDIO_FORMATS.begin(), SUPPORTED_AUDIO_FORMATS.end(), out);
    return all;
}

std::array<std::string_view, 27> extensions_of(const std::array<Format, 27>& formats) {
    std::array<std::string_view, 27> extensions{};
    std::transform(formats.begin(), formats.end(), extensions.begin(),
                   [](const Format& f) { return f.extension; });
    return extensions;
}

// Compares exactly, so the extension must be lower case with its dot, as extension_of returns it:
// "MP4" and ".MP4" both find nothing. The pointer returned points into the table.
template <std::size_t N>
const Format* find_in(const std::array<Format, N>& table, std::string_view extension) {
    for (const auto& format : table) {
        if (format.extension == extension) return &format;
    }
    return nullptr;
}

// Keeps a dot in a folder's name from being taken for the extension's: "a.b/clip" gives "clip". A
// name ending in "/" gives an empty component.
std::string_view last_component(std::string_view name) {
    std::size_t slash = name.find_last_of('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Position of the extension's dot in the last component, or npos.
std::size_t extension_dot(std::string_view component) {
    std::size_t dot = component.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == component.size()) {
        return std::string_view::npos;
    }
    return dot;
}

}  // namespace

const std::array<Format, 27> SUPPORTED_FORMATS = merge_formats();
// Must stay below SUPPORTED_FORMATS, since it reads that table and both are initialized in order
// of definition.
const std::array<std::string_view, 27> SUPPORTED_EXTENSIONS = extensions_of(SUPPORTED_FORMATS);

std::string extension_of(std::string_view name) {
    std::string_view component = last_component(name);
    std::size_t dot = extension_dot(component);
    return dot == std::string_view::npos ? std::string() : to_lower_ascii(component.substr(dot));
}

// Drops the folders too and keeps the letter case: "movies/Clip.MP4" gives "Clip".
std::string stem_of(std::string_view name) {
    std::string_view component = last_component(name);
    std::size_t dot = extension_dot(component);
    return std::string(dot == std::string_view::npos ? component : component.substr(0, dot));
}

bool is_supported(std::string_view extension) {
    return find_in(SUPPORTED_FORMATS, extension) != nullptr;
}
bool is_video(std::string_view extension) {
    return find_in(SUPPORTED_VIDEO_FORMATS, extension) != nullptr;
}
bool is_audio(std::string_view extension) {
    return find_in(SUPPORTED_AUDIO_FORMATS, extension) != nullptr;
}
bool is_image(std::string_view extension) {
    return find_in(SUPPORTED_IMAGE_FORMATS, extension) != nullptr;
}

std::optional<std::string_view> mime_type(std::string_view extension) {
    const Format* format = find_in(SUPPORTED_FORMATS, extension);
    if (format == nullptr) return std::nullopt;
    return format->mime;
}

// Anything neither video nor audio falls through to "image", even an empty or unknown extension,
// so the answer means something only when is_supported holds.
std::string_view media_kind(std::string_view extension) {
    if (is_video(extension)) return "video";
    if (is_audio(extension)) return "audio";
    return "image";
}

}  // namespace tarvelin::library
