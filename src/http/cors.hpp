#pragma once

#include "http/reply.hpp"
#include "http/request.hpp"

#include <optional>

namespace tarvelin::http {

// Any origin, credentials allowed, any method, any header. Browsers refuse "*" together with
// credentials, so the request's own Origin is echoed, with "Vary: Origin".
void add_cors_headers(const Request& request, Reply& reply);

// The reply to a CORS preflight (OPTIONS with Origin and Access-Control-Request-Method), or
// none when the request is not a preflight.
std::optional<Reply> preflight_reply(const Request& request);

}  // namespace tarvelin::http
