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

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A decimal integer with optional surrounding white space and sign, as the port is written.
int parse_port(const std::string& text) {
    std::string_view view = text;
    while (!view.empty() && is_space(view.front())) view.remove_prefix(1);
    while (!view.empty() && is_space(view.back())) view.remove_suffix(1);
    if (!view.empty() && view.front() == '+') view.remove_prefix(1);
    long long value = 0;
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (view.empty() || error != std::errc() || end != view.data() + view.size() ||
        value < INT32_MIN || value > INT32_MAX) {
        throw std::runtime_error("TARVELIN_PORT must be a decimal integer, got \"" + text + "\"");
    }
    return static_cast<int>(value);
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
    settings.app_dir = value_or(environment, "TARVELIN_APP_DIR", "/opt/tarvelin");
    settings.log_file =
        value_or(environment, "TARVELIN_LOG_FILE", join(settings.app_dir, "tarvelin.log").string());
    settings.cache_dir =
        value_or(environment, "TARVELIN_CACHE_DIR", join(settings.app_dir, "cache").string());

    try {
        settings.video_root = library::resolve_path(
            settings.video_dir.empty() ? fs::current_path() : fs::path(settings.video_dir));
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot resolve the media directory \"" + settings.video_dir +
                                 "\": " + error.what());
    }
    settings.password_file = join(settings.app_dir, "dir_passwords.json");
    settings.static_dir = join(settings.app_dir, "static");
    return settings;
}

Environment process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

}  // namespace tarvelin::app
