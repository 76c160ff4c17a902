#pragma once

#include "http/limits.hpp"
#include "http/reply_budget.hpp"
#include "http/router.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>

namespace tarvelin::http {

// Every connection of one server, each a state machine from accept to close (connection.cpp
// draws it): admitted or refused against the caps, a request read, answered through the
// router, its reply written, then the next request on the same connection, parked while idle
// between requests, and closed.
class Connections {
  public:
    Connections(const Router& router, boost::asio::thread_pool& workers, ServerOptions options);
    ~Connections();
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    // Takes a newly accepted socket and runs its connection.
    void start(boost::asio::ip::tcp::socket socket);
    // In-memory reply bodies waiting for their clients.
    const ReplyBudget& reply_budget() const;

    struct Shared;

  private:
    // Writes reply bodies past the budget into files: its own thread, so that they don't wait
    // behind the work queued on the pool (often the very work that made them).
    boost::asio::thread_pool spill_writer_{1};
    std::shared_ptr<Shared> shared_;
};

}  // namespace tarvelin::http
