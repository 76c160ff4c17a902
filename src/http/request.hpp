#pragma once

#include "common/unique_fd.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvelin::http {

class RawBody;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The file part of a multipart upload, spooled to disk by the HTTP layer while it arrived.
struct UploadedFile {
    std::string filename;      // the client-side file name, exactly as sent (may be empty)
    std::string content_type;  // the part's Content-Type, if any
    UniqueFd fd;               // the spool file, open for reading and writing
    std::string spool_path;    // the spool's name on disk; empty for an unnamed (O_TMPFILE) spool
    std::uint64_t size = 0;    // bytes received
    // Set when writing the spool failed (a full disk, say); the rest of the body was drained.
    std::optional<std::string> write_error;
};

struct Request {
    std::string method;  // "GET", "POST", ... ("HEAD" is served by the GET route)
    std::string target;  // the request target as sent
    std::string path;    // the target's path, percent-decoded once
    std::string rest;    // for prefix routes: the decoded path after the route's prefix
    Pairs headers;       // as received, names in their original case
    Pairs query;         // decoded query parameters, in order ("+" is a space)
    Pairs form;          // decoded form fields, in order
    Pairs cookies;       // request cookies, in order
    std::optional<UploadedFile> file;
    RawBody* raw_body = nullptr;  // routes with BodyPolicy::raw only
    std::string client_address;   // the peer's IP address ("192.0.2.7", "2001:db8::1")
    // False once the client has closed the connection (set by the session; empty in a request
    // built by hand). Work queued for a client that left can be dropped.
    std::function<bool()> still_connected;

    // Case-insensitive header lookup; the first occurrence wins.
    std::optional<std::string_view> header(std::string_view name) const;
    std::optional<std::string_view> query_param(std::string_view name) const;
    std::optional<std::string_view> form_field(std::string_view name) const;
    std::optional<std::string_view> cookie(std::string_view name) const;
};

}  // namespace tarvelin::http
