#include "http/server.hpp"

#include "common/log.hpp"
#include "http/session.hpp"
#include "http/spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

namespace tarvelin::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<SessionShared> shared) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // EMFILE and friends: note it and keep accepting once the pressure is gone.
            logger().warn("accept failed: {}", ec.message());
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        asio::co_spawn(acceptor.get_executor(), run_session(std::move(socket), shared),
                       log_escape("connection"));
    }
}

}  // namespace

Server::Server(asio::io_context& io, asio::thread_pool& workers, const Router& router,
               ServerOptions options)
    : io_(io),
      shared_(std::make_shared<SessionShared>(router, workers, spill_writer_, std::move(options))) {
}

// A body being written into a file is finished first: its coroutine, and the body, go only
// with the event loop.
Server::~Server() {
    spill_writer_.join();
}

void Server::listen(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    auto protocol = address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    auto& acceptor = acceptors_.emplace_back(io_);
    acceptor.assign(protocol, fd);
    asio::co_spawn(io_, accept_loop(acceptor, shared_), log_escape("accept loop"));
}

const ReplyBudget& Server::reply_budget() const {
    return shared_->reply_budget;
}

void Server::close_listeners() {
    for (auto& acceptor : acceptors_) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
}

}  // namespace tarvelin::http
