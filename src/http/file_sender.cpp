#include "http/file_sender.hpp"

#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/unique_fd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace tarvelin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::uint64_t STEP = 1024 * 1024;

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

void set_cork(int socket, int on) {
    ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

}  // namespace

bool descriptor_lies_under(int fd, std::string_view root) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return false;
    target.resize(static_cast<std::size_t>(n));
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
    int socket_fd = socket.native_handle();

    // Open and take the first step together: one trip to a worker for a small file.
    off_t offset = static_cast<off_t>(body.offset);
    std::uint64_t remaining = body.length;
    UniqueFd file;
    bool outside = false;  // opened, but the file lies outside confine_root
    set_cork(socket_fd, 1);
    stream.expires_after(idle_timeout);
    auto [head_error, head_written] =
        co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    (void)head_written;
    if (head_error) co_return false;

    boost::system::error_code ignored;
    socket.native_non_blocking(true, ignored);
    StepResult step = co_await run_blocking(workers, [&]() -> StepResult {
        file.reset(::open(body.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) return {-1, errno};
        if (!body.confine_root.empty() && !descriptor_lies_under(file.get(), body.confine_root)) {
            file.reset();
            outside = true;
            return {-1, EACCES};
        }
        if (remaining == 0) return {0, 0};
        return send_step(socket_fd, file.get(), offset, std::min(STEP, remaining));
    });
    if (!file) {
        if (outside) {
            logger().error("Refused to send {}: the opened file lies outside {}", body.path,
                           body.confine_root);
        }
        co_return false;
    }

    for (;;) {
        if (step.sent > 0) {
            remaining -= static_cast<std::uint64_t>(step.sent);
        } else if (step.sent == 0 && remaining > 0) {
            co_return false;  // the file is shorter than promised
        } else if (step.sent < 0) {
            if (step.error != EAGAIN && step.error != EWOULDBLOCK) co_return false;
            asio::steady_timer timer(socket.get_executor(), idle_timeout);
            try {
                auto which = co_await (
                    socket.async_wait(asio::ip::tcp::socket::wait_write, asio::use_awaitable) ||
                    timer.async_wait(asio::use_awaitable));
                if (which.index() == 1) co_return false;  // the client stopped reading
            } catch (const boost::system::system_error&) {
                co_return false;
            }
        }
        if (remaining == 0) break;
        step = co_await run_blocking(workers, [&] {
            return send_step(socket_fd, file.get(), offset, std::min(STEP, remaining));
        });
    }
    set_cork(socket_fd, 0);
    co_return true;
}

}  // namespace tarvelin::http
