/*
 * Turns text sent by a client into an absolute path below a base directory, or into a refusal.
 * safe_join decodes the text, resolve_path walks it name by name and follows links, and only the
 * finished path is compared with the base. The order matters: an encoded ".." or a link shows
 * where it leads only once it has been decoded and walked. A refusal carries its own log line,
 * which log_path_refusal writes later. path_names does the splitting for both the walk and the
 * comparison.
 */
#include "library/paths.hpp"

#include "common/log.hpp"
#include "common/repeated_warnings.hpp"
#include "http/percent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarvelin::library {
namespace {

// Link expansions allowed while resolving one path; the kernel's own limit is of this order.
constexpr int MAX_LINK_EXPANSIONS = 40;

constexpr const char* REFUSAL_OUTSIDE = "无效路径（越权访问）";
constexpr const char* REFUSAL_INVALID = "Invalid path";

// Puts the components of "/"-separated text, without empty ones and ".", in front of `pending`.
void push_components_front(std::deque<std::string>& pending, std::string_view text) {
    const std::vector<std::string_view> names = path_names(text);
    // Going in at the front makes a link's names the next to be walked, before what followed the
    // link: with "c" pending, the target "a/b" gives a, b, c.
    pending.insert(pending.begin(), names.begin(), names.end());
}

// Drops the last name: "/a/b" becomes "/a". For "/a" the only slash is at 0, so one character is
// kept and "/" remains; "/" itself stays "/", so ".." can't climb above the root.
void pop_component(std::string& resolved) {
    std::size_t slash = resolved.rfind('/');
    resolved.erase(slash == 0 ? 1 : slash);
}

std::string join_component(const std::string& resolved, const std::string& name) {
    return resolved == "/" ? "/" + name : resolved + "/" + name;
}

bool readlink_text(const std::string& path, std::string& target) {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        // readlink cuts a long target short without an error. A count equal to the buffer's size
        // may be such a cut, so the buffer doubles (256, 512, ...) until there is room to spare.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::vector<std::string_view> path_names(std::string_view text) {
    std::vector<std::string_view> names;
    std::size_t start = 0;
    // The last name ends at text.size(), which moves `start` one past it and ends the loop.
    // "a//./b/" gives "a" and "b"; ".." is kept for the caller to deal with.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view name = text.substr(start, end - start);
        if (!name.empty() && name != ".") names.push_back(name);
        start = end + 1;
    }
    return names;
}

fs::path resolve_path(const fs::path& path) {
    const std::string& text = path.native();
    // The system calls below take a C string and would stop at the NUL, examining a different path
    // from the one returned.
    if (text.find('\0') != std::string::npos) {
        throw fs::filesystem_error("embedded null byte", path,
                                   std::make_error_code(std::errc::invalid_argument));
    }
    std::deque<std::string> pending;
    push_components_front(pending, text);
    if (text.empty() || text.front() != '/') {
        std::string cwd = fs::current_path().native();
        std::deque<std::string> cwd_parts;
        push_components_front(cwd_parts, cwd);
        pending.insert(pending.begin(), cwd_parts.begin(), cwd_parts.end());
    }

    // The walk of realpath(3), except that a missing component is kept as written: ".." takes
    // back what the walk has reached, which is the link's target where a link was followed.
    std::string resolved = "/";
    int expansions = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            pop_component(resolved);
            continue;
        }
        std::string next = join_component(resolved, name);
        struct stat st {};
        std::string target;
        if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) ||
            !readlink_text(next, target)) {
            resolved = std::move(next);  // a directory, a file, or nothing at all
            continue;
        }
        // Counts links over the whole walk, not per name: the 40th is still followed, the 41st
        // throws. Without it a link to itself would put its own name back into `pending` for ever.
        if (++expansions > MAX_LINK_EXPANSIONS) {
            throw fs::filesystem_error(
                "resolving a path", fs::path(next),
                std::make_error_code(std::errc::too_many_symbolic_link_levels));
        }
        // A relative target goes on from the link's folder, as `resolved` never took in the link's
        // own name: for "/m/l" pointing to "../x" the walk stands at "/m", goes up to "/" and
        // reaches "/x".
        if (!target.empty() && target.front() == '/') resolved = "/";
        push_components_front(pending, target);
    }
    return fs::path(resolved);
}

void log_path_refusal(const PathRefusal& refusal, std::string_view client) {
    if (admit_repeated(
            client, refusal.log_kind, [&] { return refusal.log_line; }, spdlog::level::err)) {
        logger().error("{}", refusal.log_line);
    }
}

