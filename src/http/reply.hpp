#pragma once

#include "common/unique_fd.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvelin::http {

// A reply body read from a file by the HTTP layer after the status and headers are sent.
// The file is opened only then; if it can't be opened or turns out shorter than `length`,
// the connection is closed, so the client never waits for bytes that will not come.
struct FileBody {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // A resolved path the opened file must be or lie under (the media root, or the very file
    // the handler checked), or empty for no check. The handler checks the path before
    // replying, but the file is opened later: a link or rename in between could swap in a file
    // from elsewhere, so the sender checks where the opened descriptor really points.
    std::string confine_root = {};
    // The file already opened by the handler (the static files do, to resolve the path safely):
    // sent from this descriptor instead of opening `path` again.
    std::shared_ptr<const UniqueFd> opened = {};
};

struct Reply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::string body;
    std::optional<FileBody> file;  // when set, the body is streamed from this file instead

    Reply& set(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    std::optional<std::string_view> header(std::string_view name) const;

    // Compact UTF-8 JSON with "application/json". Taken by value: pass large replies with
    // std::move so the tree isn't copied.
    static Reply json(boost::json::value value, unsigned status = 200);
    // The one error form: {"detail": detail}.
    static Reply error(unsigned status, std::string_view detail);
};

}  // namespace tarvelin::http
