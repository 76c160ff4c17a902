#pragma once

#include <vector>

namespace tarvelin::app {

// Listening TCP sockets on 0.0.0.0:port and, where the host allows it, [::]:port (IPv6 only),
// IPv4 first. An IPv4 failure throws std::system_error; an IPv6 failure is logged and skipped.
std::vector<int> create_listen_sockets(int port);

}  // namespace tarvelin::app
