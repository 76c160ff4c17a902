/*
 * Turns a file's facts, its body source and the request into one reply. Both file_reply overloads
 * lead into reply_for, which decides in a fixed order: validators, then 304, then the byte range,
 * and only then the headers and body of a whole or partial reply. The clock is read once per
 * reply, so every date comparison in it uses the same moment.
 */
#include "delivery/file_reply.hpp"

#include "delivery/conditional.hpp"
#include "delivery/http_date.hpp"
#include "delivery/range.hpp"

#include <charconv>
#include <utility>
#include <variant>

namespace tarvelin::delivery {
namespace {

void append_number(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so to_chars can't run out of room and its error code
    // needs no check.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

http::Reply reply_for(const FileFacts& file,
                      std::variant<http::FileBody::Opened, http::FileBody::ByPath> source,
                      const http::Request& request) {
    const std::int64_t now = now_seconds();
    const Validators validators = make_validators(file.size, file.mtime_ns, now);
    const std::string last_modified = format_http_date(validators.last_modified);

    http::Reply reply;
    // Decided before the range is read: a client whose copy is current gets 304 even when its
    // Range would have led to 416.
    if (is_not_modified(request.header("If-None-Match"), request.header("If-Modified-Since"),
                        validators, now)) {
        reply.status = 304;
        if (!file.cache_control.empty())
            reply.set("Cache-Control", std::string(file.cache_control));
        reply.set("Last-Modified", last_modified);
        reply.set("ETag", validators.etag);
        return reply;
    }

    // Stays at "whole" for HEAD or when If-Range fails, so neither can end in 206 or 416.
    ByteRangeChoice range;
    // Ranges are defined for GET alone; HEAD describes the whole file.
    if (request.method == "GET" && if_range_holds(request.header("If-Range"), validators, now)) {
        range = choose_byte_range(request.header("Range"), file.size);
    }
    if (range.kind == ByteRangeChoice::Kind::unsatisfiable) return range_not_satisfiable(file.size);

    reply.set("Content-Type", std::string(file.mime));
    if (!file.cache_control.empty()) reply.set("Cache-Control", std::string(file.cache_control));
    reply.set("Content-Disposition", file.disposition);
    reply.set("Accept-Ranges", "bytes");
    http::FileBody body{.source = std::move(source), .length = file.size};
    if (range.kind == ByteRangeChoice::Kind::partial) {
        reply.status = 206;
        reply.set("Content-Range", content_range(range.first, range.last, file.size));
        body.offset = range.first;
        // Both ends are inclusive: 0 to 499 is 500 bytes. A partial choice has first <= last, so
        // the subtraction can't wrap.
        body.length = range.last - range.first + 1;
    }
    // Set after the range has adjusted the body, so the header agrees with the length to be sent.
    reply.set("Content-Length", std::to_string(body.length));
    reply.set("Last-Modified", last_modified);
    reply.set("ETag", validators.etag);
    reply.file = std::move(body);
    return reply;
}

}  // namespace

std::string content_range(std::uint64_t first, std::uint64_t last, std::uint64_t size) {
    std::string text = "bytes ";
    append_number(text, first);
    text += '-';
    append_number(text, last);
    text += '/';
    append_number(text, size);
    return text;
}

http::Reply range_not_satisfiable(std::uint64_t size) {
    http::Reply reply;
    reply.status = 416;
    reply.set("Content-Range", "bytes */" + std::to_string(size));
    reply.set("Accept-Ranges", "bytes");
    return reply;
}

http::Reply file_reply(const FileFacts& file, http::FileBody::Opened source,
                       const http::Request& request) {
    return reply_for(file, std::move(source), request);
}

http::Reply file_reply(const FileFacts& file, http::FileBody::ByPath source,
                       const http::Request& request) {
    return reply_for(file, std::move(source), request);
}

}  // namespace tarvelin::delivery
