#pragma once

#include "http/async_semaphore.hpp"
#include "http/connection_slot.hpp"
#include "http/reply_budget.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <list>
#include <optional>
#include <utility>

#include <cstddef>
#include <memory>

namespace tarvelin::http {

// What every connection of one server shares.
struct SessionShared {
    static constexpr std::size_t LARGE_REPLIES = 4;

    SessionShared(const Router& router_, boost::asio::thread_pool& workers_,
                  boost::asio::thread_pool& spill_writer_, ServerOptions options_)
        : router(router_),
          workers(workers_),
          spill_writer(spill_writer_),
          options(std::move(options_)),
          reply_budget(options.reply_memory_limit, options.reply_spill_limit,
                       options.reply_spill_dir) {}

    const Router& router;
    boost::asio::thread_pool& workers;
    // Writes reply bodies past the budget into files: its own thread, so that they don't wait
    // behind the work queued on the pool (often the very work that made them).
    boost::asio::thread_pool& spill_writer;
    ServerOptions options;
    ConnectionCounts connections;
    // Large replies being produced or sent; see Route::large_reply.
    AsyncSemaphore large_replies{LARGE_REPLIES};
    // In-memory reply bodies until they are sent.
    ReplyBudget reply_budget;

    // Keep-alive connections between requests, oldest first: they share one timeout, so one
    // timer, set for the oldest, serves them all.
    struct Parked {
        boost::asio::ip::tcp::socket socket;
        ConnectionSlot slot;
        std::chrono::steady_clock::time_point deadline;
        bool expired = false;
    };
    std::list<Parked> parked = {};
    std::optional<boost::asio::steady_timer> parked_timer = {};
    bool parked_timer_armed = false;
};

// Serves one connection until it closes: keep-alive, timeouts, limits, routing, replies.
boost::asio::awaitable<void> run_session(boost::asio::ip::tcp::socket socket,
                                         std::shared_ptr<SessionShared> shared);

}  // namespace tarvelin::http
