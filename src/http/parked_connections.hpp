#pragma once

#include "http/session.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace tarvelin::http {

// Starts a session for a parked connection whose next request has begun to arrive.
using ResumeSession = void (*)(boost::asio::ip::tcp::socket, ConnectionSlot,
                               std::shared_ptr<SessionShared>);

// Keeps a keep-alive connection between requests with only its socket, a place in the shared
// parked list and one wait for readability, so that thousands of idle browsers cost little.
// The next request's first bytes hand the socket to `resume`; the keep-alive timeout or the
// peer's close ends it. Its slot keeps it counted meanwhile.
void park(boost::asio::ip::tcp::socket socket, ConnectionSlot slot,
          std::shared_ptr<SessionShared> shared, ResumeSession resume);

// Closes parked connections, oldest first, until at most `keep_total` connections are open or
// none is parked; returns how many it closed.
std::size_t close_oldest_idle(SessionShared& shared, std::size_t keep_total);

}  // namespace tarvelin::http
