#include "http/body_reader.hpp"

#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "http/multipart.hpp"
#include "http/percent.hpp"
#include "http/spool.hpp"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>

namespace tarvelin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t READ_PIECE = 64 * 1024;
constexpr std::size_t WRITE_PIECE = 1024 * 1024;
constexpr std::size_t SOCKET_READ = 64 * 1024;
constexpr std::size_t BLOCK = 1024 * 1024;
constexpr std::uint64_t WRITEBACK_STEP =
    8 * 1024 * 1024;  // a body of known length is read this much at a time

bool has_body(const HeaderParser& header) {
    return header.chunked() || header.content_length().value_or(0) > 0;
}

// The stored upload is flushed to the disk before it is reported stored; starting the disk's
// work while the body still arrives leaves that final flush little to wait for.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length,
                     std::uint64_t& written_back) {
    const std::uint64_t end = offset + length;
    if (end - written_back < WRITEBACK_STEP) return;
    ::sync_file_range(fd, static_cast<off64_t>(written_back),
                      static_cast<off64_t>(end - written_back), SYNC_FILE_RANGE_WRITE);
    written_back = end;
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
    stream.expires_after(options.request_timeout);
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
    stream.expires_after(options.request_timeout);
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

// A chunked upload body, through Beast's parser: pieces are parsed as they arrive and the
// file part's bytes gathered into larger writes.
template <class Flush>
asio::awaitable<BodyOutcome> read_chunked_upload(beast::tcp_stream& stream,
                                                 beast::flat_buffer& buffer, HeaderParser& header,
                                                 const ServerOptions& options,
                                                 MultipartParser& multipart,
                                                 std::vector<std::string_view>& file_views,
                                                 const bool& field_too_large, Flush& flush) {
    bhttp::request_parser<bhttp::buffer_body> parser(std::move(header));
    parser.body_limit(boost::none);
    std::vector<char> piece(READ_PIECE);
    std::string pending;
    // Beast reads from the socket into the connection's buffer, as much as its free capacity
    // (at most 64 KiB); after a header that is a few hundred bytes, so make room for large
    // reads while the body streams and give the memory back afterwards.
    buffer.reserve(buffer.size() + SOCKET_READ);
    struct ShrinkAfter {
        beast::flat_buffer& buffer;
        ~ShrinkAfter() { buffer.shrink_to_fit(); }
    } shrink_after{buffer};
    auto write_pending = [&]() -> asio::awaitable<void> {
        file_views.assign(1, pending);
        co_await flush();
        pending.clear();
    };
    while (!parser.is_done()) {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        stream.expires_after(options.request_timeout);
        auto [error, bytes] =
            co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)bytes;
        if (error == bhttp::error::need_buffer) error = {};
        if (error) co_return read_failure(error);
        std::size_t got = piece.size() - parser.get().body().size;
        multipart.feed(std::string_view(piece.data(), got));
        if (field_too_large) co_return failure(413, "表单字段过大");
        for (std::string_view view : file_views) pending.append(view);
        file_views.clear();
        if (pending.size() >= WRITE_PIECE) co_await write_pending();
    }
    multipart.finish();
    co_await write_pending();
    co_return BodyOutcome{};
}

