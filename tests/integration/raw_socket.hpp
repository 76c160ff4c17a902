#pragma once

// A bare loopback TCP client for tests that misbehave on purpose: partial sends, stalled
// reads, small receive buffers, many connections at once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tarvelin::testing {

class RawSocket {
  public:
    // Connects to 127.0.0.1:port; a receive buffer size, when given, is set before connecting
    // so that the window the server sees stays small. `source` (host order) is the client's
    // own address, another loopback address standing for another machine.
    explicit RawSocket(unsigned short port, int receive_buffer = 0,
                       in_addr_t source = INADDR_LOOPBACK) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        if (source != INADDR_LOOPBACK) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(source);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ::close(fd_);
                throw std::runtime_error("bind failed");
            }
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
    }
    RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;
    ~RawSocket() {
        if (fd_ >= 0) ::close(fd_);
    }

    int fd() const { return fd_; }

    // False when the peer has closed or reset the connection.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // What arrives within `timeout`, up to `limit` bytes; `closed` says whether the peer ended
    // the connection (end of stream or reset) within that time.
    std::string receive(std::chrono::milliseconds timeout, std::size_t limit = SIZE_MAX) {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[65536];
        while (out.size() < limit) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            std::size_t want = std::min(sizeof buffer, limit - out.size());
            ssize_t n = ::recv(fd_, buffer, want, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    bool closed = false;

  private:
    int fd_ = -1;
};

}  // namespace tarvelin::testing
