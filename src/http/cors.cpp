/*
 * Answers CORS preflights and marks other replies as readable by the calling origin. dispatch()
 * tries preflight_reply() before it looks for a route, and calls add_cors_headers() on the replies
 * it decides after that.
 */
#include "http/cors.hpp"

namespace tarvelin::http {

void add_cors_headers(const Request& request, Reply& reply) {
    auto origin = request.header("Origin");
    if (!origin) return;
    reply.set("Access-Control-Allow-Origin", std::string(*origin));
    reply.set("Access-Control-Allow-Credentials", "true");
    reply.set("Vary", "Origin");
}

std::optional<Reply> preflight_reply(const Request& request) {
    if (request.method != "OPTIONS") return std::nullopt;
    auto origin = request.header("Origin");
    auto method = request.header("Access-Control-Request-Method");
    // An OPTIONS request lacking either header goes on to the router like any other method.
    if (!origin || !method) return std::nullopt;
    Reply reply;
    reply.status = 200;
    reply.set("Access-Control-Allow-Origin", std::string(*origin));
    reply.set("Access-Control-Allow-Credentials", "true");
    reply.set("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    // The requested names are echoed because "*" is no wildcard when credentials are allowed.
    if (auto headers = request.header("Access-Control-Request-Headers")) {
        reply.set("Access-Control-Allow-Headers", std::string(*headers));
    }
    // Lets the browser reuse this answer for up to 600 seconds.
    reply.set("Access-Control-Max-Age", "600");
    reply.set("Vary", "Origin");
    reply.set("Content-Type", "text/plain; charset=utf-8");
    reply.body = "OK";
    return reply;
}

}  // namespace tarvelin::http
