#include "http/dispatch.hpp"

#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "http/cookies.hpp"
#include "http/cors.hpp"
#include "http/deadline.hpp"
#include "http/http_error.hpp"
#include "http/percent.hpp"
#include "http/raw_body.hpp"
#include "http/spool.hpp"

#include <sys/socket.h>

#include <boost/beast/http/error.hpp>

#include <cerrno>
#include <exception>
#include <optional>
#include <string>

namespace tarvelin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Framing that RFC 9112 tells a server to refuse, some of which Beast 1.81 accepts.
std::optional<std::string> framing_error(const HeaderParser& parser) {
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

Request make_request(const HeaderParser& parser) {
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

Reply no_route(const RouteMatch& match) {
    if (match.allowed.empty()) return Reply::error(404, "Not Found");
    Reply reply = Reply::error(405, "Method Not Allowed");
    std::string allow;
    for (const auto& method : match.allowed) {
        allow += allow.empty() ? "" : ", ";
        allow += method;
        if (method == "GET") allow += ", HEAD";
    }
    reply.set("Allow", allow);
    return reply;
}

}  // namespace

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

asio::awaitable<Outcome> dispatch(const DispatchContext& context, HeaderParser& header_parser,
                                  Request& request) {
    const ServerOptions& options = context.options;
    auto& stream = context.stream;
    auto& buffer = context.buffer;
    if (auto problem = framing_error(header_parser)) {
        co_return Outcome{Reply::error(400, "Bad Request: " + *problem)};
    }
    if (header_parser.get().target().empty() || header_parser.get().target().front() != '/') {
        co_return Outcome{Reply::error(400, "Bad Request: request target must be a path")};
    }

    request = make_request(header_parser);
    request.client_address = std::string(context.client_address);
    request.still_connected = [fd = stream.socket().native_handle()] { return peer_connected(fd); };
    bool keep_alive = header_parser.keep_alive();
    // The body is a step of its own, with its own time (an upload's readers arm it again for
    // each read, so that its time measures idleness).
    arm_deadline(stream, options, Step::read);

    if (auto preflight = preflight_reply(request)) {
        BodyOutcome drained = co_await discard_body(stream, buffer, header_parser, options);
        co_return Outcome{std::move(*preflight), keep_alive && drained.ok};
    }

    RouteMatch match = context.router.match(request.method, request.path);
    if (match.route == nullptr) {
        Reply reply = no_route(match);
        BodyOutcome drained = co_await discard_body(stream, buffer, header_parser, options);
        add_cors_headers(request, reply);
        co_return Outcome{std::move(reply), keep_alive && drained.ok};
    }
    const Route& route = *match.route;
    request.rest = std::move(match.rest);

    BodyOutcome body;
    std::optional<RawBody> raw;
    switch (route.body) {
        case BodyPolicy::none:
            body = co_await discard_body(stream, buffer, header_parser, options);
            break;
        case BodyPolicy::form:
            body = co_await read_form_body(stream, buffer, header_parser, options, request);
            break;
        case BodyPolicy::upload:
            body = co_await read_upload_body(stream, buffer, header_parser, options,
                                             context.workers, route.refuses_upload, request);
            break;
        case BodyPolicy::raw:
            raw.emplace(stream, buffer, header_parser, options);
            request.raw_body = &*raw;
            break;
    }
    if (!body.ok) {
        co_await release_upload(context.workers, request);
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
        outcome.permit = co_await context.large_replies.acquire();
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
    co_await release_upload(context.workers, request);
    // A body the handler left unread can't be told from the next request.
    if (raw && !raw->complete()) outcome.keep_alive = false;
    add_cors_headers(request, *outcome.reply);
    co_return outcome;
}

}  // namespace tarvelin::http
