/*
 * Packs an opened subtitle file into a media job, awaits its output through the cache and sorts
 * failures into "not this format" and everything else.
 */
#include "media/playback/sidecar_conversion.hpp"

#include "media/media_routes.hpp"

#include <chrono>

namespace tarvelin::media::playback {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<std::optional<std::string>> sidecar_to_webvtt(MediaEngine& engine,
                                                              SidecarSubtitles file,
                                                              std::function<bool()> still_wanted) {
    MediaJob job{"subtitle_file", {{"extension", file.extension}}, {}};
    job.fds.push_back(std::move(file.fd));
    job.still_wanted = std::move(still_wanted);
    // An 8 MiB file of noise takes seconds; the worker's own CPU limit comes first.
    job.time_limit = 60s;
    std::optional<JobFailure> failure;
    try {
        // The extension is part of the cache name, as in "sidecar.srt", so one file reached under
        // two extensions asks for two separate outputs.
        CachedOutput vtt = co_await cached_job_output(engine, file.identity,
                                                      "sidecar" + file.extension, std::move(job));
        co_return std::move(vtt.body);
    } catch (const JobFailure& error) {
        failure = error;
    }
    if (failure->code() == JobFailureCode::unsupported) co_return std::nullopt;
    // No co_return follows, so this call must throw; coming back from it would run off the end of
    // a coroutine that owes a value.
    raise_job_failure(*failure);
}

}  // namespace tarvelin::media::playback
