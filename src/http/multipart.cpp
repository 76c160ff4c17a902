#include "http/multipart.hpp"

#include "common/text.hpp"
#include "http/multipart_headers.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tarvelin::http {
namespace {

constexpr std::size_t MAX_BOUNDARY_LENGTH = 70;

// Splits a header block into logical lines, joining obsolete folded continuation lines.
std::vector<std::string> header_lines(std::string_view block) {
    std::vector<std::string> lines;
    while (!block.empty()) {
        std::size_t end = block.find("\r\n");
        std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
            throw MultipartError("malformed part header line");
        }
        if (!line.empty() && is_ows(line.front())) {
            if (lines.empty()) throw MultipartError("malformed part header line");
            lines.back() += ' ';
            lines.back() += trim_ows(line);
        } else {
            lines.emplace_back(line);
        }
    }
    return lines;
}

PartInfo parse_part_headers(std::string_view block) {
    std::optional<std::string> disposition;
    std::optional<std::string> content_type;
    for (const std::string& line : header_lines(block)) {
        std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            throw MultipartError("malformed part header line");
        }
        std::string_view name = std::string_view(line).substr(0, colon);
        std::string_view value = trim_ows(std::string_view(line).substr(colon + 1));
        if (name.find_first_of(" \t") != std::string_view::npos) {
            throw MultipartError("malformed part header line");
        }
        if (iequals_ascii(name, "Content-Disposition") && !disposition) {
            disposition = value;
        } else if (iequals_ascii(name, "Content-Type") && !content_type) {
            content_type = value;
        }
    }
    if (!disposition) throw MultipartError("part without Content-Disposition");
    auto parsed = parse_parameterized(*disposition);
    if (!parsed) throw MultipartError("malformed Content-Disposition");
    if (!iequals_ascii(parsed->main, "form-data")) {
        throw MultipartError("part disposition is not form-data");
    }
    auto name = parsed->param("name");
    if (!name) throw MultipartError("part without a name");

    PartInfo info;
    info.name = *name;
    // The extended form carries the exact name; the plain one is kept byte for byte as sent
    // (browsers put raw UTF-8 there and escape only `"`, CR and LF as %22, %0D, %0A).
    if (auto extended = parsed->param("filename*")) info.filename = decode_ext_value(*extended);
    if (!info.filename) {
        if (auto plain = parsed->param("filename")) info.filename = std::string(*plain);
    }
    info.content_type = content_type.value_or("");
    return info;
}

}  // namespace

MultipartParser::MultipartParser(std::string boundary, Callbacks callbacks, Limits limits)
    : delimiter_("\r\n--" + boundary),
      callbacks_(std::move(callbacks)),
      limits_(limits),
      // The first boundary may open the body without a CRLF before it: scan the preamble as if
      // the body began with one.
      matched_(2) {
    // The delimiter search relies on CR occurring only at the delimiter's start.
    if (boundary.empty() || boundary.size() > MAX_BOUNDARY_LENGTH ||
        !std::all_of(boundary.begin(), boundary.end(),
                     [](char c) { return c >= 0x20 && c < 0x7F; })) {
        throw MultipartError("invalid multipart boundary");
    }
    skip_.fill(static_cast<unsigned char>(delimiter_.size()));
    for (std::size_t k = 0; k + 1 < delimiter_.size(); ++k) {
        skip_[static_cast<unsigned char>(delimiter_[k])] =
            static_cast<unsigned char>(delimiter_.size() - 1 - k);
    }
}

MultipartParser::MultipartParser(std::string boundary, Callbacks callbacks)
    : MultipartParser(std::move(boundary), std::move(callbacks), Limits{}) {}

bool MultipartParser::done() const {
    return state_ == State::Done;
}

void MultipartParser::finish() {
    if (state_ == State::Failed) throw MultipartError("multipart body already refused");
    if (state_ != State::Done) {
        state_ = State::Failed;  // refused like any other malformed body: no more input
        throw MultipartError("multipart body ends before its closing boundary");
    }
}

void MultipartParser::feed(std::string_view chunk) {
    if (state_ == State::Failed) throw MultipartError("multipart body already refused");
    try {
        std::size_t pos = 0;
        while (pos < chunk.size() && state_ != State::Done) {
            switch (state_) {
                case State::Preamble:
                case State::Data:
                    pos = scan_for_delimiter(chunk, pos);
                    break;
                case State::Headers:
                    pos = take_headers(chunk, pos);
                    break;
                default:
                    boundary_line_byte(chunk[pos++]);
                    break;
            }
        }
    } catch (...) {
        state_ = State::Failed;
        throw;
    }
}

