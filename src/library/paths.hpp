#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::library {

namespace fs = std::filesystem;

// `path` made absolute, "." and ".." collapsed, and symbolic links followed as far as the path
// exists; components that don't exist stay as written. Throws std::filesystem::filesystem_error
// (ELOOP) on a loop of links.
fs::path resolve_path(const fs::path& path);

// The names of a "/"-separated path, without the empty and "." ones that doubled, leading or
// trailing slashes and "./" leave. Views into `text`, which must outlive them.
std::vector<std::string_view> path_names(std::string_view text);

// Confines client text to `base` (an absolute resolved directory): percent-decodes it, joins it
// onto base, resolves it, and returns the result when it is base or lies below it. Otherwise
// raises http::HttpError 403 "无效路径（越权访问）", or 403 "Invalid path" when the text can't
// be resolved (a NUL, a link loop, ...), logging the matching ERROR line.
fs::path safe_join(const fs::path& base, std::string_view part);

// True when `path` equals `base` or lies below it, compared by whole components.
bool path_is_relative_to(const fs::path& path, const fs::path& base);

// The components of `path` after `base` joined with "/", "." when path equals base, and the
// full text of path when it doesn't lie below base.
std::string path_relative_to(const fs::path& path, const fs::path& base);

}  // namespace tarvelin::library
