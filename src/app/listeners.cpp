/*
 * Opens the listening TCP sockets, one for each address family, and returns them as plain
 * descriptors. Both families take the same steps: check the port, create the socket with its
 * options, bind, listen. A failing step throws std::system_error, which create_listen_sockets()
 * lets through for IPv4 and catches for IPv6.
 */
#include "app/listeners.hpp"

#include "common/log.hpp"
#include "common/unique_fd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace tarvelin::app {
namespace {

constexpr int BACKLOG = 2048;

// errno is read here, so nothing that may change it can come between the system call and this
// check.
void check(int result, const char* what) {
    if (result < 0) throw std::system_error(errno, std::generic_category(), what);
}

void set_flag(int fd, int level, int option, const char* what) {
    int one = 1;
    check(::setsockopt(fd, level, option, &one, sizeof one), what);
}

UniqueFd open_socket(int family) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    check(fd.get(), "socket");
    // Set before bind, where it counts: a restart can then bind while old connections linger in
    // TIME_WAIT.
    set_flag(fd.get(), SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR");
    set_flag(fd.get(), SOL_SOCKET, SO_REUSEPORT, "SO_REUSEPORT");
    return fd;
}

// The port in network byte order; a value outside 0..65535 is refused before it is cut short.
std::uint16_t network_port(int port) {
    // Cut to 16 bits, 70000 would quietly become port 4464. Zero passes, and the system then picks
    // a free port for each socket separately.
    if (port < 0 || port > 65535) throw std::system_error(EINVAL, std::generic_category(), "bind");
    return htons(static_cast<std::uint16_t>(port));
}

UniqueFd listen_ipv4(int port) {
    const std::uint16_t net_port = network_port(port);
    UniqueFd fd = open_socket(AF_INET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = net_port;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    check(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), "bind");
    check(::listen(fd.get(), BACKLOG), "listen");
    return fd;
}

UniqueFd listen_ipv6(int port) {
    const std::uint16_t net_port = network_port(port);
    UniqueFd fd = open_socket(AF_INET6);
    // Must come before bind; without it this socket could take IPv4 clients too, as mapped
    // addresses.
    set_flag(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, "IPV6_V6ONLY");
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = net_port;
    address.sin6_addr = in6addr_any;
    check(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), "bind");
    check(::listen(fd.get(), BACKLOG), "listen");
    return fd;
}

}  // namespace

std::vector<int> create_listen_sockets(int port) {
    std::vector<int> sockets;
    // From release() on, the descriptor belongs to the caller.
    sockets.push_back(listen_ipv4(port).release());
    logger().info("IPv4 监听: 0.0.0.0:{}", port);
    try {
        sockets.push_back(listen_ipv6(port).release());
        logger().info("IPv6 监听: [::]:{}", port);
    } catch (const std::system_error& error) {
        logger().warn("IPv6 不可用，仅启用 IPv4: {}", error.what());
    }
    return sockets;
}

}  // namespace tarvelin::app
