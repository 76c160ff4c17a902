#include "media/media_routes.hpp"

#include "common/blocking.hpp"
#include "common/log.hpp"
#include "delivery/conditional.hpp"
#include "http/http_error.hpp"
#include "library/formats.hpp"
#include "library/media_access.hpp"
#include "media/media_file.hpp"
#include "media/sidecars.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <chrono>
#include <optional>

namespace tarvelin::media {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void raise_job_failure(const JobFailure& failure) {
    switch (failure.code()) {
        case JobFailureCode::no_result:
            throw http::HttpError(404, failure.what());
        case JobFailureCode::bad_input:
            throw http::HttpError(422, std::string("Cannot read this file: ") + failure.what());
        case JobFailureCode::unsupported:
            throw http::HttpError(415, std::string("Cannot decode this file: ") + failure.what());
        case JobFailureCode::busy:
            throw http::HttpError(503, "Media engine busy, try again later");
        case JobFailureCode::timed_out:
        case JobFailureCode::crashed:
        case JobFailureCode::failed:
            break;
    }
    throw http::HttpError(500, std::string("Media job failed: ") + failure.what());
}

namespace {

// Deterministic failures are remembered, so that a file nobody can decode (a bomb, a corrupt
// file, an album without art) costs the worker once, not on every visit.
bool remembered(JobFailureCode code) {
    return code == JobFailureCode::no_result || code == JobFailureCode::bad_input ||
           code == JobFailureCode::unsupported;
}

std::string encode_failure(const JobFailure& failure) {
    json::object record;
    record["code"] = failure_code_name(failure.code());
    record["message"] = failure.what();
    return json::serialize(record);
}

JobFailure decode_failure(const std::string& record) {
    boost::system::error_code error;
    json::value value = json::parse(record, error);
    const json::object* object = error ? nullptr : value.if_object();
    const json::value* code = object ? object->if_contains("code") : nullptr;
    const json::value* message = object ? object->if_contains("message") : nullptr;
    return JobFailure(
        code && code->is_string()
            ? failure_code_from_name(code->as_string()).value_or(JobFailureCode::failed)
            : JobFailureCode::failed,
        message && message->is_string() ? std::string(message->as_string()) : "failed");
}

// Cache layout of a reply: the content type, a newline, the bytes.
std::string pack(const CachedOutput& output) {
    return output.content_type + '\n' + output.body;
}
CachedOutput unpack(std::string packed) {
    const auto newline = packed.find('\n');
    if (newline == std::string::npos) return {"application/octet-stream", std::move(packed)};
    return {packed.substr(0, newline), packed.substr(newline + 1)};
}

}  // namespace

asio::awaitable<CachedOutput> cached_job(MediaEngine& engine, const FileIdentity& identity,
                                         const std::string& variant, MediaJob job) {
    std::optional<JobFailure> failure;
    try {
        co_return co_await cached_job_output(engine, identity, variant, std::move(job));
    } catch (const JobFailure& error) {
        failure = error;
    }
    raise_job_failure(*failure);
}

asio::awaitable<CachedOutput> cached_job_output(MediaEngine& engine, const FileIdentity& identity,
                                                const std::string& variant, MediaJob job) {
    auto& pool = engine.files;
    auto hit = co_await run_blocking(pool, [&] { return engine.cache.get(identity, variant); });
    if (hit) co_return unpack(std::move(*hit));
    auto failed = co_await run_blocking(
        pool, [&] { return engine.cache.get(identity, variant + "-failed"); });
    if (failed) throw decode_failure(*failed);

    JobOutcome outcome = co_await engine.in_flight.share(
        identity.hash() + '-' + variant, [&]() -> asio::awaitable<JobOutcome> {
            JobOutcome made;
            try {
                JobOutput result = co_await engine.jobs.run(std::move(job));
                made.output = {std::move(result.content_type), std::move(result.body)};
            } catch (const JobFailure& error) {
                made.failure = error;
            }
            const auto& failure = made.failure;
            if (!failure) {
                co_await run_blocking(
                    pool, [&] { engine.cache.put(identity, variant, pack(made.output)); });
            } else if (remembered(failure->code())) {
                co_await run_blocking(pool, [&] {
                    engine.cache.put(identity, variant + "-failed", encode_failure(*failure));
                });
            } else if (std::string_view(failure->what()) != CLIENT_LEFT) {
                logger().warn("Media job {} failed: {}", variant, log_cut(failure->what()));
            }
            co_return made;
        });
    if (outcome.failure) throw *outcome.failure;
    co_return std::move(outcome.output);
}

namespace {

std::optional<int> thumbnail_size(const http::Request& request) {
    const auto size = request.query_param("size");
    if (!size) return 320;
    for (int allowed : {160, 320, 640}) {
        if (*size == std::to_string(allowed)) return allowed;
    }
    return std::nullopt;
}

std::string picture_etag(const FileIdentity& identity, int size) {
    return '"' + identity.hash() + '-' + std::to_string(size) + '"';
}

bool etag_matches(std::optional<std::string_view> header, const std::string& etag) {
    return header && delivery::entity_tag_list_matches(*header, etag);
}

// Private: a thumbnail must not sit in a shared cache. One of a locked folder is checked again
// each time (as its images are), so that a browser shows it no longer once the folder is closed.
// The reply's body is left to the caller unless it is a 304.
http::Reply picture_head(const http::Request& request, const std::string& etag,
                         const std::string& content_type, bool locked) {
    http::Reply reply;
    reply.headers.reserve(3);
    const char* cache_control = locked ? "private, no-cache" : "private, max-age=3600";
    if (etag_matches(request.header("If-None-Match"), etag)) {
        reply.status = 304;
        reply.set("Cache-Control", cache_control);
        reply.set("ETag", etag);
        return reply;
    }
    reply.set("Content-Type", content_type);
    reply.set("Cache-Control", cache_control);
    reply.set("ETag", etag);
    return reply;
}

http::Reply picture_reply(const http::Request& request, const std::string& etag,
                          CachedOutput picture, bool locked) {
    http::Reply reply = picture_head(request, etag, picture.content_type, locked);
    if (reply.status == 200) reply.body = std::move(picture.body);
    return reply;
}

// A picture kept in memory goes out from there, uncopied.
http::Reply kept_picture_reply(const http::Request& request,
                               const std::shared_ptr<const Picture>& kept, bool locked) {
    http::Reply reply = picture_head(request, kept->etag, kept->content_type, locked);
    if (reply.status == 200) reply.shared_body = {kept, &kept->bytes};
    return reply;
}

// A picture for a card the client may have scrolled past already: its job is dropped from the
// queue once the client has gone.
MediaJob thumbnail_job(const char* source, int size, UniqueFd fd, const http::Request& request) {
    MediaJob job{"thumbnail", {{"source", source}, {"size", size}}, {}};
    job.still_wanted = request.still_connected;
    job.fds.push_back(std::move(fd));
    job.time_limit = 20s;
    return job;
}

// A stored thumbnail larger than this is read on the pool.
constexpr std::uint64_t MAX_PICTURE_BYTES = 1u << 20;

// A thumbnail made before, answered on the event loop when nothing on the way needs a disk
// (see Gate::media_file_if_cached): most of what a grid asks for, without two trips through the
// pool. The reply is the one the pool's road gives; the picture comes from memory, or from its
// cache file when every page of it is in memory.
std::optional<http::Reply> cached_thumbnail_on_loop(MediaEngine& engine, access::Gate& gate,
                                                    const http::Request& request, int size,
                                                    const std::string& variant) {
    const auto found = gate.media_file_if_cached();
    if (!found) return std::nullopt;
    const FileIdentity identity = identity_of(*found);
    // No folder is protected here (or the lookup would have said nothing).
    constexpr bool locked = false;
    if (const auto kept = engine.pictures.find(identity, variant)) {
        return kept_picture_reply(request, kept, locked);
    }
    const std::string etag = picture_etag(identity, size);
    if (etag_matches(request.header("If-None-Match"), etag)) {
        return picture_reply(request, etag, {}, locked);
    }
    // Read from its cache file only if every page of it is in memory.
    auto entry = engine.cache.open_if_cached(identity, variant);
    if (!entry || entry->size > MAX_PICTURE_BYTES) return std::nullopt;
    std::string packed(entry->size, '\0');
    iovec whole{packed.data(), packed.size()};
    const ssize_t got = ::preadv2(entry->fd.get(), &whole, 1, 0, RWF_NOWAIT);
    if (got < 0 || static_cast<std::size_t>(got) != packed.size()) return std::nullopt;
    CachedOutput picture = unpack(std::move(packed));
    engine.pictures.keep(identity, variant, {picture.content_type, picture.body, etag});
    return picture_reply(request, etag, std::move(picture), locked);
}

}  // namespace

asio::awaitable<http::Reply> get_thumbnail(MediaEngine& engine, access::Gate& gate,
                                           http::Request& request) {
    const std::optional<int> size = thumbnail_size(request);
    if (!size) throw http::HttpError(400, "size must be 160, 320 or 640");
    auto& pool = engine.files;
    const std::string variant = "thumb-" + std::to_string(*size);
    if (auto reply = cached_thumbnail_on_loop(engine, gate, request, *size, variant)) {
        co_return std::move(*reply);
    }
    // The file is found and checked, and its picture looked up in memory, then in the cache
    // directory, in one trip to the pool: most thumbnails a grid asks for were made before.
    struct Found {
        library::OpenedMedia file;
        FileIdentity identity;
        std::string etag;
        bool not_modified = false;  // the client holds this picture already
        std::shared_ptr<const Picture> kept;
        std::optional<std::string> stored;
    };
    Found found = co_await run_blocking(pool, [&] {
        Found out{media::open_media(gate), {}, {}, false, {}, {}};
        out.identity = identity_of(out.file);
        out.etag = picture_etag(out.identity, *size);
        out.not_modified = etag_matches(request.header("If-None-Match"), out.etag);
        if (out.not_modified) return out;
        out.kept = engine.pictures.find(out.identity, variant);
        if (!out.kept) out.stored = engine.cache.get(out.identity, variant);
        return out;
    });
    library::OpenedMedia& file = found.file;
    const FileIdentity& identity = found.identity;
    const std::string& etag = found.etag;
    const std::string& ext = file.extension;
    const char* source = library::is_image(ext)   ? "image"
                         : library::is_audio(ext) ? "audio"
                                                  : "video";
    if (found.not_modified) {
        // Only a cached thumbnail can have given the client this tag.
        co_return picture_reply(request, etag, {}, file.in_protected_folder);
    }
    if (found.kept) co_return kept_picture_reply(request, found.kept, file.in_protected_folder);
    // What this road answers is kept in memory, for both roads next time.
    auto keep = [&](const FileIdentity& identity, const CachedOutput& picture) {
        engine.pictures.keep(identity, variant, {picture.content_type, picture.body, etag});
    };
    if (found.stored) {
        CachedOutput picture = unpack(std::move(*found.stored));
        keep(identity, picture);
        co_return picture_reply(request, etag, std::move(picture), file.in_protected_folder);
    }
    if (std::string_view(source) != "audio") {
        CachedOutput picture = co_await cached_job(
            engine, identity, variant, thumbnail_job(source, *size, std::move(file.fd), request));
        keep(identity, picture);
        co_return picture_reply(request, etag, std::move(picture), file.in_protected_folder);
    }

    // Audio: the art inside the file, else the folder's cover picture.
    try {
        CachedOutput picture = co_await cached_job(
            engine, identity, variant, thumbnail_job("audio", *size, std::move(file.fd), request));
        keep(identity, picture);
        co_return picture_reply(request, etag, std::move(picture), file.in_protected_folder);
    } catch (const http::HttpError& error) {
        if (error.status() != 404) throw;
    }
    std::optional<SidecarFile> cover =
        co_await run_blocking(pool, [&] { return open_folder_cover(file.directory.get()); });
    if (!cover) throw http::HttpError(404, "No picture for this file");
    const std::string cover_etag = picture_etag(cover->identity, *size);
    CachedOutput picture =
        co_await cached_job(engine, cover->identity, variant,
                            thumbnail_job("image", *size, std::move(cover->fd), request));
    co_return picture_reply(request, cover_etag, std::move(picture), file.in_protected_folder);
}

asio::awaitable<http::Reply> get_probe(MediaEngine& engine, access::Gate& gate,
                                       http::Request& request) {
    auto& pool = engine.files;
    library::OpenedMedia file =
        co_await run_blocking(pool, [&] { return media::open_media(gate); });
    const std::string name = file.full.filename().string();
    MediaJob job{"probe", {}, {}};
    job.still_wanted = request.still_connected;
    job.fds.push_back(std::move(file.fd));
    job.time_limit = 15s;
    CachedOutput probe = co_await cached_job(engine, identity_of(file), "probe", std::move(job));

    boost::system::error_code error;
    json::value value = json::parse(probe.body, error);
    if (error || !value.is_object()) throw http::HttpError(500, "Media job failed: bad probe");
    json::object& result = value.as_object();
    // Sidecar subtitles are looked up anew: they come and go beside an unchanged film.
    result["subtitles"] = co_await run_blocking(
        pool, [&] { return list_sidecar_subtitles(file.directory.get(), name); });
    co_return http::Reply::json(std::move(value));
}

}  // namespace tarvelin::media
