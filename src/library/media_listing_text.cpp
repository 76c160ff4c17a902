#include "library/media_listing_text.hpp"

#include "http/json_text.hpp"
#include "library/formats.hpp"

#include <array>

namespace tarvelin::library {
namespace {

std::string_view kind_of_format(std::uint8_t format) {
    static const std::array<std::string_view, SUPPORTED_FORMATS.size()> KINDS = [] {
        std::array<std::string_view, SUPPORTED_FORMATS.size()> kinds;
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            kinds[i] = media_kind(SUPPORTED_FORMATS[i].extension);
        }
        return kinds;
    }();
    return KINDS[format];
}

// Enough room for the whole text in the common case, so that it is written in one allocation:
// every byte of an item's text except its numbers' digits, which are allowed for generously.
// Names that need escaping make the text a little longer than this and cost one reallocation.
std::size_t expected_size(const MediaScan& scan, std::size_t path_prefix_size,
                          std::string_view current_dir) {
    constexpr std::string_view FIXED =
        R"({"name":"","type":"","extension":"","size":,"modified":,"path":""},)";
    constexpr std::size_t NUMBERS = 20 + 24;  // any int64; a time with nanoseconds
    constexpr std::size_t KIND = 5;           // "video", "audio", "image"
    std::size_t size = 128 + current_dir.size() * 2;
    size += scan.items.size() * (FIXED.size() + NUMBERS + KIND + path_prefix_size);
    for (const auto& item : scan.items) {
        size += 2 * item.name_size + SUPPORTED_FORMATS[item.format].extension.size();
    }
    return size;
}

}  // namespace

std::string media_listing_text(const MediaScan& scan, std::string_view current_dir,
                               bool is_protected,
                               const std::optional<std::string>& top_protected_dir) {
    // Escaped once here rather than once per item.
    std::string path_prefix;
    http::append_json_string_part(path_prefix, scan.prefix);

    std::string out;
    out.reserve(expected_size(scan, path_prefix.size(), current_dir) +
                (top_protected_dir ? top_protected_dir->size() * 2 : 0));
    out += R"({"media":[)";
    bool first = true;
    for (const auto& item : scan.items) {
        const std::string_view name = scan.name_of(item);
        out += first ? R"({"name":)" : R"(,{"name":)";
        first = false;
        http::append_json_string(out, name);
        out += R"(,"type":")";
        out += kind_of_format(item.format);
        out += R"(","extension":")";
        out += SUPPORTED_FORMATS[item.format].extension;
        out += R"(","size":)";
        http::append_json_number(out, item.size);
        out += R"(,"modified":)";
        http::append_json_number(out, item.modified);
        out += R"(,"path":")";
        out += path_prefix;
        http::append_json_string_part(out, name);
        out += R"("})";
    }
    out += R"(],"current_dir":)";
    http::append_json_string(out, current_dir);
    out += is_protected ? R"(,"protected":true)" : R"(,"protected":false)";
    out += R"(,"top_protected_dir":)";
    if (top_protected_dir) {
        http::append_json_string(out, *top_protected_dir);
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

}  // namespace tarvelin::library
