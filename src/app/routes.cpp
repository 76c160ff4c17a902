#include "app/routes.hpp"

#include "changes/create_directory.hpp"
#include "changes/upload.hpp"
#include "delivery/serve_media.hpp"
#include "http/static_files.hpp"
#include "library/directory_walks.hpp"
#include "library/media_listing.hpp"
#include "protection/endpoints.hpp"

#include <memory>

namespace tarvelin::app {

namespace asio = boost::asio;
using http::BodyPolicy;
using http::Reply;
using http::Request;

http::Router make_router(const Settings& settings, const protection::PasswordStore& store) {
    const auto& root = settings.video_root;
    const auto& static_dir = settings.static_dir;
    http::Router router;
    auto route = [&](std::string method, std::string path, http::Handler handler) {
        return &router.add(http::Route{std::move(method),
                                       std::move(path),
                                       false,
                                       BodyPolicy::none,
                                       {},
                                       false,
                                       std::move(handler)});
    };

    // The web client's files.
    route("GET", "/static/", [&static_dir](Request& request) -> asio::awaitable<Reply> {
        co_return http::static_file(static_dir, request.rest);
    })->prefix = true;

    // read_root
    route("GET", "/", [&static_dir](Request&) -> asio::awaitable<Reply> {
        co_return http::static_file(static_dir, "index.html");
    });
    route("GET", "/api/directories", [&root, &store](Request&) -> asio::awaitable<Reply> {
        co_return library::get_directories(root, store);
    })->large_reply = true;
    auto throttle = std::make_shared<protection::UnlockThrottle>(protection::UnlockThrottle::Policy{
        settings.unlock_free_failures, settings.unlock_delay_base, settings.unlock_delay_max,
        settings.unlock_failure_memory});
    auto* verify =
        route("POST", "/api/verify-dir-password",
              [&store, throttle](Request& request) -> asio::awaitable<Reply> {
                  co_return co_await protection::verify_dir_password(store, *throttle, request);
              });
    verify->body = BodyPolicy::form;
    verify->required_fields = {"dir_path", "password"};
    route("GET", "/api/media", [&root, &store](Request& request) -> asio::awaitable<Reply> {
        co_return library::get_media(root, store, request);
    })->large_reply = true;
    route("GET", "/api/media/", [&root, &store](Request& request) -> asio::awaitable<Reply> {
        co_return delivery::serve_media(root, store, request);
    })->prefix = true;
    route("GET", "/api/all-directories", [&root, &store](Request&) -> asio::awaitable<Reply> {
        co_return library::get_all_directories(root, store);
    })->large_reply = true;
    auto* create = route("POST", "/api/create-directory",
                         [&root, &store](Request& request) -> asio::awaitable<Reply> {
                             co_return changes::create_directory(root, store, request);
                         });
    create->body = BodyPolicy::form;
    create->required_fields = {"new_dir"};
    auto* upload = route("POST", "/api/upload-media",
                         [&root, &store](Request& request) -> asio::awaitable<Reply> {
                             co_return co_await changes::upload_media(root, store, request);
                         });
    upload->body = BodyPolicy::upload;
    upload->requires_file = true;
    auto* clear =
        route("POST", "/api/clear-dir-auth", [&store](Request& request) -> asio::awaitable<Reply> {
            co_return protection::clear_dir_auth(store, request);
        });
    clear->body = BodyPolicy::form;
    clear->required_fields = {"dir_path"};
    route("GET", "/api/protected-directories", [&store](Request&) -> asio::awaitable<Reply> {
        co_return protection::get_protected_dirs(store);
    });
    return router;
}

}  // namespace tarvelin::app
