#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvelin::http {

// A malformed multipart body; the request is answered with 400.
struct MultipartError : std::runtime_error {
    using runtime_error::runtime_error;
};

struct PartInfo {
    std::string name;
    std::optional<std::string> filename;  // present (possibly empty) for a file part
    std::string content_type;             // the part's Content-Type value, empty when absent
};

// A push parser for multipart/form-data bodies. The body arrives in chunks of any size through
// feed(); part data goes straight out through on_part_data, so memory stays at one part's
// header block plus a few counters whatever the body size. Field sizes are the caller's concern.
// After any exception (its own MultipartError or one thrown by a callback) the parser refuses
// further input.
class MultipartParser {
  public:
    struct Limits {
        std::size_t max_header_bytes = 16 * 1024;  // one part's header block, blank line included
        std::size_t max_parts = 64;
    };
    struct Callbacks {
        std::function<void(const PartInfo&)> on_part_begin;
        std::function<void(std::string_view)> on_part_data;  // may be called many times per part
        std::function<void()> on_part_end;
    };

    // Throws MultipartError for a boundary that is empty, longer than 70 bytes or not printable
    // ASCII.
    MultipartParser(std::string boundary, Callbacks callbacks, Limits limits);
    // Default limits. (A `Limits limits = {}` default argument doesn't compile with g++: the
    // nested struct's member initializers aren't usable inside the enclosing class.)
    MultipartParser(std::string boundary, Callbacks callbacks);

    void feed(std::string_view chunk);  // throws MultipartError on malformed input
    void finish();      // throws MultipartError unless the closing boundary was seen
    bool done() const;  // closing boundary seen; later bytes are ignored

  private:
    enum class State {
        Preamble,
        AfterDelimiter,
        CloseDash,
        Padding,
        ExpectLf,
        Headers,
        Data,
        Done,
        Failed
    };

    std::size_t scan_for_delimiter(std::string_view in, std::size_t pos);
    void delimiter_found();
    void boundary_line_byte(char c);
    std::size_t take_headers(std::string_view in, std::size_t pos);
    void begin_part(std::string_view header_block);

    std::string delimiter_;                // CRLF "--" boundary
    std::array<unsigned char, 256> skip_;  // Horspool shifts for delimiter_
    Callbacks callbacks_;
    Limits limits_;
    State state_ = State::Preamble;
    std::size_t matched_;     // bytes of delimiter_ matched at the end of the previous chunk
    std::string header_buf_;  // CRLF + the current part's header bytes received so far
    std::size_t parts_ = 0;
};

// The boundary parameter of a multipart/form-data Content-Type (quoted or not), or none when
// the type is something else or the boundary is missing or empty.
std::optional<std::string> multipart_boundary(std::string_view content_type);

}  // namespace tarvelin::http
