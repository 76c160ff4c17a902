#include "app/routes.hpp"

#include "access/route.hpp"
#include "common/blocking.hpp"
#include "delivery/serve_media.hpp"
#include "http/static_files.hpp"
#include "library/directory_walks.hpp"
#include "library/media_listing.hpp"
#include "library/paths.hpp"
#include "media/media_routes.hpp"
#include "media/playback/download.hpp"
#include "media/playback/hls_route.hpp"
#include "media/playback/subtitles_route.hpp"
#include "protection/endpoints.hpp"
#include "uploads/create_directory.hpp"
#include "uploads/tus_uploads.hpp"
#include "uploads/upload.hpp"

#include <memory>
#include <optional>

namespace tarvelin::app {

using access::Gate;
using http::Access;
using http::BodyPolicy;
using http::plain;
using http::Request;
using Target = http::Access::Target;
using Need = http::Access::Need;

namespace {

// A client path the rules refuse, on any route that lets the refusal through: its ERROR line
// (summed up per address when repeated) and {"detail": ...} with its status.
http::Handler answering_path_refusals(http::Handler handler) {
    return [handler = std::move(handler)](Request& r) -> boost::asio::awaitable<http::Reply> {
        std::optional<library::PathRefusal> refused;
        try {
            co_return co_await handler(r);
        } catch (const library::PathRefusal& refusal) {
            refused = refusal;
        }
        library::log_path_refusal(*refused, r.client_address);
        co_return http::Reply::error(refused->status, refused->what());
    };
}

}  // namespace

// The map of the API. Routes are matched in this order; "GET" also answers HEAD. A new route
// goes here as one entry, its handler a plain function of the part that owns it, and declares
// what its request names beneath the media root (`access`): a route that names a place is added
// with guarded(), and its handler reaches that place only through the access phase's Gate.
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
    auto guarded = [&](http::Route route, auto function) {
        routes.push_back(access::guarded(root, store, std::move(route), std::move(function)));
    };
    const Access names_nothing{.target = Target::none};

    // The web client's files.
    auto web_client = std::make_shared<http::StaticRoot>(context.settings.static_dir);
    add({.method = "GET",
         .path = "/static/",
         .prefix = true,
         .access = names_nothing,
         .handler = plain([web_client](Request& r) { return web_client->file(r.rest); })});

    // read_root
    add({.method = "GET", .path = "/", .access = names_nothing, .handler = plain([web_client] {
                                                                    return web_client->file(
                                                                        "index.html");
                                                                })});

    // The walks mark locked folders by the one protection rule (protection::KeyPlaces).
    const Access walks{.target = Target::walk, .need = Need::list};
    add({.method = "GET",
         .path = "/api/directories",
         .large_reply = true,
         .access = walks,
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
         .access = names_nothing,
         .handler = [&store, throttle](Request& r) -> boost::asio::awaitable<http::Reply> {
             co_return co_await protection::verify_dir_password(store, *throttle, r);
         }});

    guarded({.method = "GET",
             .path = "/api/media",
             .large_reply = true,
             .access = {.target = Target::query, .field = "subdir", .need = Need::list}},
            [&](Request& r, Gate& gate) {
                return run_blocking(workers, [&] {
                    return library::get_media(
                        [&] { return gate.directory(access::Report::answer); }, r);
                });
            });

    const Access reads_a_file{.target = Target::path, .need = Need::read};
    guarded({.method = "GET", .path = "/api/media/", .prefix = true, .access = reads_a_file},
            [&](Request& r, Gate& gate) {
                return run_blocking(workers, [&] {
                    return delivery::serve_media([&] { return gate.media_file(); }, r);
                });
            });

    add({.method = "GET",
         .path = "/api/all-directories",
         .large_reply = true,
         .access = walks,
         .handler = plain([&] {
             return run_blocking(workers,
                                 [&] { return library::get_all_directories(root, store); });
         })});

    guarded({.method = "POST",
             .path = "/api/create-directory",
             .body = BodyPolicy::form,
             .required_fields = {"new_dir"},
             .access = {.target = Target::form, .field = "target_path", .need = Need::write}},
            [&](Request& r, Gate& gate) {
                return run_blocking(workers, [&] {
                    return uploads::create_directory(gate, store, r, max_depth, library_changes);
                });
            });

