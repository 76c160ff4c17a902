#include "http/static_files.hpp"

#include "common/openat2.hpp"
#include "common/text.hpp"
#include "http/http_error.hpp"

#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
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

// Resolves every link of root/relative by name and opens the result only when it is still
// inside the resolved root.
UniqueFd open_resolved(const std::filesystem::path& root, const std::string& relative) {
    std::error_code ec;
    std::filesystem::path real_root = std::filesystem::canonical(root, ec);
    if (ec) not_found();
    std::filesystem::path real = std::filesystem::canonical(root / relative, ec);
    if (ec) not_found();
    auto [root_end, real_it] =
        std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
    if (root_end != real_root.end()) not_found();  // a link leading out of the static tree
    UniqueFd file(::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) not_found();
    return file;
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

StaticRoot::StaticRoot(std::filesystem::path root) : root_(std::move(root)) {}

Reply StaticRoot::file(std::string_view relative) {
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

    // The kernel resolves the name inside the directory and refuses any step out of it; a link
    // it won't follow (an absolute one, or one whose target it can't vouch for) goes the long
    // way, resolved by name and compared with the resolved root.
    const std::string name(relative);
    UniqueFd file;
    for (int attempt = 0; attempt < 2 && !file; ++attempt) {
        if (!directory_ || attempt > 0) {
            directory_ = UniqueFd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!directory_) not_found();
        }
        file =
            UniqueFd(openat2_fd(directory_.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC,
                                RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
        if (!file && errno != ENOENT) break;
    }
    if (!file) {
        if (errno != EXDEV && errno != ENOSYS && errno != EPERM) not_found();
        file = open_resolved(root_, name);
    }

    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) not_found();

    Reply reply;
    reply.set("Content-Type", std::string(static_content_type(relative)));
    reply.file = FileBody{.source = std::make_shared<const UniqueFd>(std::move(file)),
                          .length = static_cast<std::uint64_t>(st.st_size)};
    return reply;
}

}  // namespace tarvelin::http
