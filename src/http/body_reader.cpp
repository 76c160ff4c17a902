#include "http/body_reader.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "http/deadline.hpp"
#include "http/multipart.hpp"
#include "http/percent.hpp"
#include "http/upload_receiver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <utility>
#include <vector>

namespace tarvelin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t SOCKET_READ = 64 * 1024;
constexpr std::size_t BLOCK = 1024 * 1024;

bool has_body(const HeaderParser& header) {
    return header.chunked() || header.content_length().value_or(0) > 0;
}

BodyOutcome failure(unsigned status, std::string detail) {
    return BodyOutcome{false, status, std::move(detail)};
}

// The refusal for a read error while a body arrives; a vanished or stalled client gets none.
BodyOutcome read_failure(const boost::system::error_code& error) {
    if (error == bhttp::error::body_limit) return failure(413, "Request body too large");
    if (error == beast::error::timeout || error == asio::error::eof ||
        error == bhttp::error::partial_message || error == asio::error::connection_reset ||
        error == asio::error::operation_aborted) {
        return failure(0, "");
    }
    return failure(400, "Bad Request: " + error.message());
}

asio::awaitable<void> send_continue(beast::tcp_stream& stream, const HeaderParser& header) {
    auto expect = header.get()[bhttp::field::expect];
    if (header.get().version() >= 11 && iequals_ascii(expect, "100-continue")) {
        static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(CONTINUE),
                                   asio::as_tuple(asio::use_awaitable));
    }
}

std::string content_type_of(const HeaderParser& header) {
    return std::string(header.get()[bhttp::field::content_type]);
}

bool is_url_encoded(std::string_view content_type) {
    std::string_view type = content_type.substr(0, content_type.find(';'));
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    return iequals_ascii(type, "application/x-www-form-urlencoded");
}

// Beast checks a body limit against Content-Length only while it parses the header, and the
// header was parsed before the route (and so its limit) was known: check it here, before a
// byte of the body is read. Chunked bodies are counted by the parser as they arrive.
bool declared_length_exceeds(const HeaderParser& header, std::size_t limit) {
    return !header.chunked() && header.content_length().value_or(0) > limit;
}

}  // namespace

asio::awaitable<BodyOutcome> discard_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          HeaderParser& header, const ServerOptions& options) {
    if (!has_body(header)) co_return BodyOutcome{};
    if (declared_length_exceeds(header, options.discard_limit)) {
        co_return failure(413, "Request body too large");
    }
    bhttp::request_parser<bhttp::string_body> parser(std::move(header));
    parser.body_limit(options.discard_limit);
    auto [error, bytes] =
        co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)bytes;
    if (error) co_return read_failure(error);
    co_return BodyOutcome{};
}

asio::awaitable<BodyOutcome> read_form_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                            HeaderParser& header, const ServerOptions& options,
                                            Request& request) {
    if (!has_body(header)) co_return BodyOutcome{};
    if (declared_length_exceeds(header, options.form_limit)) {
        co_return failure(413, "Request body too large");
    }
    std::string content_type = content_type_of(header);
    co_await send_continue(stream, header);
    bhttp::request_parser<bhttp::string_body> parser(std::move(header));
    parser.body_limit(options.form_limit);
    auto [error, bytes] =
        co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)bytes;
    if (error) co_return read_failure(error);
    const std::string& body = parser.get().body();

    if (is_url_encoded(content_type)) {
        request.form = parse_url_encoded(body);
        co_return BodyOutcome{};
    }
    auto boundary = multipart_boundary(content_type);
    if (!boundary) co_return BodyOutcome{};  // an unknown encoding carries no fields
    std::string name, value;
    bool text_part = false;
    MultipartParser multipart(*boundary,
                              MultipartParser::Callbacks{[&](const PartInfo& info) {
                                                             text_part = !info.filename.has_value();
                                                             name = info.name;
                                                             value.clear();
                                                         },
                                                         [&](std::string_view data) {
                                                             if (text_part) value.append(data);
                                                         },
                                                         [&] {
                                                             if (text_part)
                                                                 request.form.emplace_back(name,
                                                                                           value);
                                                         }},
                              MultipartParser::Limits{});
    try {
        multipart.feed(body);
        multipart.finish();
    } catch (const MultipartError& problem) {
        co_return failure(400, std::string("Bad multipart body: ") + problem.what());
    }
    co_return BodyOutcome{};
}

namespace {

// An upload body of known length, read straight into one block: parsed there and written to
// the spool from there, with no copy beyond the kernel's own two.
class KnownLengthBody {
  public:
    KnownLengthBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, std::uint64_t length,
                    const ServerOptions& options)
        : stream_(stream),
          buffer_(buffer),
          remaining_(length),
          options_(options),
          block_(std::min<std::uint64_t>(BLOCK, std::max<std::uint64_t>(length, 1))) {}

