#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::library {

namespace fs = std::filesystem;

// A client path the rules refuse. what() is the text the client is told and `status` the HTTP
// status it is answered with; `log_line` is the ERROR line that says why, with `log_kind` its
// kind (the line's wording without its values). The rule writes nothing itself: whoever answers
// the request writes the line with log_path_refusal, which knows the client.
struct PathRefusal : std::runtime_error {
    PathRefusal(std::string message, std::string_view kind, std::string line)
        : std::runtime_error(std::move(message)), log_kind(kind), log_line(std::move(line)) {}

    unsigned status = 403;
    std::string_view log_kind;  // a literal: lives as long as the program
    std::string log_line;
};

// Writes the refusal's ERROR line. A client that repeats refused paths is summed up like the
// repeated warnings (common/repeated_warnings.hpp): the first lines of each kind from an address
// are written as they come, later ones within the window are counted and told in one line.
void log_path_refusal(const PathRefusal& refusal, std::string_view client);
// The same when `error` is a PathRefusal; nothing otherwise (for a handler's catch-all).
void log_path_refusal(const std::exception& error, std::string_view client);

// The refusals, built as safe_join and resolve_beneath build them.
PathRefusal outside_root_refusal(const fs::path& resolved, const fs::path& base);
PathRefusal unresolvable_refusal(const fs::filesystem_error& error);
PathRefusal unresolvable_refusal(const std::exception& error);

// `path` made absolute, "." and ".." collapsed, and symbolic links followed as far as the path
// exists; components that don't exist stay as written. Throws std::filesystem::filesystem_error
// (ELOOP) on a loop of links.
fs::path resolve_path(const fs::path& path);

// The names of a "/"-separated path, without the empty and "." ones that doubled, leading or
// trailing slashes and "./" leave. Views into `text`, which must outlive them.
std::vector<std::string_view> path_names(std::string_view text);

// Confines client text to `base` (an absolute resolved directory): percent-decodes it, joins it
// onto base, resolves it, and returns the result when it is base or lies below it. Otherwise
// throws PathRefusal 403 "无效路径（越权访问）" (its line "路径越权：{resolved} 不在 {base}
// 范围内"), or 403 "Invalid path" when the text can't be resolved (a NUL, a link loop, ...; its
// line "Path security check failed: ..."). Logs nothing.
fs::path safe_join(const fs::path& base, std::string_view part);

// True when `path` equals `base` or lies below it, compared by whole components.
bool path_is_relative_to(const fs::path& path, const fs::path& base);

// The components of `path` after `base` joined with "/", "." when path equals base, and the
// full text of path when it doesn't lie below base.
std::string path_relative_to(const fs::path& path, const fs::path& base);

}  // namespace tarvelin::library
