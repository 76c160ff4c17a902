/*
 * Checks that media_listing_text writes exactly the text that a Boost.JSON tree of the same
 * listing gives through http::to_json_text. Each case is packed into a MediaScan by scan_of,
 * without touching the disk. That scan then goes both to the function under test and to tree_text,
 * which supplies the expected string.
 */
#include "library/media_listing_text.hpp"

#include "http/json_text.hpp"
#include "library/formats.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

namespace tarvelin::library {
namespace {

namespace json = boost::json;

// Gives the extension's index in SUPPORTED_FORMATS, the form in which an item stores its format.
// The comparison is exact, so "Clip.MP4" is entered with ".mp4". The extension must be in the
// table: an unknown one yields the index one past the end, which tree_text would then use as a
// subscript.
std::uint8_t format_of(std::string_view extension) {
    auto found = std::find_if(SUPPORTED_FORMATS.begin(), SUPPORTED_FORMATS.end(),
                              [&](const Format& format) { return format.extension == extension; });
    return static_cast<std::uint8_t>(found - SUPPORTED_FORMATS.begin());
}

struct Entry {
    std::string name;
    std::string extension;
    std::int64_t size;
    double modified;
};

MediaScan scan_of(std::string prefix, const std::vector<Entry>& entries) {
    MediaScan scan;
    scan.prefix = std::move(prefix);
    for (const auto& entry : entries) {
        // Names lie end to end in one string, and an item keeps its offset and length. The offset
        // must be taken before the name is appended: "a.mp4" gets offset 0 and length 5, and
        // "Clip.MP4" after it gets offset 5 and length 8.
        scan.items.push_back({scan.names.size(), entry.size, entry.modified, 0,
                              static_cast<std::uint16_t>(entry.name.size()),
                              format_of(entry.extension)});
        scan.names += entry.name;
    }
    return scan;
}

// The reply as a tree, rendered by the general writer every other reply goes through.
std::string tree_text(const MediaScan& scan, const std::string& current_dir, bool is_protected,
                      const std::optional<std::string>& top) {
    json::array media;
    for (const auto& item : scan.items) {
        const std::string name(scan.name_of(item));
        const std::string_view extension = SUPPORTED_FORMATS[item.format].extension;
        json::object entry;
        // A Boost.JSON object keeps its keys in insertion order and the test compares whole
        // strings, so the order of these assignments is part of the expected text.
        entry["name"] = name;
        entry["type"] = media_kind(extension);
        entry["extension"] = extension;
        entry["size"] = item.size;
        entry["modified"] = item.modified;
        entry["path"] = scan.prefix + name;
        media.push_back(std::move(entry));
    }
    json::object reply;
    reply["media"] = std::move(media);
    reply["current_dir"] = current_dir;
    reply["protected"] = is_protected;
    // An empty optional is written as JSON null; the key is still present.
    reply["top_protected_dir"] = top ? json::value(*top) : json::value(nullptr);
    return http::to_json_text(reply);
}

TEST(MediaListingText, SameTextAsTheTree) {
    struct Case {
        const char* what;
        std::string prefix;
        std::vector<Entry> entries;
        std::string current_dir;
        bool is_protected;
        std::optional<std::string> top;
    };
    // Invalid UTF-8 appears only in current_dir and top; the names and prefixes are all valid.
    const Case cases[] = {
        {"no items", "/media/", {}, "", false, std::nullopt},
        {"plain",
         "/media/movies/",
         {{"a.mp4", ".mp4", 0, 0.0},
          {"Clip.MP4", ".mp4", 1234567890123, 1714558830.123456},
          {"x.flac", ".flac", 7, 1714558830.5},
          {"y.png", ".png", std::numeric_limits<std::int64_t>::max(), 1.0e-9}},
         "movies",
         true,
         "movies"},
        {"characters to escape in names, prefix and texts",
         "/media/\"q\"\\/\t/",
         {{"say \"hi\"\\\x01\x1F\x7F.mp3", ".mp3", 3, 1700000000.000001},
          {"电影 é \xF0\x9F\x8E\xAC.jpeg", ".jpeg", 4, 1600000000.25}},
         "a\"b\\c\nd 电影",
         false,
         "top \"dir\"\r"},
        {"text that is not UTF-8 is repaired",
         "/m/",
         {{"ok.mp4", ".mp4", 1, 2.5}},
         "bad\xFF\xC3",
         false,
         "bad\xE4\xB8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const MediaScan scan = scan_of(c.prefix, c.entries);
        const std::string text = media_listing_text(scan, c.current_dir, c.is_protected, c.top);
        EXPECT_EQ(text, tree_text(scan, c.current_dir, c.is_protected, c.top));
        // Equality alone would also hold if both writers produced the same malformed text, so the
        // result must parse as well.
        EXPECT_NO_THROW(json::parse(text)) << text;
    }
}

}  // namespace
}  // namespace tarvelin::library
