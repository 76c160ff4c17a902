#pragma once

#include "http/limits.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvelin::http {

// The body of a request to a route that reads its own (BodyPolicy::raw): the HTTP layer has read
// the header only, and the handler moves the bytes itself, straight from the socket when it
// can. Whatever the handler leaves unread makes the connection close after the reply.
class RawBody {
  public:
    using HeaderParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

    RawBody(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
            const HeaderParser& header, const ServerOptions& options);

    // The announced length; none for a chunked body (which this kind of route refuses).
    std::optional<std::uint64_t> length() const { return length_; }
    bool chunked() const { return chunked_; }
    std::uint64_t remaining() const { return length_.value_or(0) - taken_; }
    bool complete() const { return !chunked_ && remaining() == 0; }

    // Body bytes that arrived together with the header: take these first, then the socket's.
    std::string_view buffered() const;
    // Records that `n` bytes of the body were taken (from buffered() first, then the socket).
    void take(std::uint64_t n);

    boost::asio::ip::tcp::socket& socket() { return stream_.socket(); }
    // Sends "100 Continue" when the client waits for it; call once, before reading.
    boost::asio::awaitable<void> send_continue();
    // Waits until the socket has something to read; false after a read step's time (see
    // limits.hpp) of silence or on an error (the client went away).
    boost::asio::awaitable<bool> wait_readable();

  private:
    boost::beast::tcp_stream& stream_;
    boost::beast::flat_buffer& buffer_;
    const ServerOptions& options_;
    std::optional<std::uint64_t> length_;
    bool chunked_ = false;
    bool expects_continue_ = false;
    std::uint64_t taken_ = 0;
};

}  // namespace tarvelin::http
