#pragma once

#include "http/limits.hpp"
#include "http/reply.hpp"
#include "http/reply_budget.hpp"
#include "http/request.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <string_view>

namespace tarvelin::http {

// Keeps an in-memory body within the reply budget until the reply is sent (the lease returned
// gives it back): held in memory while the budget has room, else moved into an unnamed file
// that the reply is then sent from, so that clients that never read hold disk rather than
// memory (the file is written on `spill_writer`); when that fails too (no room, no directory)
// `reply` becomes a 503. `request` gives the 503 its CORS headers and `client_address` names the
// client in a warning.
boost::asio::awaitable<ReplyBudget::Lease> hold_body(ReplyBudget& budget,
                                                     boost::asio::thread_pool& spill_writer,
                                                     Reply& reply, const Request& request,
                                                     std::string_view client_address);

// How a reply is framed for its request.
struct Framing {
    bool keep_alive = false;
    bool http10 = false;
    bool head_only = false;  // a HEAD request: the head alone
};

// Writes a reply, head and body (from memory or from its file): in-memory replies first with
// one write that doesn't wait, which nearly always takes them whole. Every write that waits for
// the client is bounded by the write step's time. True when the connection stays open for
// the next request.
boost::asio::awaitable<bool> write_reply(boost::beast::tcp_stream& stream,
                                         boost::asio::thread_pool& workers,
                                         const ServerOptions& options, const Reply& reply,
                                         Framing framing);

}  // namespace tarvelin::http
