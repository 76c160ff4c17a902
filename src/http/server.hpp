#pragma once

#include "http/reply_budget.hpp"
#include "http/router.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>

namespace tarvelin::http {

struct SessionShared;

struct ServerOptions {
    std::chrono::milliseconds keep_alive_timeout{30'000};  // idle between requests
    std::chrono::milliseconds request_timeout{30'000};     // a header, a body step, a write step
    std::size_t max_connections = 1024;
    std::size_t max_connections_per_client = 256;  // from one client address
    std::size_t header_limit = 16 * 1024;
    std::size_t form_limit = 1024 * 1024;   // url-encoded and multipart text-field bodies
    std::size_t field_limit = 64 * 1024;    // one text field of a multipart upload
    std::size_t discard_limit = 64 * 1024;  // a body sent to a route that takes none
    std::filesystem::path spool_dir;        // where upload file parts are spooled
    // In-memory reply bodies waiting for their clients: at most this much memory; past it a
    // body is moved into an unnamed file in reply_spill_dir (at most reply_spill_limit bytes
    // of them; past that, or without the directory, the reply is a 503).
    std::uint64_t reply_memory_limit = std::uint64_t(64) << 20;
    std::uint64_t reply_spill_limit = std::uint64_t(2048) << 20;
    std::filesystem::path reply_spill_dir;
};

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
    const ReplyBudget& reply_budget() const;

  private:
    boost::asio::io_context& io_;
    boost::asio::thread_pool spill_writer_{1};
    std::shared_ptr<SessionShared> shared_;
    std::list<boost::asio::ip::tcp::acceptor> acceptors_;
};

}  // namespace tarvelin::http
