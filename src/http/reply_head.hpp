#pragma once

#include "http/reply.hpp"

#include <cstdint>
#include <string>

namespace tarvelin::http {

// Whether replies with this status carry no body (1xx, 204, 304).
bool has_no_body(unsigned status);

// The status line and headers of `reply`, ending with the blank line: Content-Length from
// `length` unless the reply sets it, and the Connection header the client needs.
std::string render_head(const Reply& reply, bool keep_alive, bool http10, std::uint64_t length);

}  // namespace tarvelin::http
