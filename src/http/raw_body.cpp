/*
 * Tracks how much of a request body the handler has consumed, first from the bytes read along with
 * the header, then from the socket. The constructor settles the length and whether the client
 * awaits a go-ahead. After that the handler moves the bytes itself and reports each amount through
 * take(), on which remaining(), complete() and buffered() depend.
 */
#include "http/raw_body.hpp"

#include "common/text.hpp"
#include "http/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace tarvelin::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

RawBody::RawBody(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                 const HeaderParser& header, const ServerOptions& options)
    : stream_(stream), buffer_(buffer), options_(options) {
    chunked_ = header.chunked();
    if (!chunked_) length_ = header.content_length().value_or(0);
    expects_continue_ = header.get().version() >= 11 &&
                        iequals_ascii(header.get()[bhttp::field::expect], "100-continue");
}

std::string_view RawBody::buffered() const {
    // The buffer can hold bytes beyond this body, so the view stops at what remains; for a chunked
    // body that is zero.
    const auto size = std::min<std::uint64_t>(buffer_.size(), remaining());
    return {static_cast<const char*>(buffer_.data().data()), static_cast<std::size_t>(size)};
}

void RawBody::take(std::uint64_t n) {
    // buffered() depends on taken_, so its size is read before the count moves. With 100 bytes
    // announced and 30 buffered, take(50) consumes the 30 and leaves 50 remaining; n must not
    // exceed remaining(), or the unsigned difference wraps.
    const auto from_buffer = std::min<std::uint64_t>(n, buffered().size());
    buffer_.consume(static_cast<std::size_t>(from_buffer));
    taken_ += n;
}

asio::awaitable<void> RawBody::send_continue() {
    if (!expects_continue_) co_return;
    expects_continue_ = false;
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    arm_deadline(stream_, options_, Step::write);
    co_await asio::async_write(stream_, asio::buffer(CONTINUE),
                               asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> RawBody::wait_readable() {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(stream_.socket().get_executor(), step_time(options_, Step::read));
    // Errors arrive as values rather than exceptions, so a socket error also ends the race at once
    // instead of leaving the timer to run out.
    auto outcome = co_await (stream_.socket().async_wait(asio::socket_base::wait_read,
                                                         asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() != 0) co_return false;
    auto [error] = std::get<0>(outcome);
    co_return !error;
}

}  // namespace tarvelin::http
