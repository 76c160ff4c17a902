#include "http/session.hpp"

#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/repeated_warnings.hpp"
#include "common/text.hpp"
#include "http/body_reader.hpp"
#include "http/cookies.hpp"
#include "http/cors.hpp"
#include "http/file_sender.hpp"
#include "http/http_error.hpp"
#include "http/parked_connections.hpp"
#include "http/percent.hpp"
#include "http/raw_body.hpp"
#include "http/reply_head.hpp"
#include "http/spawn.hpp"
#include "http/spool.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>

namespace tarvelin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::seconds LINGER_TIME{2};

// Framing that RFC 9112 tells a server to refuse, some of which Beast 1.81 accepts.
std::optional<std::string> framing_error(const bhttp::request_parser<bhttp::empty_body>& parser) {
    const auto& header = parser.get();
    std::size_t te_count = header.count(bhttp::field::transfer_encoding);
    if (te_count > 0) {
        if (te_count > 1) return "multiple Transfer-Encoding headers";
        if (header.version() < 11) return "Transfer-Encoding on HTTP/1.0";
        if (header.count(bhttp::field::content_length) > 0) {
            return "Content-Length together with Transfer-Encoding";
        }
        if (!iequals_ascii(trim_ows(header[bhttp::field::transfer_encoding]), "chunked")) {
            return "unsupported Transfer-Encoding";
        }
    }
    if (header.count(bhttp::field::content_length) > 1) return "multiple Content-Length headers";
    std::size_t hosts = header.count(bhttp::field::host);
    if (header.version() >= 11 && hosts == 0) return "missing Host";
    if (hosts > 1) return "multiple Host headers";
    return std::nullopt;
}

// Whether the peer is still there: a closed connection reads as the end of the stream (or an
// error); the bytes of a next request, or nothing yet, mean it is.
bool peer_connected(int fd) {
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got >= 0) return got > 0;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

Request make_request(const bhttp::request_parser<bhttp::empty_body>& parser) {
    const auto& header = parser.get();
    Request request;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    std::string_view target = request.target;
    std::size_t question = target.find('?');
    std::string_view raw_path = target.substr(0, question);
    request.path = percent_decode(raw_path);
    if (question != std::string_view::npos) {
        request.query = parse_url_encoded(target.substr(question + 1));
    }
    for (const auto& field : header) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        if (iequals_ascii(field.name_string(), "Cookie")) {
            parse_cookie_header(field.value(), request.cookies);
        }
    }
    return request;
}

