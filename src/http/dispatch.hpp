#pragma once

#include "http/async_semaphore.hpp"
#include "http/body_reader.hpp"
#include "http/limits.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <optional>
#include <string_view>

namespace tarvelin::http {

// What one request comes to: the reply to send (none: close without one), whether the
// connection stays open after it, and the large-reply permit held until it is sent.
struct Outcome {
    std::optional<Reply> reply = {};
    bool keep_alive = false;
    AsyncSemaphore::Permit permit = {};
};

// What the dispatch step works with: the connection's stream and read buffer, and what every
// connection of the server shares.
struct DispatchContext {
    boost::beast::tcp_stream& stream;
    boost::beast::flat_buffer& buffer;
    const ServerOptions& options;
    boost::asio::thread_pool& workers;
    const Router& router;
    AsyncSemaphore& large_replies;
    std::string_view client_address;
};

// Everything a request whose header has arrived can come to, as one outcome: framing
// refusals, CORS preflights, 404 and 405, the route's body read by its policy and its
// failures, missing fields, the handler's reply or its error. `request` is filled in (it
// stays empty for a refused header) and outlives the outcome's sending.
boost::asio::awaitable<Outcome> dispatch(const DispatchContext& context, HeaderParser& header,
                                         Request& request);

// A header that didn't arrive whole: the refusal to send, if any (a client that went away or
// stayed idle is closed quietly).
Outcome header_failure(const boost::system::error_code& error, const HeaderParser& parser,
                       const boost::beast::flat_buffer& buffer);

}  // namespace tarvelin::http
