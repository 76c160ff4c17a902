#include "app/routes.hpp"

#include "changes/create_directory.hpp"
#include "changes/upload.hpp"
#include "common/blocking.hpp"
#include "delivery/serve_media.hpp"
#include "http/static_files.hpp"
#include "library/directory_walks.hpp"
#include "library/media_listing.hpp"
#include "media/media_routes.hpp"
#include "media/playback/download.hpp"
#include "media/playback/hls_route.hpp"
#include "media/playback/subtitles_route.hpp"
#include "protection/endpoints.hpp"
#include "uploads/tus_uploads.hpp"

#include <memory>

namespace tarvelin::app {

using http::BodyPolicy;
using http::plain;
using http::Request;

// The map of the API. Routes are matched in this order; "GET" also answers HEAD. A new route
// goes here as one entry, its handler a plain function of the part that owns it.
http::Router make_router(const RouteContext& context) {
    const auto& root = context.media_root;
    // Blocking file work (walks, listings, resolving and checking paths, the password file's
    // lock and syncs) goes to the worker pool; the loop goes on serving others meanwhile.
    auto& workers = context.workers;
    // A reference to the service's settings: the handlers outlive this function.
    const std::size_t& max_depth = context.settings.max_created_depth;
    const auto& store = context.store;
    auto& library_changes = context.library_changes;

    std::vector<http::Route> routes;
    auto add = [&routes](http::Route route) { routes.push_back(std::move(route)); };

    // The web client's files.
    auto web_client = std::make_shared<http::StaticRoot>(context.settings.static_dir);
    add({.method = "GET",
         .path = "/static/",
         .prefix = true,
         .handler = plain([web_client](Request& r) { return web_client->file(r.rest); })});

    // read_root
    add({.method = "GET", .path = "/", .handler = plain([web_client] {
                                           return web_client->file("index.html");
                                       })});

    add({.method = "GET",
         .path = "/api/directories",
         .large_reply = true,
         .handler = plain([&] {
             return run_blocking(workers, [&] { return library::get_directories(root, store); });
         })});

    // Failed unlocks are remembered per address and folder for as long as the service runs.
    const Settings& settings = context.settings;
    auto throttle = std::make_shared<protection::UnlockThrottle>(protection::UnlockThrottle::Policy{
        settings.unlock_free_failures, settings.unlock_delay_base, settings.unlock_delay_max,
        settings.unlock_failure_memory});
    add({.method = "POST",
         .path = "/api/verify-dir-password",
         .body = BodyPolicy::form,
         .required_fields = {"dir_path", "password"},
         .handler = [&store, throttle](Request& r) -> boost::asio::awaitable<http::Reply> {
             co_return co_await protection::verify_dir_password(store, *throttle, r);
         }});

    add({.method = "GET",
         .path = "/api/media",
         .large_reply = true,
         .handler = plain([&](Request& r) {
             return run_blocking(workers, [&] { return library::get_media(root, store, r); });
         })});

    add({.method = "GET",
         .path = "/api/media/",
         .prefix = true,
         .handler = plain([&](Request& r) {
             return run_blocking(workers, [&] { return delivery::serve_media(root, store, r); });
         })});

    add({.method = "GET",
         .path = "/api/all-directories",
         .large_reply = true,
         .handler = plain([&] {
             return run_blocking(workers,
                                 [&] { return library::get_all_directories(root, store); });
         })});

    add({.method = "POST",
         .path = "/api/create-directory",
         .body = BodyPolicy::form,
         .required_fields = {"new_dir"},
         .handler = plain([&](Request& r) {
             return run_blocking(workers, [&] {
                 return changes::create_directory(root, store, r, max_depth, library_changes);
             });
         })});

    add({.method = "POST",
         .path = "/api/upload-media",
         .body = BodyPolicy::upload,
         .requires_file = true,
         .handler = plain([&](Request& r) {
             return changes::upload_media(workers, root, store, r, max_depth, library_changes);
         }),
         .refuses_upload = [&](const Request& r, std::string_view filename) {
             return changes::upload_refused_early(root, store, r, filename, max_depth);
         }});

    add({.method = "POST",
         .path = "/api/clear-dir-auth",
         .body = BodyPolicy::form,
         .required_fields = {"dir_path"},
         .handler = plain([&](Request& r) { return protection::clear_dir_auth(store, r); })});

    add({.method = "GET",
         .path = "/api/protected-directories",
         .handler = plain([&] { return protection::get_protected_dirs(store); })});

    // The media engine: what is inside a file, and small pictures of it.
    add({.method = "GET",
         .path = "/api/probe/",
         .prefix = true,
         .handler = [&media = context.media, &root, &store](Request& r) {
             return media::get_probe(media, root, store, r);
         }});
    add({.method = "GET",
         .path = "/api/thumbnail/",
         .prefix = true,
         .handler = [&media = context.media, &root, &store](Request& r) {
             return media::get_thumbnail(media, root, store, r);
         }});

    // The context is a temporary: the handler holds what it names, not the context itself.
    add({.method = "GET",
         .path = "/api/search",
         .handler = [&search = context.search, &rate = context.search_rate, &workers, &root,
                     &store](Request& r) {
             return search::search_library(search, workers, root, store, rate, r);
         }});

    // Resumable uploads (tus 1.0): POST /api/uploads/ creates one; /api/uploads/{id} answers
    // HEAD, GET (the finished upload's reply), PATCH and DELETE. OPTIONS tells the protocol.
    auto uploads = std::make_shared<uploads::TusUploads>(
        workers, root, store, context.settings.uploads, max_depth, library_changes);
    using TusHandler = boost::asio::awaitable<http::Reply> (uploads::TusUploads::*)(Request&);
    auto tus = [&](std::string method, BodyPolicy body, TusHandler member) {
        add({.method = std::move(method),
             .path = "/api/uploads/",
             .prefix = true,
             .body = body,
             .handler = plain([uploads, member](Request& r) { return ((*uploads).*member)(r); })});
    };
    tus("OPTIONS", BodyPolicy::none, &uploads::TusUploads::options);
    tus("POST", BodyPolicy::raw, &uploads::TusUploads::create);
    tus("GET", BodyPolicy::none, &uploads::TusUploads::status);
    tus("PATCH", BodyPolicy::raw, &uploads::TusUploads::append);
    tus("DELETE", BodyPolicy::none, &uploads::TusUploads::terminate);

    // Playback: downloads through the browser's own manager, subtitles as WebVTT.
    add({.method = "GET",
         .path = "/api/download/",
         .prefix = true,
         .handler =
             plain([&](Request& r) { return media::playback::download_media(root, store, r); })});

    // Subtitles: a sidecar file (?sidecar=) or a text stream inside the file (?stream=).
    add({.method = "GET",
         .path = "/api/subtitles/",
         .prefix = true,
         .handler = [&media = context.media, &workers, &root, &store](Request& r) {
             if (r.query_param("stream")) {
                 return media::playback::get_embedded_subtitles(media, root, store, r);
             }
             return media::playback::get_sidecar_subtitles(workers, root, store, r);
         }});

    // HLS: the playlist, its init part and segments, made by the media workers on request.
    auto transcodes = std::make_shared<media::playback::TranscodeSlots>(
        context.settings.transcode_jobs, context.settings.transcode_wait);
    const media::playback::HlsSettings hls{
        .max_height = static_cast<int>(context.settings.transcode_max_height)};
    add({.method = "GET",
         .path = "/api/hls/",
         .prefix = true,
         .handler = [&media = context.media, &root, &store, transcodes, hls](Request& r) {
             return media::playback::get_hls(media, *transcodes, hls, root, store, r);
         }});

    return http::Router(std::move(routes));
}

}  // namespace tarvelin::app
