#include "app/routes.hpp"

#include "changes/create_directory.hpp"
#include "changes/upload.hpp"
#include "delivery/serve_media.hpp"
#include "http/static_files.hpp"
#include "library/directory_walks.hpp"
#include "library/media_listing.hpp"
#include "protection/endpoints.hpp"
#include "uploads/tus_uploads.hpp"

#include <memory>

namespace tarvelin::app {

namespace asio = boost::asio;
using http::BodyPolicy;
using http::Reply;
using http::Request;

namespace {

// Resumable uploads: /api/uploads/ (POST creates) and /api/uploads/{id}.
void add_upload_routes(http::Router& router, const Settings& settings,
                       const protection::PasswordStore& store) {
    auto uploads =
        std::make_shared<uploads::TusUploads>(settings.video_root, store, settings.uploads);
    using Member = asio::awaitable<Reply> (uploads::TusUploads::*)(Request&);
    auto add = [&](std::string method, Member member, BodyPolicy body) {
        router.add(http::Route{std::move(method),
                               "/api/uploads/",
                               true,
                               body,
                               {},
                               false,
                               [uploads, member](Request& request) -> asio::awaitable<Reply> {
                                   co_return co_await ((*uploads).*member)(request);
                               }});
    };
    add("OPTIONS", &uploads::TusUploads::options, BodyPolicy::none);
    add("POST", &uploads::TusUploads::create, BodyPolicy::raw);
    add("GET", &uploads::TusUploads::status, BodyPolicy::none);
    add("PATCH", &uploads::TusUploads::append, BodyPolicy::raw);
    add("DELETE", &uploads::TusUploads::terminate, BodyPolicy::none);
}

}  // namespace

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
    auto* verify = route("POST", "/api/verify-dir-password",
                         [&store](Request& request) -> asio::awaitable<Reply> {
                             co_return protection::verify_dir_password(store, request);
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
    add_upload_routes(router, settings, store);
    return router;
}

}  // namespace tarvelin::app
