#pragma once

#include "http/connection.hpp"
#include "http/limits.hpp"
#include "http/reply_budget.hpp"
#include "http/router.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <list>

namespace tarvelin::http {

// Serves the router's routes on listening sockets handed to it, on one io_context; blocking
// file work runs on `workers`.
class Server {
  public:
    Server(boost::asio::io_context& io, boost::asio::thread_pool& workers, const Router& router,
           ServerOptions options);
    ~Server();

    // Adopts a bound, listening TCP socket (IPv4 or IPv6) and starts accepting on it.
    void listen(int fd);
    // Stops accepting and closes the listeners; connections end when the io_context stops.
    void close_listeners();
    // In-memory reply bodies waiting for their clients.
    const ReplyBudget& reply_budget() const { return connections_.reply_budget(); }

  private:
    boost::asio::io_context& io_;
    Connections connections_;
    std::list<boost::asio::ip::tcp::acceptor> acceptors_;
};

}  // namespace tarvelin::http
