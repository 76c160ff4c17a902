/*
 * Renders the head of a reply as text, replacing characters that could break its lines and adding
 * the length and connection headers where they are needed.
 */
#include "http/reply_head.hpp"

#include "common/text.hpp"

#include <boost/beast/http/status.hpp>

namespace tarvelin::http {

namespace bhttp = boost::beast::http;

namespace {

// Header values are built from file names and client text: never let one end the header.
void append_header_safe(std::string& out, std::string_view value) {
    const std::size_t start = out.size();
    out += value;
    for (std::size_t i = start; i < out.size(); ++i) {
        // Each such character becomes one space, so the text keeps its length and a CR LF pair
        // turns into two spaces.
        if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
    }
}

}  // namespace

bool has_no_body(unsigned status) {
    return status / 100 == 1 || status == 204 || status == 304;
}

std::string render_head(const Reply& reply, bool keep_alive, bool http10, std::uint64_t length) {
    std::string head;
    head.reserve(512);
    head += "HTTP/1.1 ";
    head += std::to_string(reply.status);
    head += ' ';
    head += bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status));
    head += "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
        // A length set by the reply wins, whatever its letter case, and keeps a second one from
        // being added below.
        if (iequals_ascii(name, "Content-Length")) has_length = true;
        append_header_safe(head, name);
        head += ": ";
        append_header_safe(head, value);
        head += "\r\n";
    }
    if (!has_length && !has_no_body(reply.status)) {
        head += "Content-Length: ";
        head += std::to_string(length);
        head += "\r\n";
    }
    if (!keep_alive) {
        // HTTP/1.1 connections persist unless told otherwise, while HTTP/1.0 ones close, so only
        // the exceptions are spelled out.
        head += "Connection: close\r\n";
    } else if (http10) {
        head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    return head;
}

}  // namespace tarvelin::http
