#pragma once

#include "library/media_scan.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarvelin::library {

// The reply to a listing, written straight from the scan: {"media": [{"name", "type",
// "extension", "size", "modified", "path"}...], "current_dir", "protected",
// "top_protected_dir"}. The same text http::to_json_text writes for that tree, without building
// the tree: a large folder's tree costs several times the memory and time of its text.
std::string media_listing_text(const MediaScan& scan, std::string_view current_dir,
                               bool is_protected,
                               const std::optional<std::string>& top_protected_dir);

}  // namespace tarvelin::library
