/*
 * Answers a request for a subtitle file lying beside a video. The file work runs as one blocking
 * step: the gate opens the video, the requested name is matched against the video's own, and the
 * sidecar is opened from the folder descriptor the video carries. The open descriptor then goes to
 * the conversion, and its text becomes the reply body. The name check has to come before the open,
 * since the open itself accepts whatever name it is given.
 */
#include "media/playback/subtitles_route.hpp"

#include "common/blocking.hpp"
#include "http/http_error.hpp"
#include "media/media_file.hpp"
#include "media/playback/sidecar_conversion.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tarvelin::media::playback {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The sidecar, opened beneath the video's folder as the access phase resolved and held it
// (never by the folder's path, which may name another folder by now). Links are not followed:
// the file must be what the folder holds under that name.
SidecarSubtitles open_sidecar(int folder, const std::string& name) {
    if (folder < 0) throw http::HttpError(404, "Subtitle file not found");
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test then
    // turns such entries away. With O_NOFOLLOW a symbolic link fails to open and ends as the same
    // 404.
    UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    // Type and size are read from the open descriptor, so they describe the file that will be
    // converted even if the name is reused meanwhile.
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw http::HttpError(404, "Subtitle file not found");
    }
    if (static_cast<std::uint64_t>(status.st_size) > MAX_SUBTITLE_FILE) {
        throw http::HttpError(400, "Subtitle file too large");
    }
    // The extension is left empty here; the caller fills it in from the name check.
    return SidecarSubtitles{std::move(file), FileIdentity::of(status), {}};
}

}  // namespace

// For the video "film.mkv" the stem is "film". "film.SRT" gives ".srt" and "film.zh.srt" gives
// ".srt" with the tag "zh", while "film2.srt" gives none because a dot must follow the stem. The
// stem is compared with its letter case, the extension without.
std::optional<std::string> sidecar_extension(std::string_view video_name, std::string_view name) {
    // A slash could lead out of the folder. A NUL would end the name early once it is passed as a
    // C string, so the name opened would differ from the name checked.
    if (name.empty() || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const auto video_dot = video_name.rfind('.');
    const std::string_view stem =
        video_dot == std::string_view::npos ? video_name : video_name.substr(0, video_dot);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string extension = lower(name.substr(dot));
    if (extension != ".srt" && extension != ".ass" && extension != ".ssa" && extension != ".vtt") {
        return std::nullopt;
    }
    const std::string_view base = name.substr(0, dot);
    // Past this point a tag is required. The size test below comes first so that indexing at the
    // stem's length stays in range, and it also refuses an empty tag, as in "film..srt".
    if (base == stem) return extension;
    // "film.zh" -> a tag after the stem, itself without dots.
    if (base.size() > stem.size() + 1 && base.starts_with(stem) && base[stem.size()] == '.' &&
        base.substr(stem.size() + 1).find('.') == std::string_view::npos) {
        return extension;
    }
    return std::nullopt;
}

asio::awaitable<http::Reply> get_sidecar_subtitles(MediaEngine& engine, access::Gate& gate,
                                                   http::Request& request) {
    const auto sidecar = request.query_param("sidecar");
    if (!sidecar) throw http::HttpError(400, "Missing sidecar parameter");
    const std::string name(*sidecar);
    // Capturing by reference works because this coroutine is suspended, with its locals alive,
    // until the step finishes.
    SidecarSubtitles file = co_await run_blocking(engine.files, [&] {
        const library::OpenedMedia video = open_media(gate);
        const auto extension = sidecar_extension(video.name(), name);
        if (!extension) throw http::HttpError(400, "Not a subtitle file of this video");
        // The folder descriptor belongs to `video` and lasts to the end of this lambda; the
        // sidecar's own descriptor leaves with the returned value.
        SidecarSubtitles opened = open_sidecar(video.directory.get(), name);
        opened.extension = *extension;
        return opened;
    });
    auto vtt = co_await sidecar_to_webvtt(engine, std::move(file), request.still_connected);
    // Here the name fitted but the content didn't convert as its format; the client gets the same
    // 400 as for a wrong name.
    if (!vtt) throw http::HttpError(400, "Not a subtitle file of this video");
    http::Reply reply;
    reply.set("Content-Type", "text/vtt; charset=utf-8");
    // Shared caches may not keep the reply, and a browser must revalidate its copy before using it
    // again.
    reply.set("Cache-Control", "private, no-cache");
    reply.body = std::move(*vtt);
    co_return reply;
}

}  // namespace tarvelin::media::playback
