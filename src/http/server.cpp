/*
 * Runs one accept loop per listening socket and hands the accepted sockets to a shared
 * Connections. listen() adopts a descriptor and spawns its loop; close_listeners() ends the loops
 * by closing their acceptors. The loops hold references to members of the Server, so it has to
 * outlive them.
 */
#include "http/server.hpp"

#include "common/log.hpp"
#include "http/spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

namespace tarvelin::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Connections& connections) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        // Closing the acceptor aborts a pending accept; is_open() covers a close during the pause
        // below, after which the next accept fails with another error.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // EMFILE and friends: note it and keep accepting once the pressure is gone.
            logger().warn("accept failed: {}", ec.message());
            asio::steady_timer pause(acceptor.get_executor(), ACCEPT_PAUSE);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        connections.start(std::move(socket));
    }
}

}  // namespace

Server::Server(asio::io_context& io, asio::thread_pool& workers, const Router& router,
               ServerOptions options)
    : io_(io), connections_(router, workers, std::move(options)) {}

Server::~Server() = default;

void Server::listen(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    auto protocol = address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    // A list never moves its elements, so the loops already running keep valid references when
    // another listener is added.
    auto& acceptor = acceptors_.emplace_back(io_);
    acceptor.assign(protocol, fd);
    asio::co_spawn(io_, accept_loop(acceptor, connections_), log_escape("accept loop"));
}

void Server::close_listeners() {
    for (auto& acceptor : acceptors_) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
}

}  // namespace tarvelin::http
