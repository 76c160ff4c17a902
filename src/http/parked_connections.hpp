#pragma once

#include "http/session.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace tarvelin::http {

// Starts a session for a parked connection whose next request has begun to arrive.
using ResumeSession = void (*)(boost::asio::ip::tcp::socket, std::shared_ptr<SessionShared>);

// Keeps a keep-alive connection between requests with only its socket, a place in the shared
// parked list and one wait for readability, so that thousands of idle browsers cost little.
// The next request's first bytes hand the socket to `resume`; the keep-alive timeout or the
// peer's close ends it. Counts as one of the shared connections meanwhile.
void park(boost::asio::ip::tcp::socket socket, std::shared_ptr<SessionShared> shared,
          ResumeSession resume);

}  // namespace tarvelin::http
