/*
 * Checks how a file name is split into extension and stem, and how the extension then decides
 * support, kind and MIME type. The second test passes the result of extension_of to the lookups,
 * so they see lower-case text with its dot, not the raw name.
 */
#include "library/formats.hpp"

#include <gtest/gtest.h>

namespace tarvelin::library {
namespace {

TEST(Formats, ExtensionAndStem) {
    struct Case {
        std::string name, extension, stem;
    };
    // Only the last dot of the last path component counts, and only with text on both sides of it:
    // ".mp4" and "movie." have no extension and keep their whole name as stem.
    const Case cases[] = {
        {"Clip.MP4", ".mp4", "Clip"}, {"archive.tar.mp4", ".mp4", "archive.tar"},
        {".mp4", "", ".mp4"},         {"movie.", "", "movie."},
        {"noext", "", "noext"},       {"._clip.mp4", ".mp4", "._clip"},
        {"dir.d/file", "", "file"},   {"a/b/film.MKV", ".mkv", "film"},
        {"电影.Mp4", ".mp4", "电影"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extension_of(c.name), c.extension) << c.name;
        EXPECT_EQ(stem_of(c.name), c.stem) << c.name;
    }
}

TEST(Formats, KindsAndMimeTypes) {
    struct Case {
        std::string name;
        bool supported;
        std::string kind, mime;
    };
    const Case cases[] = {
        {"film.MKV", true, "video", "video/x-matroska"},
        {"a.m4a", true, "audio", "audio/mp4"},
        {"a.m4v", true, "video", "video/x-m4v"},
        {"a.mpg", true, "video", "video/mpeg"},
        {"a.TIF", true, "image", "image/tiff"},
        {"a.alac", true, "audio", "audio/alac"},
        {"a.svg", false, "", ""},
        {"a.txt", false, "", ""},
        {"noext", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string ext = extension_of(c.name);
        EXPECT_EQ(is_supported(ext), c.supported) << c.name;
        if (c.supported) {
            EXPECT_EQ(media_kind(ext), c.kind) << c.name;
            // A missing type becomes "" here, so it fails as a mismatch under the file's name
            // instead of throwing.
            EXPECT_EQ(mime_type(ext).value_or(""), c.mime) << c.name;
        } else {
            EXPECT_FALSE(mime_type(ext).has_value()) << c.name;
        }
    }
}

}  // namespace
}  // namespace tarvelin::library