asio::awaitable<BodyOutcome> read_upload_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                              HeaderParser& header, const ServerOptions& options,
                                              asio::thread_pool& workers, Request& request) {
    auto boundary = multipart_boundary(content_type_of(header));
    if (!boundary) {
        // Nothing here can hold the file part; the route's check refuses the request.
        if (!has_body(header)) co_return BodyOutcome{};
        co_return failure(422, "缺少必填字段: file");
    }
    co_await send_continue(stream, header);

    enum class PartKind { none, text, file, ignored };
    PartKind kind = PartKind::none;
    std::string field_name, field_value;
    // The file part's bytes in the block just parsed, written out before the block is reused.
    std::vector<std::string_view> file_views;
    bool field_too_large = false;
    bool file_open_wanted = false;
    std::string file_name, file_type;

    MultipartParser multipart(
        *boundary,
        MultipartParser::Callbacks{
            [&](const PartInfo& info) {
                if (info.filename) {
                    if (info.name == "file" && !request.file && !file_open_wanted) {
                        kind = PartKind::file;
                        file_open_wanted = true;
                        file_name = *info.filename;
                        file_type = info.content_type;
                    } else {
                        kind = PartKind::ignored;
                    }
                } else {
                    kind = PartKind::text;
                    field_name = info.name;
                    field_value.clear();
                }
            },
            [&](std::string_view data) {
                if (kind == PartKind::file) {
                    file_views.push_back(data);
                } else if (kind == PartKind::text) {
                    if (field_value.size() + data.size() > options.field_limit) {
                        field_too_large = true;
                    } else {
                        field_value.append(data);
                    }
                }
            },
            [&] {
                if (kind == PartKind::text) request.form.emplace_back(field_name, field_value);
                kind = PartKind::none;
            }},
        MultipartParser::Limits{});

    std::uint64_t written_back = 0;  // the spool's bytes already handed to the disk
    // Writes the file part's bytes gathered in `file_views` to the spool, opening it first;
    // a write error (a full disk) is kept for the handler to report while the rest of the body
    // is drained.
    auto flush = [&]() -> asio::awaitable<void> {
        if (file_open_wanted && !request.file) {
            request.file =
                co_await run_blocking(workers, [&] { return open_spool(options.spool_dir); });
            request.file->filename = file_name;
            request.file->content_type = file_type;
        }
        if (request.file && !file_views.empty() && !request.file->write_error) {
            int fd = request.file->fd.get();
            const std::uint64_t before = request.file->size;
            try {
                request.file->size += co_await run_blocking(workers, [&] {
                    std::uint64_t written = write_all(fd, file_views);
                    start_writeback(fd, before, written, written_back);
                    return written;
                });
            } catch (const std::exception& error) {
                request.file->write_error = error.what();
            }
        }
        file_views.clear();
    };

    try {
        const auto length = header.content_length();
        if (header.chunked() || !length) {
            co_return co_await read_chunked_upload(stream, buffer, header, options, multipart,
                                                   file_views, field_too_large, flush);
        }
        // A body of known length is read straight into one block, parsed there and written
        // to the spool from there: no copy beyond the kernel's own two.
        std::uint64_t remaining = *length;
        std::vector<char> block(
            std::min<std::uint64_t>(BLOCK, std::max<std::uint64_t>(remaining, 1)));
        while (remaining > 0) {
            std::size_t filled = asio::buffer_copy(
                asio::buffer(block.data(), std::min<std::uint64_t>(block.size(), remaining)),
                buffer.data());
            buffer.consume(filled);
            remaining -= filled;
            while (filled < block.size() && remaining > 0) {
                stream.expires_after(options.request_timeout);
                auto [error, got] = co_await stream.async_read_some(
                    asio::buffer(block.data() + filled,
                                 std::min<std::uint64_t>(block.size() - filled, remaining)),
                    asio::as_tuple(asio::use_awaitable));
                if (error) co_return read_failure(error);
                filled += got;
                remaining -= got;
            }
            multipart.feed(std::string_view(block.data(), filled));
            if (field_too_large) co_return failure(413, "表单字段过大");
            co_await flush();
        }
        multipart.finish();
        co_await flush();
    } catch (const MultipartError& problem) {
        co_return failure(400, std::string("Bad multipart body: ") + problem.what());
    } catch (const std::exception& error) {
        logger().error("上传暂存失败: {}", log_cut(error.what()));
        co_return failure(500, std::string("Upload spool failed: ") + error.what());
    }
    co_return BodyOutcome{};
}

}  // namespace tarvelin::http
