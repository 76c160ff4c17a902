#pragma once

#include "http/limits.hpp"

#include <boost/beast/core/tcp_stream.hpp>

namespace tarvelin::http {

// The one way a connection's stream gets a deadline: each step that waits for the client (see
// Step) arms it for that step's time before its first operation, and a step made of many reads
// or writes that should each be bounded (an upload's body) arms it again before each.
inline void arm_deadline(boost::beast::tcp_stream& stream, const ServerOptions& options,
                         Step step) {
    stream.expires_after(step_time(options, step));
}

}  // namespace tarvelin::http
