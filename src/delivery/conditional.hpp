#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelin::delivery {

// What a client may later send back to ask whether its copy of a file is still current.
struct Validators {
    std::string etag;                // strong entity tag, quotes included
    std::int64_t last_modified = 0;  // seconds since the epoch
};

// A strong ETag from the file's size and its modification time in nanoseconds,
// "\"<size hex>-<mtime ns hex>\"": any rewrite of the file changes one or the other. The
// modification time is shown to the client no later than `now` (an origin server's clock
// bounds Last-Modified), and to the second.
Validators make_validators(std::uint64_t size, std::int64_t mtime_ns, std::int64_t now);

// Whether an If-None-Match list holds `etag` (weak comparison; "*" matches any), the one place
// entity tags are matched. A malformed list matches nothing past the point where it goes wrong.
bool entity_tag_list_matches(std::string_view list, std::string_view etag);

// Whether a GET or HEAD may be answered 304: If-None-Match when present (weak comparison, "*"
// matches), otherwise If-Modified-Since when it holds a valid date no earlier than the file's
// modification time.
bool is_not_modified(std::optional<std::string_view> if_none_match,
                     std::optional<std::string_view> if_modified_since, const Validators& file,
                     std::int64_t now);

// Whether a Range may be honoured under If-Range: yes without If-Range, otherwise only when it
// names this very file, by a strongly equal ETag or by exactly its Last-Modified date.
bool if_range_holds(std::optional<std::string_view> if_range, const Validators& file,
                    std::int64_t now);

}  // namespace tarvelin::delivery
