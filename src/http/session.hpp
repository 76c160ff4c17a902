#pragma once

#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <memory>

namespace tarvelin::http {

// What every connection of one server shares.
struct SessionShared {
    const Router& router;
    boost::asio::thread_pool& workers;
    ServerOptions options;
    std::size_t connections = 0;  // open connections, touched only on the event loop
};

// Serves one connection until it closes: keep-alive, timeouts, limits, routing, replies.
boost::asio::awaitable<void> run_session(boost::asio::ip::tcp::socket socket,
                                         std::shared_ptr<SessionShared> shared);

}  // namespace tarvelin::http
