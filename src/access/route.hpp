#pragma once

// The access phase in the route table: guarded() turns a route declared with its access and a
// function of (Request&, Gate&) into a route whose handler passes through the phase.

#include "access/gate.hpp"
#include "common/log.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tarvelin::access {

// Whether a route's declaration names a place the handler must go through the gate for.
inline bool names_a_place(http::Access::Target target) {
    using Target = http::Access::Target;
    return target == Target::path || target == Target::query || target == Target::form ||
           target == Target::upload;
}

// `function(Request&, Gate&)` returns a Reply or an awaitable<Reply>. A handler of a route that
// names a place and answers with success without having gone through the gate is a fault of
// the handler: the client gets a 500, never the place.
template <class Function>
http::Route guarded(const library::MediaRoot& root, const protection::PasswordStore& store,
                    http::Route route, Function function) {
    if (route.access.target == http::Access::Target::undeclared) {
        throw std::logic_error("route " + route.path + " declares no access");
    }
    route.handler = [&root, &store, access = route.access, function = std::move(function)](
                        http::Request& request) -> boost::asio::awaitable<http::Reply> {
        Gate gate(root, store, access, request);
        using Result = std::invoke_result_t<const Function&, http::Request&, Gate&>;
        http::Reply reply;
        if constexpr (std::is_same_v<Result, boost::asio::awaitable<http::Reply>>) {
            reply = co_await function(request, gate);
        } else {
            reply = function(request, gate);
        }
        if (names_a_place(access.target) && !gate.asked() && reply.status < 300) {
            throw std::logic_error("the handler answered without the access phase");
        }
        co_return reply;
    };
    return route;
}

}  // namespace tarvelin::access