// The peer's address, found once per connection; an IPv4 client reaching an IPv6 socket is
// named by its IPv4 form, so it is counted and throttled as one client whichever way it came.
// Unspecified when the peer is already gone.
asio::ip::address peer_address(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto address = socket.remote_endpoint(ec).address();
    if (ec) return {};
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

// The one place an upload's spool is released, once the reply is decided whatever it is, and
// off the loop: freeing a large file takes the disk a while.
asio::awaitable<void> release_upload(asio::thread_pool& workers, Request& request) {
    if (!request.file) co_return;
    try {
        co_await run_blocking(workers, [&] { discard_spool(*request.file); });
    } catch (const std::exception& error) {
        logger().error("关闭文件句柄失败: {}", log_cut(error.what()));
    }
    request.file.reset();
}

// What one request comes to: the reply to send (none: close without one), whether the
// connection stays open after it, and the large-reply permit held until it is sent.
struct Outcome {
    std::optional<Reply> reply = {};
    bool keep_alive = false;
    AsyncSemaphore::Permit permit = {};
};

class Connection {
  public:
    Connection(tcp::socket socket, ConnectionSlot slot, std::shared_ptr<SessionShared> shared)
        : stream_(std::move(socket)),
          shared_(std::move(shared)),
          slot_(std::move(slot)),
          client_address_(slot_.client().is_unspecified() ? "unknown"
                                                          : slot_.client().to_string()) {}

    // Serves requests until the connection closes (false) or goes idle between requests with
    // nothing more received (true: the caller parks the socket and its slot).
    asio::awaitable<bool> run(bool first);
    tcp::socket release_socket() { return stream_.release_socket(); }
    ConnectionSlot release_slot() { return std::move(slot_); }

  private:
    asio::awaitable<bool> serve_one();
    asio::awaitable<Outcome> respond(HeaderParser& header_parser, Request& request);
    asio::awaitable<ReplyBudget::Lease> hold_body(Reply& reply, const Request& request);
    asio::awaitable<bool> send(Reply reply, bool keep_alive, bool http10, bool head_only);
    static constexpr std::size_t SEND_FAILED = static_cast<std::size_t>(-1);
    std::size_t send_now(std::string_view head, std::string_view body);

    asio::awaitable<bool> next_request_arriving();
    std::optional<std::string_view> over_cap();
    asio::awaitable<void> drain_before_close();
    asio::awaitable<void> close();

    beast::tcp_stream stream_;
    std::shared_ptr<SessionShared> shared_;
    ConnectionSlot slot_;
    std::string client_address_;
    beast::flat_buffer buffer_;
    bool linger_ = false;  // drain what the client still sends before closing
};

// Closing a socket with unread bytes makes the kernel reset the connection, and a reset can
// discard the refusal just sent before the client reads it (a browser still sending a large
// body, a pipeline after a bad request). So after a refusal the sending side is shut and what
// still arrives is read and dropped, for a short while, before the socket closes.
asio::awaitable<void> Connection::drain_before_close() {
    constexpr std::size_t DRAIN_LIMIT = 4 * 1024 * 1024;
    stream_.expires_after(LINGER_TIME);
    std::size_t drained = 0;
    while (drained < DRAIN_LIMIT) {
        auto [error, got] = co_await stream_.async_read_some(buffer_.prepare(16 * 1024),
                                                             asio::as_tuple(asio::use_awaitable));
        if (error) break;
        drained += got;
    }
}

// Parking a connection between requests costs a socket wait and, on resuming, a new coroutine
// and stream. A busy client (a browser fetching a page's files, a player asking for the next
// range) sends its next request right after reading a reply: let the other connections have
// their turn first, and if the request has begun to arrive meanwhile, serve it here.
asio::awaitable<bool> Connection::next_request_arriving() {
    co_await asio::post(stream_.get_executor(), asio::use_awaitable);
    const auto space = buffer_.prepare(4096);
    ssize_t got;
    do {
        got = ::recv(stream_.socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        buffer_.commit(static_cast<std::size_t>(got));
        co_return true;
    }
    // Nothing yet: park. A peer that closed or failed is closed by the next read.
    co_return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// Why a new connection is refused, if it is. Idle keep-alive connections make room first when
// the server nears its cap, oldest first: a waiting browser reconnects at no cost, while a
// refused one sees an error.
std::optional<std::string_view> Connection::over_cap() {
    const ServerOptions& options = shared_->options;
    if (slot_.client_connections() > options.max_connections_per_client) {
        return "Too many connections from this address";
    }
    const std::size_t high_water = options.max_connections - options.max_connections / 16;
    if (shared_->connections.total > high_water) close_oldest_idle(*shared_, high_water);
    if (shared_->connections.total > options.max_connections) return "Too many connections";
    return std::nullopt;
}

// Every connection ends here: the sending side is shut first, so that the client reads what
// was sent before the close, and after a refusal what it still sends is drained.
asio::awaitable<void> Connection::close() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (linger_) co_await drain_before_close();
    stream_.close();
}

asio::awaitable<bool> Connection::run(bool first) {
    std::optional<std::string_view> refusal = first ? over_cap() : std::nullopt;
    if (refusal) {
        co_await send(Reply::error(503, *refusal), false, false, false);
    } else {
        if (first) {
            // A reply's head waits for its body (MSG_MORE) and sendfile groups its own segments;
            // the last, short segment of a reply should leave at once, not wait for an ACK.
            boost::system::error_code ignored;
            stream_.socket().set_option(tcp::no_delay(true), ignored);
        }
        while (co_await serve_one()) {
            if (buffer_.size() == 0 && !co_await next_request_arriving()) co_return true;
        }
    }
    co_await close();
    co_return false;
}

asio::awaitable<void> run_connection(tcp::socket socket, ConnectionSlot slot,
                                     std::shared_ptr<SessionShared> shared, bool first);

void resume_session(tcp::socket socket, ConnectionSlot slot,
                    std::shared_ptr<SessionShared> shared) {
    auto executor = socket.get_executor();
    asio::co_spawn(executor,
                   run_connection(std::move(socket), std::move(slot), std::move(shared), false),
                   log_escape("connection"));
}

asio::awaitable<void> run_connection(tcp::socket socket, ConnectionSlot slot,
                                     std::shared_ptr<SessionShared> shared, bool first) {
    std::optional<tcp::socket> idle;
    ConnectionSlot idle_slot;
    {
        Connection connection(std::move(socket), std::move(slot), shared);
        try {
            if (co_await connection.run(first)) {
                idle.emplace(connection.release_socket());
                idle_slot = connection.release_slot();
            }
        } catch (const std::exception& error) {
            logger().error("Connection error: {}", log_cut(error.what()));
        }
    }
    if (idle) park(std::move(*idle), std::move(idle_slot), std::move(shared), resume_session);
}

// A header that didn't arrive whole: the refusal to send, if any (a client that went away or
// stayed idle is closed quietly).
Outcome header_failure(const boost::system::error_code& error, const HeaderParser& parser,
                       const beast::flat_buffer& buffer) {
    if (error == bhttp::error::header_limit) {
        return Outcome{Reply::error(431, "Request Header Fields Too Large")};
    }
    if (error == bhttp::error::end_of_stream || error == beast::error::timeout ||
        error == asio::error::eof || error == asio::error::connection_reset ||
        error == asio::error::operation_aborted) {
        return Outcome{};
    }
    if (buffer.size() > 0 || parser.got_some()) return Outcome{Reply::error(400, "Bad Request")};
    return Outcome{};
}

// Serves one request; true when the connection stays open for the next.
asio::awaitable<bool> Connection::serve_one() {
    const ServerOptions& options = shared_->options;
    HeaderParser header_parser;
    header_parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    // Beast refuses a Content-Length above its default 1 MB limit while reading the header;
    // each body reader sets the limit of its route once the route is known.
    header_parser.body_limit(boost::none);
    // The time between requests is spent parked; a request that has begun must arrive whole.
    stream_.expires_after(options.request_timeout);
    auto [read_error, header_bytes] = co_await bhttp::async_read_header(
        stream_, buffer_, header_parser, asio::as_tuple(asio::use_awaitable));
    (void)header_bytes;

    Request request;  // stays empty when the header didn't arrive
    // Not a conditional expression: GCC 12 destroys temporaries twice around a co_await in one.
    Outcome outcome;
    if (read_error) {
        outcome = header_failure(read_error, header_parser, buffer_);
    } else {
        outcome = co_await respond(header_parser, request);
    }
    if (!outcome.reply) co_return false;
    const bool http10 = !read_error && header_parser.get().version() < 11;
    const bool head_only = request.method == "HEAD";
    // Returned once the reply is sent or the connection is given up.
    ReplyBudget::Lease held;
    if (!head_only && !has_no_body(outcome.reply->status)) {
        held = co_await hold_body(*outcome.reply, request);
    }
    co_return co_await send(std::move(*outcome.reply), outcome.keep_alive, http10, head_only);
}

// An in-memory body stays in memory while the reply budget has room for it. Past that it is
// moved into an unnamed file and sent from there, so that clients that never read hold disk
// rather than memory; when that fails too (no room, no directory) the reply becomes a 503.
asio::awaitable<ReplyBudget::Lease> Connection::hold_body(Reply& reply, const Request& request) {
    const std::string_view body = reply.body_bytes();
    if (reply.file || body.empty()) co_return ReplyBudget::Lease{};
    ReplyBudget& budget = shared_->reply_budget;
    if (auto memory = budget.hold_memory(body.size())) co_return std::move(memory);
    if (auto spill = budget.hold_spill(body.size())) {
        try {
            UniqueFd file = co_await run_blocking(
                shared_->spill_writer, [&] { return spill_to_file(budget.spill_dir(), body); });
            reply.file =
                FileBody{std::make_shared<const UniqueFd>(std::move(file)), 0, body.size()};
            std::string().swap(reply.body);  // an assignment would keep the capacity
            reply.shared_body.reset();
            co_return std::move(spill);
        } catch (const std::exception& error) {
            warn_from(client_address_, "Cannot move a reply into a file: {}",
                      log_cut(error.what()));
        }
    }
    Reply refusal = Reply::error(503, "Server busy: too many replies waiting for their clients");
    add_cors_headers(request, refusal);
    reply = std::move(refusal);
    co_return ReplyBudget::Lease{};
}

// Everything a request can come to, as one outcome: framing refusals, 404 and 405, body
// failures, missing fields, the handler's reply or its error.
asio::awaitable<Outcome> Connection::respond(HeaderParser& header_parser, Request& request) {
    const ServerOptions& options = shared_->options;
    if (auto problem = framing_error(header_parser)) {
        co_return Outcome{Reply::error(400, "Bad Request: " + *problem)};
    }
    if (header_parser.get().target().empty() || header_parser.get().target().front() != '/') {
        co_return Outcome{Reply::error(400, "Bad Request: request target must be a path")};
    }

    request = make_request(header_parser);
    request.client_address = client_address_;
    request.still_connected = [fd = stream_.socket().native_handle()] {
        return peer_connected(fd);
    };
    bool keep_alive = header_parser.keep_alive();

    if (auto preflight = preflight_reply(request)) {
        BodyOutcome drained = co_await discard_body(stream_, buffer_, header_parser, options);
        co_return Outcome{std::move(*preflight), keep_alive && drained.ok};
    }

    RouteMatch match = shared_->router.match(request.method, request.path);
    if (match.route == nullptr) {
        Reply reply;
        if (match.allowed.empty()) {
            reply = Reply::error(404, "Not Found");
        } else {
            reply = Reply::error(405, "Method Not Allowed");
            std::string allow;
            for (const auto& method : match.allowed) {
                allow += allow.empty() ? "" : ", ";
                allow += method;
                if (method == "GET") allow += ", HEAD";
            }
            reply.set("Allow", allow);
        }
        BodyOutcome drained = co_await discard_body(stream_, buffer_, header_parser, options);
        add_cors_headers(request, reply);
        co_return Outcome{std::move(reply), keep_alive && drained.ok};
    }
    const Route& route = *match.route;
    request.rest = std::move(match.rest);

    BodyOutcome body;
    std::optional<RawBody> raw;
    switch (route.body) {
        case BodyPolicy::none:
            body = co_await discard_body(stream_, buffer_, header_parser, options);
            break;
        case BodyPolicy::form:
            body = co_await read_form_body(stream_, buffer_, header_parser, options, request);
            break;
        case BodyPolicy::upload:
            body = co_await read_upload_body(stream_, buffer_, header_parser, options,
                                             shared_->workers, route.refuses_upload, request);
            break;
        case BodyPolicy::raw:
            raw.emplace(stream_, buffer_, header_parser, options.request_timeout);
            request.raw_body = &*raw;
            break;
    }
    if (!body.ok) {
        co_await release_upload(shared_->workers, request);
        if (body.status == 0) co_return Outcome{};
        Reply reply = Reply::error(body.status, body.detail);
        add_cors_headers(request, reply);
        co_return Outcome{std::move(reply)};
    }

    Outcome outcome{std::nullopt, keep_alive};
    for (const auto& field : route.required_fields) {
        if (!request.form_field(field)) {
            outcome.reply = Reply::error(422, "缺少必填字段: " + field);
            break;
        }
    }
    if (!outcome.reply && route.requires_file && !request.file) {
        outcome.reply = Reply::error(422, "缺少必填字段: file");
    }
    // Held until the reply is sent. A client that reads slowly keeps its permit until the send
    // times out; the others wait their turn rather than go ahead without one, as each of them
    // would add a reply's worth of memory and disk.
    if (!outcome.reply && route.large_reply) {
        outcome.permit = co_await shared_->large_replies.acquire();
    }
    if (!outcome.reply) {
        std::optional<HttpError> refusal;
        try {
            outcome.reply = co_await route.handler(request);
        } catch (const HttpError& error) {
            refusal = error;
        } catch (const std::exception& error) {
            logger().error("Unhandled error in {} {}: {}", log_cut(request.method),
                           log_cut(request.path), log_cut(error.what()));
            refusal = HttpError(500, "Internal Server Error");
        }
        if (refusal) outcome.reply = Reply::error(refusal->status(), refusal->detail());
    }
    co_await release_upload(shared_->workers, request);
    // A body the handler left unread can't be told from the next request.
    if (raw && !raw->complete()) outcome.keep_alive = false;
    add_cors_headers(request, *outcome.reply);
    co_return outcome;
}

// The one place a reply leaves; true when the connection stays open for the next request.
asio::awaitable<bool> Connection::send(Reply reply, bool keep_alive, bool http10, bool head_only) {
    bool bodyless = head_only || has_no_body(reply.status);
    std::uint64_t length = reply.file ? reply.file->length : reply.body_bytes().size();
    std::string head = render_head(reply, keep_alive, http10, length);
    // A refusal that ends the connection may leave the client's request partly unread.
    if (!keep_alive && reply.status >= 400) linger_ = true;

    stream_.expires_after(shared_->options.request_timeout);
    if (reply.file && !bodyless) {
        const bool sent = co_await send_file(stream_, shared_->workers, head, *reply.file,
                                             shared_->options.request_timeout);
        const bool stays_open = sent && keep_alive;
        co_return stays_open;
    }
    std::string_view body = bodyless ? std::string_view{} : reply.body_bytes();
    // The socket is non-blocking and nearly always takes a reply whole at once; only what it
    // leaves goes the asynchronous way.
    const std::size_t total = head.size() + body.size();
    const std::size_t done = send_now(head, body);
    if (done == SEND_FAILED) co_return false;
    if (done == total) co_return keep_alive;
    const std::size_t head_left = done < head.size() ? head.size() - done : 0;
    std::array<asio::const_buffer, 2> buffers{
        asio::buffer(std::string_view(head).substr(head.size() - head_left)),
        asio::buffer(body.substr(done - (head.size() - head_left)))};
    auto [error, written] =
        co_await asio::async_write(stream_, buffers, asio::as_tuple(asio::use_awaitable));
    (void)written;
    co_return !error && keep_alive;
}

// Writes what the socket takes without waiting: the count of bytes it took (head first), or
// SEND_FAILED when the connection is gone.
std::size_t Connection::send_now(std::string_view head, std::string_view body) {
    std::array<iovec, 2> parts{iovec{const_cast<char*>(head.data()), head.size()},
                               iovec{const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t sent;
    do {
        sent = ::sendmsg(stream_.socket().native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : SEND_FAILED;
}

}  // namespace

asio::awaitable<void> run_session(tcp::socket socket, std::shared_ptr<SessionShared> shared) {
    ConnectionSlot slot(shared->connections, peer_address(socket));
    return run_connection(std::move(socket), std::move(slot), std::move(shared), true);
}

}  // namespace tarvelin::http
