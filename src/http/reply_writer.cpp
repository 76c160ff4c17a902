/*
 * Sends a finished reply and limits what waiting bodies may occupy. hold_body() comes first and
 * may turn an in-memory reply into a file or a 503; its lease must outlive the write, since ending
 * it returns the budget. write_reply() then renders the head and sends a file through send_file(),
 * or a body from memory with one immediate attempt and an asynchronous write of the rest.
 */
#include "http/reply_writer.hpp"

#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/repeated_warnings.hpp"
#include "http/cors.hpp"
#include "http/deadline.hpp"
#include "http/file_sender.hpp"
#include "http/reply_head.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <string>

namespace tarvelin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// No real count reaches the largest size_t, so it can't be mistaken for one; 0 is taken, as it
// means the socket is full for now.
constexpr std::size_t SEND_FAILED = static_cast<std::size_t>(-1);

// Writes what the socket takes without waiting: the count of bytes it took (head first), or
// SEND_FAILED when the connection is gone.
std::size_t send_now(beast::tcp_stream& stream, std::string_view head, std::string_view body) {
    std::array<iovec, 2> parts{iovec{const_cast<char*>(head.data()), head.size()},
                               iovec{const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which by default ends the process.
        sent = ::sendmsg(stream.socket().native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : SEND_FAILED;
}

}  // namespace

asio::awaitable<ReplyBudget::Lease> hold_body(ReplyBudget& budget, asio::thread_pool& spill_writer,
                                              Reply& reply, const Request& request,
                                              std::string_view client_address) {
    const std::string_view body = reply.body_bytes();
    if (reply.file || body.empty()) co_return ReplyBudget::Lease{};
    if (auto memory = budget.hold_memory(body.size())) co_return std::move(memory);
    if (auto spill = budget.hold_spill(body.size())) {
        try {
            // The lambda refers to the coroutine's locals, and `body` to the reply's own bytes, so
            // the reply must stay unchanged until the await finishes; only then is the in-memory
            // copy dropped.
            UniqueFd file = co_await run_blocking(
                spill_writer, [&] { return spill_to_file(budget.spill_dir(), body); });
            reply.file =
                FileBody{std::make_shared<const UniqueFd>(std::move(file)), 0, body.size()};
            std::string().swap(reply.body);  // an assignment would keep the capacity
            reply.shared_body.reset();
            co_return std::move(spill);
        } catch (const std::exception& error) {
            warn_from(client_address, "Cannot move a reply into a file: {}", log_cut(error.what()));
        }
    }
    // Reached when neither pool has room or after a failed spill, whose lease has ended by now.
    // The new reply replaces the old headers too, so it needs its own CORS headers.
    Reply refusal = Reply::error(503, "Server busy: too many replies waiting for their clients");
    add_cors_headers(request, refusal);
    reply = std::move(refusal);
    co_return ReplyBudget::Lease{};
}

asio::awaitable<bool> write_reply(beast::tcp_stream& stream, asio::thread_pool& workers,
                                  const ServerOptions& options, const Reply& reply,
                                  Framing framing) {
    const bool bodyless = framing.head_only || has_no_body(reply.status);
    // Taken from the body even when it won't be sent, so a HEAD reply can announce the length of
    // the body it leaves out.
    const std::uint64_t length = reply.file ? reply.file->length : reply.body_bytes().size();
    const std::string head = render_head(reply, framing.keep_alive, framing.http10, length);

    arm_deadline(stream, options, Step::write);
    if (reply.file && !bodyless) {
        const bool sent =
            co_await send_file(stream, workers, head, *reply.file, step_time(options, Step::write));
        co_return sent&& framing.keep_alive;
    }
    const std::string_view body = bodyless ? std::string_view{} : reply.body_bytes();
    // The socket is non-blocking and nearly always takes a reply whole at once; only what it
    // leaves goes the asynchronous way.
    const std::size_t total = head.size() + body.size();
    const std::size_t done = send_now(stream, head, body);
    if (done == SEND_FAILED) co_return false;
    if (done == total) co_return framing.keep_alive;
    // With a head of 200 bytes and a body of 1000, 150 sent leaves 50 of the head and the whole
    // body; 500 sent leaves none of the head and the body from byte 300 on.
    const std::size_t head_left = done < head.size() ? head.size() - done : 0;
    std::array<asio::const_buffer, 2> buffers{
        asio::buffer(std::string_view(head).substr(head.size() - head_left)),
        asio::buffer(body.substr(done - (head.size() - head_left)))};
    auto [error, written] =
        co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
    (void)written;
    co_return !error && framing.keep_alive;
}

}  // namespace tarvelin::http