    const Access upload_target{
        .target = Target::upload, .field = "target_dir", .need = Need::write};
    guarded({.method = "POST",
             .path = "/api/upload-media",
             .body = BodyPolicy::upload,
             .requires_file = true,
             .access = upload_target,
             .refuses_upload =
                 [&root, &store, upload_target, &max_depth](const Request& r,
                                                            std::string_view filename) {
                     Gate gate(root, store, upload_target, r);
                     return uploads::upload_refused_early(gate, filename, max_depth);
                 }},
            [&](Request& r, Gate& gate) {
                return uploads::upload_media(workers, gate, r, max_depth, library_changes);
            });

    add({.method = "POST",
         .path = "/api/clear-dir-auth",
         .body = BodyPolicy::form,
         .required_fields = {"dir_path"},
         .access = names_nothing,
         .handler = plain([&](Request& r) { return protection::clear_dir_auth(store, r); })});

    add({.method = "GET",
         .path = "/api/protected-directories",
         .access = names_nothing,
         .handler = plain([&] { return protection::get_protected_dirs(store); })});

    // The media engine: what is inside a file, and small pictures of it.
    guarded({.method = "GET", .path = "/api/probe/", .prefix = true, .access = reads_a_file},
            [&media = context.media](Request& r, Gate& gate) {
                return media::get_probe(media, gate, r);
            });
    guarded({.method = "GET", .path = "/api/thumbnail/", .prefix = true, .access = reads_a_file},
            [&media = context.media](Request& r, Gate& gate) {
                return media::get_thumbnail(media, gate, r);
            });

    // The context is a temporary: the handler holds what it names, not the context itself.
    guarded(
        {.method = "GET", .path = "/api/search", .access = walks},
        [&search = context.search, &rate = context.search_rate, &workers](Request& r, Gate& gate) {
            return search::search_library(search, workers, gate, rate, r);
        });

    // Resumable uploads (tus 1.0): POST /api/uploads/ creates one; /api/uploads/{id} answers
    // HEAD, GET (the finished upload's reply), PATCH and DELETE. OPTIONS tells the protocol.
    auto uploads = std::make_shared<uploads::TusUploads>(
        workers, root, store, context.settings.uploads, max_depth, library_changes);
    // The target folder is named in the creation's metadata and kept in the upload's record; the
    // other methods name an upload, not a place.
    using TusHandler = boost::asio::awaitable<http::Reply> (uploads::TusUploads::*)(Request&);
    auto tus = [&](std::string method, BodyPolicy body, TusHandler member) {
        add({.method = std::move(method),
             .path = "/api/uploads/",
             .prefix = true,
             .body = body,
             .access = names_nothing,
             .handler = plain([uploads, member](Request& r) { return ((*uploads).*member)(r); })});
    };
    tus("OPTIONS", BodyPolicy::none, &uploads::TusUploads::options);
    guarded({.method = "POST",
             .path = "/api/uploads/",
             .prefix = true,
             .body = BodyPolicy::raw,
             .access = {.target = Target::own, .need = Need::write}},
            [uploads](Request& r, Gate& gate) { return uploads->create(r, gate); });
    tus("GET", BodyPolicy::none, &uploads::TusUploads::status);
    tus("PATCH", BodyPolicy::raw, &uploads::TusUploads::append);
    tus("DELETE", BodyPolicy::none, &uploads::TusUploads::terminate);

    // Playback: downloads through the browser's own manager, subtitles as WebVTT.
    guarded({.method = "GET", .path = "/api/download/", .prefix = true, .access = reads_a_file},
            [&](Request& r, Gate& gate) {
                return run_blocking(workers,
                                    [&] { return media::playback::download_media(gate, r); });
            });

    // Subtitles: a sidecar file (?sidecar=) or a text stream inside the file (?stream=).
    guarded({.method = "GET", .path = "/api/subtitles/", .prefix = true, .access = reads_a_file},
            [&media = context.media](Request& r, Gate& gate) {
                if (r.query_param("stream")) {
                    return media::playback::get_embedded_subtitles(media, gate, r);
                }
                return media::playback::get_sidecar_subtitles(media, gate, r);
            });

    // HLS: the playlist, its init part and segments, made by the media workers on request.
    auto transcodes = std::make_shared<media::playback::TranscodeSlots>(
        context.settings.transcode_jobs, context.settings.transcode_wait);
    const media::playback::HlsSettings hls{
        .max_height = static_cast<int>(context.settings.transcode_max_height)};
    guarded({.method = "GET", .path = "/api/hls/", .prefix = true, .access = reads_a_file},
            [&media = context.media, transcodes, hls](Request& r, Gate& gate) {
                return media::playback::get_hls(media, *transcodes, hls, gate, r);
            });

    for (auto& route : routes) route.handler = answering_path_refusals(std::move(route.handler));
    return http::Router(std::move(routes));
}

}  // namespace tarvelin::app
