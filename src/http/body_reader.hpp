#pragma once

#include "http/limits.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <string>

namespace tarvelin::http {

using HeaderParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

struct BodyOutcome {
    bool ok = true;
    unsigned status = 0;  // when !ok: the refusal to send (0: the connection just closes)
    std::string detail;
};

// Reads and drops a body sent to a route that takes none (small ones only).
boost::asio::awaitable<BodyOutcome> discard_body(boost::beast::tcp_stream& stream,
                                                 boost::beast::flat_buffer& buffer,
                                                 HeaderParser& header,
                                                 const ServerOptions& options);

// Reads a url-encoded or multipart body whole (under options.form_limit) into request.form.
boost::asio::awaitable<BodyOutcome> read_form_body(boost::beast::tcp_stream& stream,
                                                   boost::beast::flat_buffer& buffer,
                                                   HeaderParser& header,
                                                   const ServerOptions& options, Request& request);

// Streams a multipart body: text fields into request.form, the "file" part into a spool file
// (request.file), written off the event loop in pieces of at most 1 MiB. When `refused_early`
// says so at the file part's header, the file part is read and dropped instead: request.file
// then has no spool and its write_error says why.
boost::asio::awaitable<BodyOutcome> read_upload_body(
    boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer, HeaderParser& header,
    const ServerOptions& options, boost::asio::thread_pool& workers,
    const UploadCheck& refused_early, Request& request);

}  // namespace tarvelin::http
