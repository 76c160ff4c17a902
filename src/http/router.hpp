#pragma once

#include "http/reply.hpp"
#include "http/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarvelin::http {

using Handler = std::function<boost::asio::awaitable<Reply>(Request&)>;
// For upload routes: called at the file part's header with the fields before it and the file's
// client-side name; true when the upload will be refused whatever its content. It runs on the
// worker pool and must not log: the handler still runs and gives (and logs) the refusal.
using UploadCheck = std::function<bool(const Request&, std::string_view filename)>;

// How the HTTP layer reads a route's request body before the handler runs.
enum class BodyPolicy {
    none,    // no body expected; a small one is read and dropped
    form,    // url-encoded or multipart text fields, read whole under a small limit
    upload,  // multipart with one file part, streamed to a spool file with no size limit
    raw,     // left unread for the handler (Request::raw_body); see http/raw_body.hpp
};

// What a route's request names beneath the served tree and what it needs of it. The HTTP layer
// only carries the declaration; the access phase above it reads it, and a route that declares
// nothing is refused by the route table's own test.
struct Access {
    enum class Target {
        undeclared,
        none,    // names nothing beneath the tree (static files, the password endpoints)
        walk,    // names nothing, but marks or filters what it shows by protection (walks, search)
        path,    // the path after the route's prefix names a file
        query,   // the query parameter `field` names a directory
        form,    // the form field `field` names a directory
        upload,  // the multipart field `field`, before the file part, names a directory
        own,     // the handler reads the name from its own protocol (tus metadata, a record)
    };
    enum class Need { none, read, list, write };
    Target target = Target::undeclared;
    std::string field = {};
    Need need = Need::none;
};

// One entry of the route table, written with designated initializers:
//   {.method = "POST", .path = "/api/upload-media", .body = BodyPolicy::upload,
//    .requires_file = true, .handler = plain(...)}
// Members are listed in the order the initializers must name them.
struct Route {
    std::string method;  // "GET" also answers HEAD
    std::string path;    // exact path, or a prefix when `prefix` is set
    bool prefix = false;
    BodyPolicy body = BodyPolicy::none;
    std::vector<std::string> required_fields = {};  // refused with 422 before the handler
    bool requires_file = false;                     // the multipart "file" part must be present
    // Replies that can run to megabytes (listings): at most a few are produced and held at
    // once, so that many clients asking together don't multiply the memory.
    bool large_reply = false;
    Access access = {};
    Handler handler = {};
    // Upload routes: refused uploads are read and dropped, not spooled.
    UploadCheck refuses_upload = {};
};

// Wraps a plain function as a handler. `function` takes the Request& or nothing, and returns
// a Reply or an awaitable<Reply>; the router keeps it for the server's lifetime.
template <class Function>
Handler plain(Function function) {
    return [function = std::move(function)](Request& request) -> boost::asio::awaitable<Reply> {
        if constexpr (std::is_invocable_v<const Function&, Request&>) {
            using Result = std::invoke_result_t<const Function&, Request&>;
            if constexpr (std::is_same_v<Result, boost::asio::awaitable<Reply>>) {
                co_return co_await function(request);
            } else {
                co_return function(request);
            }
        } else {
            using Result = std::invoke_result_t<const Function&>;
            if constexpr (std::is_same_v<Result, boost::asio::awaitable<Reply>>) {
                co_return co_await function();
            } else {
                co_return function();
            }
        }
    };
}

struct RouteMatch {
    const Route* route = nullptr;      // null: no route for this method (see allowed)
    std::string rest;                  // the path after a prefix route's prefix
    std::vector<std::string> allowed;  // methods the path answers to, when route is null
};

class Router {
  public:
    Router() = default;
    explicit Router(std::vector<Route> routes) : routes_(std::move(routes)) {}
    // The returned reference is valid until the next add().
    Route& add(Route route) { return routes_.emplace_back(std::move(route)); }
    // The first route, in registration order, whose path and method match.
    RouteMatch match(std::string_view method, std::string_view path) const;
    const std::vector<Route>& routes() const { return routes_; }

  private:
    std::vector<Route> routes_;
};

}  // namespace tarvelin::http
