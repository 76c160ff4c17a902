#include "app/routes.hpp"

#include "changes/create_directory.hpp"
#include "changes/upload.hpp"
#include "common/blocking.hpp"
#include "delivery/serve_media.hpp"
#include "http/static_files.hpp"
#include "library/directory_walks.hpp"
#include "library/media_listing.hpp"
#include "media/playback/download.hpp"
#include "media/playback/subtitles_route.hpp"
#include "protection/endpoints.hpp"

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
    const auto& static_dir = context.settings.static_dir;
    const auto& store = context.store;

    std::vector<http::Route> routes;
    auto add = [&routes](http::Route route) { routes.push_back(std::move(route)); };

    // The web client's files.
    add({.method = "GET", .path = "/static/", .prefix = true, .handler = plain([&](Request& r) {
                                                                  return http::static_file(
                                                                      static_dir, r.rest);
                                                              })});

    // read_root
    add({.method = "GET", .path = "/", .handler = plain([&] {
                                           return http::static_file(static_dir, "index.html");
                                       })});

    add({.method = "GET",
         .path = "/api/directories",
         .large_reply = true,
         .handler = plain([&] {
             return run_blocking(workers,
                                 [&] { return library::get_directories(root.path(), store); });
         })});

    add({.method = "POST",
         .path = "/api/verify-dir-password",
         .body = BodyPolicy::form,
         .required_fields = {"dir_path", "password"},
         .handler = plain([&](Request& r) { return protection::verify_dir_password(store, r); })});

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
                                 [&] { return library::get_all_directories(root.path(), store); });
         })});

    add({.method = "POST",
         .path = "/api/create-directory",
         .body = BodyPolicy::form,
         .required_fields = {"new_dir"},
         .handler = plain([&](Request& r) {
             return run_blocking(workers,
                                 [&] { return changes::create_directory(root, store, r); });
         })});

    add({.method = "POST",
         .path = "/api/upload-media",
         .body = BodyPolicy::upload,
         .requires_file = true,
         .handler = plain([&](Request& r) { return changes::upload_media(root, store, r); })});

    add({.method = "POST",
         .path = "/api/clear-dir-auth",
         .body = BodyPolicy::form,
         .required_fields = {"dir_path"},
         .handler = plain([&](Request& r) { return protection::clear_dir_auth(store, r); })});

    add({.method = "GET",
         .path = "/api/protected-directories",
         .handler = plain([&] { return protection::get_protected_dirs(store); })});

    // The context is a temporary: the handler holds what it names, not the context itself.
    add({.method = "GET",
         .path = "/api/search",
         .handler = [&search = context.search, &rate = context.search_rate, &store](Request& r) {
             return search::search_library(search, store, rate, r);
         }});

    // Playback: downloads through the browser's own manager, subtitles as WebVTT.
    add({.method = "GET",
         .path = "/api/download/",
         .prefix = true,
         .handler =
             plain([&](Request& r) { return media::playback::download_media(root, store, r); })});

    add({.method = "GET",
         .path = "/api/subtitles/",
         .prefix = true,
         .handler = plain(
             [&](Request& r) { return media::playback::get_sidecar_subtitles(root, store, r); })});

    return http::Router(std::move(routes));
}

}  // namespace tarvelin::app