void log_path_refusal(const std::exception& error, std::string_view client) {
    if (const auto* refusal = dynamic_cast<const PathRefusal*>(&error)) {
        // The static type PathRefusal picks the overload above; passing `error` on would call this
        // one again without end.
        log_path_refusal(*refusal, client);
    }
}

PathRefusal outside_root_refusal(const fs::path& resolved, const fs::path& base) {
    // The kind keeps its "{}" unfilled, so refusals of different paths share one kind.
    return PathRefusal(
        REFUSAL_OUTSIDE, "路径越权：{} 不在 {} 范围内",
        fmt::format("路径越权：{} 不在 {} 范围内", log_cut(resolved), log_cut(base)));
}

PathRefusal unresolvable_refusal(const fs::filesystem_error& error) {
    return PathRefusal(REFUSAL_INVALID, "Path security check failed: {}: {}",
                       fmt::format("Path security check failed: {}: {}", error.code().message(),
                                   log_cut(error.path1())));
}

PathRefusal unresolvable_refusal(const std::exception& error) {
    return PathRefusal(REFUSAL_INVALID, "Path security check failed: {}",
                       fmt::format("Path security check failed: {}", log_cut(error.what())));
}

// The result need not exist, since resolve_path keeps missing names. With base "/srv/media", the
// part "a/%2e%2e/%2e%2e/x" decodes to "a/../../x", resolves to "/srv/x" and is refused.
fs::path safe_join(const fs::path& base, std::string_view part) {
    fs::path resolved;
    try {
        std::string decoded = http::percent_decode(part);
        if (decoded.find('\0') != std::string::npos) {
            throw std::invalid_argument("embedded null byte");
        }
        // A part that starts with "/" starts again from the file-system root.
        fs::path joined = !decoded.empty() && decoded.front() == '/'
                              ? fs::path(decoded)
                              : fs::path(base.native() + "/" + decoded);
        resolved = resolve_path(joined);
    } catch (const fs::filesystem_error& e) {
        // filesystem_error derives from std::exception, so its handler must stand first for the
        // line to name the path.
        throw unresolvable_refusal(e);
    } catch (const std::exception& e) {
        throw unresolvable_refusal(e);
    }
    // Outside the try block on purpose: PathRefusal is a std::exception too, and the handler above
    // would turn it into "Invalid path".
    if (!path_is_relative_to(resolved, base)) throw outside_root_refusal(resolved, base);
    return resolved;
}

namespace {

// Path components without the empty and "." ones that a trailing "/" or "./" leave; the root
// "/" of an absolute path is the first. Views into `text`, which must outlive them.
std::vector<std::string_view> components(std::string_view text) {
    std::vector<std::string_view> out;
    out.reserve(16);
    // Keeping the root as a component stops the relative "srv/a" from matching the base "/srv".
    if (!text.empty() && text.front() == '/') out.push_back(text.substr(0, 1));
    for (std::string_view name : path_names(text)) out.push_back(name);
    return out;
}

// How many components of `path` the components of `base` cover, or none when `base` is not
// a leading part of it.
std::optional<std::size_t> base_length(const std::vector<std::string_view>& path_parts,
                                       const std::vector<std::string_view>& base_parts) {
    // A shorter path can't lie below the base, and the check keeps path_parts[i] in range.
    if (base_parts.size() > path_parts.size()) return std::nullopt;
    for (std::size_t i = 0; i < base_parts.size(); ++i) {
        if (path_parts[i] != base_parts[i]) return std::nullopt;
    }
    return base_parts.size();
}

}  // namespace

// Compares text only: ".." and links are not worked out here, so both paths should come resolved.
// "/srv/media2" is not below "/srv/media", because "media2" and "media" differ as whole names.
bool path_is_relative_to(const fs::path& path, const fs::path& base) {
    return base_length(components(path.native()), components(base.native())).has_value();
}

std::string path_relative_to(const fs::path& path, const fs::path& base) {
    const auto path_parts = components(path.native());
    const auto skip = base_length(path_parts, components(base.native()));
    if (!skip) return path.native();
    if (path_parts.size() == *skip) return ".";
    std::string out;
    // For "/srv/media/movies/a.mp4" and the base "/srv/media" the base covers three components
    // ("/", "srv", "media"), so the join starts at index 3 and gives "movies/a.mp4".
    for (std::size_t i = *skip; i < path_parts.size(); ++i) {
        if (!out.empty()) out += '/';
        out += path_parts[i];
    }
    return out;
}

}  // namespace tarvelin::library
