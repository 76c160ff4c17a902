#include "uploads/body_to_file.hpp"

#include "common/blocking.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

namespace tarvelin::uploads {
namespace {

namespace asio = boost::asio;

// Received bytes gather here on the event loop and go to the file from a worker.
constexpr std::size_t BUFFER_SIZE = 1024 * 1024;
// Below this much held, wait for more from the socket before handing it to a worker.
constexpr std::size_t FLUSH_AT = 256 * 1024;
// Start the disk's write-back every so often, so the final sync has little left to wait for.
constexpr std::uint64_t WRITEBACK_STEP = 8 * 1024 * 1024;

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

// Writes what the buffer holds to the file; 0 or the errno of the failed write.
int write_held(std::string_view held, int fd, std::uint64_t& offset, std::uint64_t& written_back) {
    if (const int error = pwrite_all(fd, held, offset); error != 0) return error;
    offset += held.size();
    if (offset - written_back >= WRITEBACK_STEP) {
        ::sync_file_range(fd, static_cast<off64_t>(written_back),
                          static_cast<off64_t>(offset - written_back), SYNC_FILE_RANGE_WRITE);
        written_back = offset;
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

    const std::unique_ptr<char[]> buffer(new char[BUFFER_SIZE]);
    std::size_t held = 0;
    auto& socket = body.socket();
    boost::system::error_code ignored;
    socket.native_non_blocking(true, ignored);
    const int sock = socket.native_handle();

    auto flush = [&]() -> asio::awaitable<int> {
        if (held == 0) co_return 0;
        const int error = co_await run_blocking(workers, [&] {
            return write_held(std::string_view(buffer.get(), held), fd, offset, written_back);
        });
        if (error == 0) held = 0;
        co_return error;
    };

    while (body.remaining() > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(body.remaining(), BUFFER_SIZE - held));
        ssize_t n = 0;
        if (want > 0) n = ::recv(sock, buffer.get() + held, want, MSG_DONTWAIT);
        if (n > 0) {
            held += static_cast<std::size_t>(n);
            body.take(static_cast<std::uint64_t>(n));
            continue;
        }
        if (n == 0 && want > 0) {  // the client closed before the body ended
            const int error = co_await flush();
            co_return finish(
                error ? Transfer::Outcome::write_failed : Transfer::Outcome::client_gone, error);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            const int error = co_await flush();
            co_return finish(
                error ? Transfer::Outcome::write_failed : Transfer::Outcome::client_gone, error);
        }
        // The buffer is full, or the socket has nothing more for now.
        if (want == 0 || held >= FLUSH_AT) {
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
