#pragma once

// The reply step for a whole file by RFC 9110: conditional requests (304), one byte range (206,
// 416, If-Range), validators and the disposition, around a body the HTTP layer sends from the
// file. Used by every route that sends a stored file whole; the media route's own video replies
// (always partial) are its own.

#include "http/reply.hpp"
#include "http/request.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvelin::delivery {

struct FileFacts {
    std::string_view mime;
    std::string_view cache_control;  // empty: no Cache-Control header
    std::string disposition;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
};

http::Reply file_reply(const FileFacts& file, http::FileBody::Opened source,
                       const http::Request& request);
http::Reply file_reply(const FileFacts& file, http::FileBody::ByPath source,
                       const http::Request& request);

// 416 with the file's size: the client learns it and asks again.
http::Reply range_not_satisfiable(std::uint64_t size);

// "bytes {first}-{last}/{size}"
std::string content_range(std::uint64_t first, std::uint64_t last, std::uint64_t size);

}  // namespace tarvelin::delivery