    // The next block of the body; empty at its end.
    asio::awaitable<std::pair<boost::system::error_code, std::string_view>> next() {
        if (remaining_ == 0) co_return std::pair{boost::system::error_code{}, std::string_view{}};
        std::size_t filled = asio::buffer_copy(
            asio::buffer(block_.data(), std::min<std::uint64_t>(block_.size(), remaining_)),
            buffer_.data());
        buffer_.consume(filled);
        remaining_ -= filled;
        while (filled < block_.size() && remaining_ > 0) {
            arm_deadline(stream_, options_, Step::read);
            auto [error, got] = co_await stream_.async_read_some(
                asio::buffer(block_.data() + filled,
                             std::min<std::uint64_t>(block_.size() - filled, remaining_)),
                asio::as_tuple(asio::use_awaitable));
            if (error) co_return std::pair{error, std::string_view{}};
            filled += got;
            remaining_ -= got;
        }
        co_return std::pair{boost::system::error_code{}, std::string_view(block_.data(), filled)};
    }

  private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    std::uint64_t remaining_;
    const ServerOptions& options_;
    std::vector<char> block_;
};

// A chunked upload body, through Beast's parser, gathered into blocks of up to 1 MiB so the
// spool gets large writes.
class ChunkedBody {
  public:
    ChunkedBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, HeaderParser& header,
                const ServerOptions& options)
        : stream_(stream),
          buffer_(buffer),
          parser_(std::move(header)),
          options_(options),
          block_(BLOCK) {
        parser_.body_limit(boost::none);
        // Beast reads from the socket into the connection's buffer, as much as its free
        // capacity; after a header that is a few hundred bytes, so make room for large reads
        // while the body streams (and give the memory back afterwards).
        buffer_.reserve(buffer_.size() + SOCKET_READ);
    }
    ChunkedBody(const ChunkedBody&) = delete;
    ChunkedBody& operator=(const ChunkedBody&) = delete;
    ~ChunkedBody() { buffer_.shrink_to_fit(); }

    asio::awaitable<std::pair<boost::system::error_code, std::string_view>> next() {
        std::size_t filled = 0;
        while (!parser_.is_done() && filled < block_.size()) {
            parser_.get().body().data = block_.data() + filled;
            parser_.get().body().size = block_.size() - filled;
            // One socket read per step, so the timeout measures idleness, not the block's time.
            arm_deadline(stream_, options_, Step::read);
            auto [error, bytes] = co_await bhttp::async_read_some(
                stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
            (void)bytes;
            if (error == bhttp::error::need_buffer) error = {};
            if (error) co_return std::pair{error, std::string_view{}};
            filled = block_.size() - parser_.get().body().size;
        }
        co_return std::pair{boost::system::error_code{}, std::string_view(block_.data(), filled)};
    }

  private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    bhttp::request_parser<bhttp::buffer_body> parser_;
    const ServerOptions& options_;
    std::vector<char> block_;
};

// One loop for either body: each block is parsed by the receiver and its file bytes written
// before the next block is read into the same memory.
template <class Body>
asio::awaitable<BodyOutcome> receive_upload(Body& body, UploadReceiver& receiver) {
    for (;;) {
        auto [error, block] = co_await body.next();
        if (error) co_return read_failure(error);
        if (block.empty()) break;
        receiver.feed(block);
        if (receiver.field_too_large()) co_return failure(413, "表单字段过大");
        co_await receiver.flush();
    }
    receiver.finish();
    co_await receiver.flush();
    co_return BodyOutcome{};
}

}  // namespace

asio::awaitable<BodyOutcome> read_upload_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                              HeaderParser& header, const ServerOptions& options,
                                              asio::thread_pool& workers,
                                              const UploadCheck& refused_early, Request& request) {
    auto boundary = multipart_boundary(content_type_of(header));
    if (!boundary) {
        // Nothing here can hold the file part; the route's check refuses the request.
        if (!has_body(header)) co_return BodyOutcome{};
        co_return failure(422, "缺少必填字段: file");
    }
    co_await send_continue(stream, header);
    try {
        UploadReceiver receiver(std::move(*boundary), options, workers, refused_early, request);
        const auto length = header.content_length();
        if (header.chunked() || !length) {
            ChunkedBody body(stream, buffer, header, options);
            co_return co_await receive_upload(body, receiver);
        }
        KnownLengthBody body(stream, buffer, *length, options);
        co_return co_await receive_upload(body, receiver);
    } catch (const MultipartError& problem) {
        co_return failure(400, std::string("Bad multipart body: ") + problem.what());
    } catch (const std::exception& error) {
        logger().error("上传暂存失败: {}", log_cut(error.what()));
        co_return failure(500, std::string("Upload spool failed: ") + error.what());
    }
}

}  // namespace tarvelin::http
