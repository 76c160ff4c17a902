#include "http/file_sender.hpp"

#include "common/blocking.hpp"
#include "common/descriptor_link.hpp"
#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "http/page_cache.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace tarvelin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// The most one step asks of sendfile; a non-blocking socket takes what fits in its buffer.
constexpr std::uint64_t STEP = 1024 * 1024;
constexpr std::uint64_t CACHE_WINDOW = 4 * STEP;
// Files up to this size are read and sent with their head when they are in memory.
constexpr std::uint64_t SMALL_FILE = 64 * 1024;

struct StepResult {
    ssize_t sent = 0;
    int error = 0;
};

// One sendfile step; EINTR is retried here.
StepResult send_step(int socket, int file, off_t& offset, std::uint64_t count) {
    for (;;) {
        ssize_t sent = ::sendfile(socket, file, &offset, static_cast<std::size_t>(count));
        if (sent >= 0) return {sent, 0};
        if (errno != EINTR) return {-1, errno};
    }
}

// Sends the head at once when the socket takes it whole (it nearly always does: the head is
// small and the reply starts on a drained socket). MSG_MORE holds it back until the file's
// first bytes join it, so a small reply leaves in one segment.
asio::awaitable<bool> send_head(beast::tcp_stream& stream, std::string_view head,
                                bool more_follows) {
    ssize_t sent;
    do {
        sent = ::send(stream.socket().native_handle(), head.data(), head.size(),
                      MSG_NOSIGNAL | MSG_DONTWAIT | (more_follows ? MSG_MORE : 0));
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    if (sent == static_cast<ssize_t>(head.size())) co_return true;
    head.remove_prefix(sent > 0 ? static_cast<std::size_t>(sent) : 0);
    auto [error, written] =
        co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    (void)written;
    co_return !error;
}

// Waits until the socket can take more, at most `idle_timeout`. One timer serves the whole
// transfer and cancels the wait when it fires. Its handler may already be queued when the wait
// ends, so it holds the state it touches and checks that its own wait is still the current one.
class WritableWait {
  public:
    WritableWait(asio::ip::tcp::socket& socket, std::chrono::milliseconds idle_timeout)
        : timer_(socket.get_executor()),
          state_(std::make_shared<State>(State{&socket})),
          idle_timeout_(idle_timeout) {}
    WritableWait(const WritableWait&) = delete;
    WritableWait& operator=(const WritableWait&) = delete;
    ~WritableWait() { state_->socket = nullptr; }

    asio::awaitable<bool> operator()() {
        auto& state = *state_;
        unsigned wait = ++state.wait;
        state.timed_out = false;
        timer_.expires_after(idle_timeout_);
        timer_.async_wait([state = state_, wait](boost::system::error_code error) {
            if (error || state->socket == nullptr || state->wait != wait) return;
            state->timed_out = true;
            state->socket->cancel();
        });
        auto [error] = co_await state.socket->async_wait(asio::ip::tcp::socket::wait_write,
                                                         asio::as_tuple(asio::use_awaitable));
        ++state.wait;  // a timer handler already queued now finds itself stale
        timer_.cancel();
        co_return !error && !state.timed_out;
    }

  private:
    struct State {
        asio::ip::tcp::socket* socket;
        unsigned wait = 0;
        bool timed_out = false;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
    std::chrono::milliseconds idle_timeout_;
};

// A small file whose bytes are all in memory goes out with its head in one write: a read that
// refuses to wait for the disk takes them, and a short read (or EAGAIN) leaves the file to
// the general way. None when it was left; otherwise whether the connection may stay open.
asio::awaitable<std::optional<bool>> send_small(beast::tcp_stream& stream, int file,
                                                std::string_view head, const FileBody& body) {
    std::string reply(head.size() + body.length, '\0');
    iovec data{reply.data() + head.size(), body.length};
    ssize_t got;
    do {
        got = ::preadv2(file, &data, 1, static_cast<off_t>(body.offset), RWF_NOWAIT);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(body.length)) co_return std::nullopt;
    head.copy(reply.data(), head.size());
    // The socket is non-blocking and the reply small: it nearly always leaves at once.
    ssize_t sent;
    do {
        sent = ::send(stream.socket().native_handle(), reply.data(), reply.size(),
                      MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    if (done == reply.size()) co_return true;
    auto [error, written] =
        co_await asio::async_write(stream, asio::buffer(reply.data() + done, reply.size() - done),
                                   asio::as_tuple(asio::use_awaitable));
    (void)written;
    co_return !error;
}

UniqueFd open_confined(const FileBody::ByPath& file) {
    UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd && !descriptor_lies_under(fd.get(), file.root)) {
        logger().error("Refused to send {}: the opened file lies outside {}", log_cut(file.path),
                       log_cut(file.root));
        return {};
    }
    return fd;
}

}  // namespace

bool descriptor_lies_under(int fd, std::string_view root) {
    const DescriptorLink link = descriptor_link(fd);
    char buffer[PATH_MAX + 1];
    ssize_t n = ::readlink(link.path, buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return false;
    const std::string_view target(buffer, static_cast<std::size_t>(n));
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (root.empty() || root.front() != '/' || target.front() != '/') return false;
    if (root == "/") return true;
    if (target.compare(0, root.size(), root) != 0) return false;
    return target.size() == root.size() || target[root.size()] == '/';
}

asio::awaitable<bool> send_file(beast::tcp_stream& stream, asio::thread_pool& workers,
                                std::string_view head, const FileBody& body,
                                std::chrono::milliseconds idle_timeout) {
    auto& socket = stream.socket();
    const int socket_fd = socket.native_handle();
    if (!socket.native_non_blocking()) {
        boost::system::error_code error;
        socket.native_non_blocking(true, error);
        if (error) co_return false;
    }

    // A path the handler has just examined: opening it finds everything in memory.
    UniqueFd owned;
    int file = -1;
    if (const auto* by_path = std::get_if<FileBody::ByPath>(&body.source)) {
        owned = open_confined(*by_path);
        file = owned.get();
    } else if (const auto& opened = std::get<FileBody::Opened>(body.source)) {
        file = opened->get();
    }
    if (file < 0) co_return false;
    if (body.length <= SMALL_FILE) {
        if (auto sent = co_await send_small(stream, file, head, body)) {
            co_return *sent;
        }
    }
    if (!co_await send_head(stream, head, body.length > 0)) co_return false;

    off_t offset = static_cast<off_t>(body.offset);
    std::uint64_t remaining = body.length;
    // Bytes from `offset` up to here were in the page cache when last asked: sending them
    // can't wait for the disk, so it happens right here on the event loop. Anything else is
    // sent from a worker, where a slow disk stalls only that transfer.
    off_t cached_end = offset;
    WritableWait writable(socket, idle_timeout);
    while (remaining > 0) {
        std::uint64_t want = std::min(STEP, remaining);
        if (cached_end < offset + static_cast<off_t>(want)) {
            // One look covers the next few steps.
            const std::uint64_t window = std::min(CACHE_WINDOW, remaining);
            if (range_is_cached(file, offset, window)) {
                cached_end = offset + static_cast<off_t>(window);
            }
        }
        StepResult step;
        if (cached_end >= offset + static_cast<off_t>(want)) {
            step = send_step(socket_fd, file, offset, want);
            // A fast reader keeps the socket writable, so nothing above would ever wait:
            // give the other connections their turn after each step.
            if (step.sent > 0 && static_cast<std::uint64_t>(step.sent) < remaining) {
                co_await asio::post(socket.get_executor(), asio::use_awaitable);
            }
        } else {
            step = co_await run_blocking(workers,
                                         [&] { return send_step(socket_fd, file, offset, want); });
        }
        if (step.sent > 0) {
            remaining -= static_cast<std::uint64_t>(step.sent);
        } else if (step.sent == 0) {
            co_return false;  // the file is shorter than promised
        } else if (step.error != EAGAIN && step.error != EWOULDBLOCK) {
            co_return false;  // the client left
        } else if (!co_await writable()) {
            co_return false;  // the client stopped reading
        }
    }
    co_return true;
}

}  // namespace tarvelin::http
