/*
 * Turns environment variables into one filled Settings object, asking a lookup function for each
 * value so that a test can stand in for getenv. load_settings reads the base directories, then the
 * limits, then resolves paths and takes the upload options, leaving text checks to the small
 * parsers above it. The directory strings, the port and the cache size treat an empty variable as
 * given; the other numbers treat it as unset.
 */
#include "app/settings.hpp"

#include "library/paths.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <stdexcept>

namespace tarvelin::app {
namespace {

std::string value_or(const Environment& environment, const char* name, std::string fallback) {
    auto value = environment(name);
    return value ? *value : std::move(fallback);
}

// The range '\t' to '\r' is codes 9 to 13: tab, line feed, vertical tab, form feed and carriage
// return. Plain comparisons ignore the locale.
bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A decimal integer with optional surrounding white space and sign, as the port is written.
int parse_port(const std::string& text) {
    std::string_view view = text;
    while (!view.empty() && is_space(view.front())) view.remove_prefix(1);
    while (!view.empty() && is_space(view.back())) view.remove_suffix(1);
    // std::from_chars accepts a minus sign but no plus, so a leading plus is dropped first: "
    // +8800 " is trimmed to "+8800" and gives 8800.
    if (!view.empty() && view.front() == '+') view.remove_prefix(1);
    // Wider than int, so that 3000000000 parses and then fails the range test below, and the final
    // cast loses nothing.
    long long value = 0;
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    // Parsing stops at the first character that doesn't fit, so comparing the two ends is what
    // rejects "88x".
    if (view.empty() || error != std::errc() || end != view.data() + view.size() ||
        value < INT32_MIN || value > INT32_MAX) {
        throw std::runtime_error("TARVELIN_PORT must be a decimal integer, got \"" + text + "\"");
    }
    return static_cast<int>(value);
}

// The media worker installed beside the running program.
fs::path worker_beside_program() {
    // The error_code overload reports a failed read without throwing; the result is then the bare
    // name, with no directory in front.
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) return "tarvelin-media-worker";
    return program.parent_path() / "tarvelin-media-worker";
}

// Nothing is trimmed here, so surrounding space is refused, as are empty text and 0. The ceiling
// of 2^40 keeps the shift to bytes within 64 bits, at 2^60 or less; "2048" gives 2147483648.
std::uint64_t parse_megabytes(const std::string& text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 ||
        value > (std::uint64_t(1) << 40)) {
        throw std::runtime_error(
            "TARVELIN_CACHE_MAX_MB must be a positive number of megabytes, got \"" + text + "\"");
    }
    return value << 20;
}

// An optional positive decimal integer setting: absent or empty keeps the default.
std::size_t read_count(const Environment& environment, const char* name, std::size_t fallback,
                       std::size_t maximum) {
    auto text = environment(name);
    if (!text) return fallback;
    std::string_view view = *text;
    while (!view.empty() && is_space(view.front())) view.remove_prefix(1);
    while (!view.empty() && is_space(view.back())) view.remove_suffix(1);
    // Text of white space alone counts as unset. The fallback is returned without being compared
    // with maximum.
    if (view.empty()) return fallback;
    unsigned long long value = 0;
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    // An unsigned parse takes no sign, so "-1" and "+1" fail here, as do 0, trailing characters
    // and a value above maximum. The message quotes the text as it was before trimming.
    if (error != std::errc() || end != view.data() + view.size() || value == 0 || value > maximum) {
        throw std::runtime_error(std::string(name) + " must be a decimal integer from 1 to " +
                                 std::to_string(maximum) + ", got \"" + *text + "\"");
    }
    return static_cast<std::size_t>(value);
}

// A positive decimal count for the optional settings; an empty or absent variable is unset.
std::optional<std::uint64_t> parse_count(const Environment& environment, const char* name) {
    // Unlike read_count, this reports absence as nullopt, so the caller can leave its own default
    // in place, and its one ceiling is the 64-bit range.
    auto text = environment(name);
    if (!text) return std::nullopt;
    std::string_view view = *text;
    while (!view.empty() && is_space(view.front())) view.remove_prefix(1);
    while (!view.empty() && is_space(view.back())) view.remove_suffix(1);
    if (view.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size() || value == 0) {
        throw std::runtime_error(std::string(name) + " must be a positive decimal integer, got \"" +
                                 *text + "\"");
    }
    return value;
}

