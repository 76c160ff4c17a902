#include "http/static_files.hpp"

#include "common/text.hpp"
#include "http/http_error.hpp"

#include <sys/stat.h>

#include <array>
#include <utility>

namespace tarvelin::http {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 22> CONTENT_TYPES = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".webmanifest", "application/manifest+json"},
    {".wasm", "application/wasm"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
}};

[[noreturn]] void not_found() {
    throw HttpError(404, "Not Found");
}

}  // namespace

std::string_view static_content_type(std::string_view name) {
    std::size_t dot = name.find_last_of('.');
    if (dot != std::string_view::npos) {
        std::string extension = to_lower_ascii(name.substr(dot));
        for (const auto& [ext, type] : CONTENT_TYPES) {
            if (ext == extension) return type;
        }
    }
    return "application/octet-stream";
}

Reply static_file(const std::filesystem::path& root, std::string_view relative) {
    // Only plain downward names: every component must be a real name.
    std::string_view rest = relative;
    if (rest.empty() || rest.find('\0') != std::string_view::npos ||
        rest.find('\\') != std::string_view::npos) {
        not_found();
    }
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        if (component.empty() || component == "." || component == "..") not_found();
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (slash != std::string_view::npos && rest.empty()) not_found();  // trailing "/"
    }

    std::error_code ec;
    std::filesystem::path real_root = std::filesystem::canonical(root, ec);
    if (ec) not_found();
    std::filesystem::path real = std::filesystem::canonical(root / std::string(relative), ec);
    if (ec) not_found();
    auto [root_end, real_it] =
        std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
    if (root_end != real_root.end()) not_found();  // a link leading out of the static tree

    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) not_found();

    Reply reply;
    reply.set("Content-Type", std::string(static_content_type(relative)));
    reply.file = FileBody{real.string(), 0, static_cast<std::uint64_t>(st.st_size)};
    return reply;
}

}  // namespace tarvelin::http
