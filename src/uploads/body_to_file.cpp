#include "uploads/body_to_file.hpp"

#include "common/blocking.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tarvelin::uploads {
namespace {

namespace asio = boost::asio;

constexpr int PIPE_SIZE = 1024 * 1024;
// Below this much in the pipe, wait for more from the socket before handing it to a worker.
constexpr std::size_t FLUSH_AT = 256 * 1024;
// Start the disk's write-back every so often, so the final sync has little left to wait for.
constexpr std::uint64_t WRITEBACK_STEP = 8 * 1024 * 1024;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    std::size_t capacity = 0;
    std::size_t held = 0;
};

bool open_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    ::fcntl(fds[1], F_SETPIPE_SZ, PIPE_SIZE);  // a smaller pipe still works, only less at once
    const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
    pipe.capacity = size > 0 ? static_cast<std::size_t>(size) : 64 * 1024;
    return true;
}

// Writes all of the pipe's content to the file; 0 or the errno of the failed write.
int drain_pipe(Pipe& pipe, int fd, std::uint64_t& offset, std::uint64_t& written_back) {
    while (pipe.held > 0) {
        loff_t out = static_cast<loff_t>(offset);
        const ssize_t n = ::splice(pipe.read.get(), nullptr, fd, &out, pipe.held, SPLICE_F_MOVE);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        pipe.held -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    if (offset - written_back >= WRITEBACK_STEP) {
        ::sync_file_range(fd, static_cast<off64_t>(written_back),
                          static_cast<off64_t>(offset - written_back), SYNC_FILE_RANGE_WRITE);
        written_back = offset;
    }
    return 0;
}

int pwrite_all(int fd, std::string_view data, std::uint64_t offset) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

}  // namespace

asio::awaitable<Transfer> body_to_file(http::RawBody& body, int fd, std::uint64_t offset,
                                       asio::thread_pool& workers) {
    Transfer result;
    const std::uint64_t start = offset;
    std::uint64_t written_back = offset;
    auto finish = [&](Transfer::Outcome outcome, int error) {
        result.outcome = outcome;
        result.error = error;
        result.written = offset - start;
        return result;
    };

    co_await body.send_continue();

    // What came in with the header is in our buffer already.
    if (const std::string data(body.buffered()); !data.empty()) {
        const int error =
            co_await run_blocking(workers, [&] { return pwrite_all(fd, data, offset); });
        if (error != 0) co_return finish(Transfer::Outcome::write_failed, error);
        body.take(data.size());
        offset += data.size();
    }
    if (body.remaining() == 0) co_return finish(Transfer::Outcome::complete, 0);

    Pipe pipe;
    if (!open_pipe(pipe)) co_return finish(Transfer::Outcome::write_failed, errno);
    auto& socket = body.socket();
    boost::system::error_code ignored;
    socket.native_non_blocking(true, ignored);
    const int sock = socket.native_handle();

    auto flush = [&]() -> asio::awaitable<int> {
        if (pipe.held == 0) co_return 0;
        co_return co_await run_blocking(workers,
                                        [&] { return drain_pipe(pipe, fd, offset, written_back); });
    };

    while (body.remaining() > 0) {
        const std::size_t room = pipe.capacity - pipe.held;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(body.remaining(), room));
        ssize_t n = 0;
        if (want > 0) {
            n = ::splice(sock, nullptr, pipe.write.get(), nullptr, want,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        }
        if (n > 0) {
            pipe.held += static_cast<std::size_t>(n);
            body.take(static_cast<std::uint64_t>(n));
            continue;
        }
        if (n == 0 && want > 0) {  // the client closed before the body ended
            const int error = co_await flush();
            co_return finish(
                error ? Transfer::Outcome::write_failed : Transfer::Outcome::client_gone, error);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            const int error = co_await flush();
            co_return finish(
                error ? Transfer::Outcome::write_failed : Transfer::Outcome::client_gone, error);
        }
        // The pipe is full, or the socket has nothing more for now.
        if (want == 0 || pipe.held >= FLUSH_AT) {
            if (const int error = co_await flush(); error != 0) {
                co_return finish(Transfer::Outcome::write_failed, error);
            }
            if (want == 0) continue;
        }
        if (!co_await body.wait_readable()) {
            const int error = co_await flush();
            co_return finish(
                error ? Transfer::Outcome::write_failed : Transfer::Outcome::client_gone, error);
        }
    }
    if (const int error = co_await flush(); error != 0) {
        co_return finish(Transfer::Outcome::write_failed, error);
    }
    co_return finish(Transfer::Outcome::complete, 0);
}

}  // namespace tarvelin::uploads
