#pragma once

#include "common/unique_fd.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvelin::http {

// A reply body read from a file by the HTTP layer after the status and headers are sent.
// If the file turns out shorter than `length` (or can't be opened), the connection is closed,
// so the client never waits for bytes that will not come.
struct FileBody {
    // The file the handler opened when it checked it: sent from this very descriptor.
    using Opened = std::shared_ptr<const UniqueFd>;
    // A file the sender opens itself when it sends. The handler checked the path before
    // replying, but a link or rename in between could swap in a file from elsewhere, so the
    // opened descriptor must really be, or lie under, `root` (the very file the handler
    // checked, or the directory that confines it).
    struct ByPath {
        std::string path;
        std::string root;
    };

    std::variant<Opened, ByPath> source;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct Reply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::string body;
    // When set, sent in place of `body`: bytes kept elsewhere (a picture held in memory), sent
    // without a copy.
    std::shared_ptr<const std::string> shared_body;
    std::optional<FileBody> file;  // when set, the body is streamed from this file instead

    std::string_view body_bytes() const { return shared_body ? *shared_body : body; }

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