fs::path join(const std::string& directory, const char* name) {
    return directory.empty() ? fs::path(name) : fs::path(directory) / name;
}

}  // namespace

Settings load_settings(const Environment& environment) {
    Settings settings;
    settings.video_dir = value_or(environment, "TARVELIN_VIDEO_DIR", "/mnt");
    auto port = environment("TARVELIN_PORT");
    settings.port = port ? parse_port(*port) : 8800;
    // Must come before the log file and the cache, whose defaults are built from it: with
    // TARVELIN_APP_DIR=/srv/t alone, they become /srv/t/tarvelin.log and /srv/t/cache.
    settings.app_dir = value_or(environment, "TARVELIN_APP_DIR", "/opt/tarvelin");
    settings.log_file =
        value_or(environment, "TARVELIN_LOG_FILE", join(settings.app_dir, "tarvelin.log").string());
    settings.cache_dir =
        value_or(environment, "TARVELIN_CACHE_DIR", join(settings.app_dir, "cache").string());

    constexpr std::size_t MANY = std::size_t{1} << 40;
    settings.log_max_bytes =
        read_count(environment, "TARVELIN_LOG_MAX_BYTES", settings.log_max_bytes, MANY);
    settings.log_backups =
        read_count(environment, "TARVELIN_LOG_BACKUPS", settings.log_backups, 1000);
    settings.password_max_keys =
        read_count(environment, "TARVELIN_PASSWORD_MAX_KEYS", settings.password_max_keys, MANY);
    settings.password_max_bytes =
        read_count(environment, "TARVELIN_PASSWORD_MAX_BYTES", settings.password_max_bytes, MANY);
    settings.transcode_jobs =
        read_count(environment, "TARVELIN_TRANSCODE_JOBS", settings.transcode_jobs, 64);
    // The ceiling of 2^20 megabytes becomes 2^40 bytes after the shift; the default 64 becomes
    // 67108864.
    settings.reply_memory_bytes =
        std::uint64_t{read_count(environment, "TARVELIN_REPLY_MEMORY_MB", 64, 1 << 20)} << 20;
    settings.transcode_max_height = read_count(environment, "TARVELIN_TRANSCODE_MAX_HEIGHT",
                                               settings.transcode_max_height, 4320);

    // An empty video_dir stands for the current directory. A failure to resolve is thrown again
    // with the directory's name, so the operator can tell which setting it concerns.
    try {
        settings.video_root = library::resolve_path(
            settings.video_dir.empty() ? fs::current_path() : fs::path(settings.video_dir));
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot resolve the media directory \"" + settings.video_dir +
                                 "\": " + error.what());
    }
    settings.password_file = join(settings.app_dir, "dir_passwords.json");
    settings.static_dir = join(settings.app_dir, "static");
    if (auto cache_max = environment("TARVELIN_CACHE_MAX_MB")) {
        settings.cache_max_bytes = parse_megabytes(*cache_max);
    }
    settings.media_worker = worker_beside_program();
    if (auto expiry = parse_count(environment, "TARVELIN_UPLOAD_EXPIRY_SECONDS")) {
        settings.uploads.expiry = std::chrono::seconds(*expiry);
    }
    // Assigned without a test, unlike the settings around it: an absent variable stores nullopt,
    // which means no configured limit.
    settings.uploads.max_size = parse_count(environment, "TARVELIN_UPLOAD_MAX_SIZE");
    if (auto cap = parse_count(environment, "TARVELIN_UPLOAD_MAX_OPEN_PER_ADDRESS")) {
        settings.uploads.max_open_per_address = static_cast<std::size_t>(*cap);
    }
    if (auto cap = parse_count(environment, "TARVELIN_UPLOAD_MAX_OPEN")) {
        settings.uploads.max_open_total = static_cast<std::size_t>(*cap);
    }
    return settings;
}

Environment process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        // A std::string can't be built from the null that getenv returns for an absent variable.
        // The copy keeps the value apart from later changes to the environment.
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

}  // namespace tarvelin::app