// Looks for the delimiter from `pos`, passing the bytes before it on as part data (in the
// preamble they are dropped). A delimiter cut off by the chunk's end is remembered as a count
// of matched bytes: those bytes are the delimiter's own prefix, so nothing needs to be buffered,
// and because CR occurs only at the delimiter's start, a mismatch means none of them can begin
// another match.
std::size_t MultipartParser::scan_for_delimiter(std::string_view in, std::size_t pos) {
    auto emit = [this](std::string_view data) {
        if (state_ == State::Data && !data.empty() && callbacks_.on_part_data) {
            callbacks_.on_part_data(data);
        }
    };
    if (matched_ > 0) {
        std::size_t n = std::min(in.size() - pos, delimiter_.size() - matched_);
        if (in.compare(pos, n, delimiter_, matched_, n) == 0) {
            matched_ += n;
            pos += n;
            if (matched_ == delimiter_.size()) {
                matched_ = 0;
                delimiter_found();
            }
            return pos;
        }
        emit(std::string_view(delimiter_).substr(0, matched_));
        matched_ = 0;
    }
    // Whole delimiters inside the chunk: Boyer-Moore-Horspool, which steps over most bytes of
    // media data (and of CR-dense data, where testing every CR would crawl).
    const std::size_t run = pos;
    const std::size_t len = delimiter_.size();
    std::size_t at = pos;
    while (at + len <= in.size()) {
        auto last = static_cast<unsigned char>(in[at + len - 1]);
        if (in[at] == '\r' && in.compare(at, len, delimiter_) == 0) {
            emit(in.substr(run, at - run));
            delimiter_found();
            return at + len;
        }
        at += skip_[last];
    }
    // A delimiter may begin in the last len - 1 bytes and run past the chunk's end. The steps
    // above never pass such a start: a step is the least shift that agrees with the window's
    // last byte, and that byte lies inside any partial match at a later start.
    for (at = in.find('\r', at); at != std::string_view::npos; at = in.find('\r', at + 1)) {
        if (in.compare(at, std::string_view::npos, delimiter_, 0, in.size() - at) == 0) {
            emit(in.substr(run, at - run));
            matched_ = in.size() - at;
            return in.size();
        }
    }
    emit(in.substr(run));
    return in.size();
}

void MultipartParser::delimiter_found() {
    if (state_ == State::Data && callbacks_.on_part_end) callbacks_.on_part_end();
    state_ = State::AfterDelimiter;
}

// The rest of a boundary line: "--" closes the body; otherwise optional transport padding
// (spaces and tabs) and CRLF, then the next part's headers.
void MultipartParser::boundary_line_byte(char c) {
    switch (state_) {
        case State::AfterDelimiter:
            if (c == '-') {
                state_ = State::CloseDash;
                return;
            }
            [[fallthrough]];
        case State::Padding:
            if (is_ows(c)) {
                state_ = State::Padding;
                return;
            }
            if (c == '\r') {
                state_ = State::ExpectLf;
                return;
            }
            break;
        case State::CloseDash:
            if (c == '-') {
                state_ = State::Done;
                return;
            }
            break;
        case State::ExpectLf:
            if (c == '\n') {
                header_buf_ = "\r\n";
                state_ = State::Headers;
                return;
            }
            break;
        default:
            break;
    }
    throw MultipartError("malformed multipart boundary line");
}

// Collects the header block up to its blank line. The buffer starts with the CRLF that ended
// the boundary line, so that a part without headers ends the block at once; it never grows past
// the header limit.
std::size_t MultipartParser::take_headers(std::string_view in, std::size_t pos) {
    const std::size_t old_size = header_buf_.size();
    const std::size_t capacity = limits_.max_header_bytes + 2;
    const std::size_t take = std::min(in.size() - pos, capacity - std::min(capacity, old_size));
    header_buf_.append(in.substr(pos, take));
    std::size_t end = header_buf_.find("\r\n\r\n", old_size >= 3 ? old_size - 3 : 0);
    if (end == std::string::npos) {
        if (header_buf_.size() >= capacity) throw MultipartError("part headers too large");
        return pos + take;
    }
    std::size_t consumed = end + 4 - old_size;
    std::string_view block =
        end > 2 ? std::string_view(header_buf_).substr(2, end - 2) : std::string_view{};
    begin_part(block);
    header_buf_.clear();
    return pos + consumed;
}

void MultipartParser::begin_part(std::string_view header_block) {
    if (++parts_ > limits_.max_parts) throw MultipartError("too many parts in multipart body");
    PartInfo info = parse_part_headers(header_block);
    state_ = State::Data;
    matched_ = 0;
    if (callbacks_.on_part_begin) callbacks_.on_part_begin(info);
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    auto parsed = parse_parameterized(content_type);
    if (!parsed || !iequals_ascii(parsed->main, "multipart/form-data")) return std::nullopt;
    auto boundary = parsed->param("boundary");
    if (!boundary || boundary->empty()) return std::nullopt;
    return std::string(*boundary);
}

}  // namespace tarvelin::http
