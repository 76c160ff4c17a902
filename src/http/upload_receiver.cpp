/*
 * Sorts a multipart body's bytes as the parser reports them and leaves the blocking file work to
 * the worker pool. During feed() the callbacks copy text into the current field but keep file
 * bytes only as views into the caller's block. flush() then opens the spool once and writes those
 * views, so the two calls alternate, and the block must outlive the flush.
 */
#include "http/upload_receiver.hpp"

#include "common/blocking.hpp"
#include "common/write_all.hpp"
#include "http/spool.hpp"

#include <fcntl.h>

#include <exception>
#include <utility>

namespace tarvelin::http {
namespace {

constexpr std::uint64_t WRITEBACK_STEP = 8 * 1024 * 1024;

// The stored upload is flushed to the disk before it is reported stored; starting the disk's
// work while the body still arrives leaves that final flush little to wait for.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length,
                     std::uint64_t& written_back) {
    // Worked through: at offset 7 MiB with 2 MiB written, end is 9 MiB; with nothing handed over
    // yet that passes the 8 MiB step, so bytes 0 to 9 MiB go out in one call and written_back
    // becomes 9 MiB.
    const std::uint64_t end = offset + length;
    if (end - written_back < WRITEBACK_STEP) return;
    ::sync_file_range(fd, static_cast<off64_t>(written_back),
                      static_cast<off64_t>(end - written_back), SYNC_FILE_RANGE_WRITE);
    written_back = end;
}

}  // namespace

// The parser's callbacks capture `this`, so the object must stay at its address. Options, pool,
// check and request are held by reference and must outlive it.
UploadReceiver::UploadReceiver(std::string boundary, const ServerOptions& options,
                               boost::asio::thread_pool& workers, const UploadCheck& refused_early,
                               Request& request)
    : options_(options),
      workers_(workers),
      refused_early_(refused_early),
      request_(request),
      parser_(std::move(boundary),
              MultipartParser::Callbacks{[this](const PartInfo& info) { begin_part(info); },
                                         [this](std::string_view data) { part_data(data); },
                                         [this] { end_part(); }}) {}

void UploadReceiver::feed(std::string_view block) {
    parser_.feed(block);
}

void UploadReceiver::begin_part(const PartInfo& info) {
    if (info.filename) {
        // Only the first "file" part is the upload; other file parts are read and dropped.
        if (info.name == "file" && !file_begun_) {
            kind_ = PartKind::file;
            file_begun_ = true;
            file_name_ = *info.filename;
            file_type_ = info.content_type;
        } else {
            kind_ = PartKind::ignored;
        }
    } else {
        kind_ = PartKind::text;
        field_name_ = info.name;
        // The value may reach part_data() in several pieces, so it has to start empty for each
        // field.
        field_value_.clear();
    }
}

void UploadReceiver::part_data(std::string_view data) {
    if (kind_ == PartKind::file) {
        file_views_.push_back(data);
    } else if (kind_ == PartKind::text) {
        // Tested before appending, so the held value never exceeds the limit: with a limit of 10
        // and 8 bytes held, a 3-byte piece is dropped and the flag set.
        if (field_value_.size() + data.size() > options_.field_limit) {
            field_too_large_ = true;
        } else {
            field_value_.append(data);
        }
    }
}

void UploadReceiver::end_part() {
    if (kind_ == PartKind::text) request_.form.emplace_back(field_name_, field_value_);
    kind_ = PartKind::none;
}

boost::asio::awaitable<void> UploadReceiver::flush() {
    // Both branches below set request_.file, so this runs once per upload. It depends on the
    // header and not on file bytes, so an empty file gets a spool too.
    if (file_begun_ && !request_.file) {
        // Decided at the file part's header, with the fields that came before it: a refused
        // upload is read and dropped, not written to disk.
        const bool refused = refused_early_ && co_await run_blocking(workers_, [&] {
                                 return refused_early_(request_, file_name_);
                             });
        if (refused) {
            request_.file.emplace();
            // The error text also makes the write below skip this file, which has no descriptor.
            request_.file->write_error = "上传已被拒绝，文件未保存";
        } else {
            request_.file =
                co_await run_blocking(workers_, [&] { return open_spool(options_.spool_dir); });
        }
        request_.file->filename = file_name_;
        request_.file->content_type = file_type_;
    }
    if (request_.file && !file_views_.empty() && !request_.file->write_error) {
        const int fd = request_.file->fd.get();
        const std::uint64_t before = request_.file->size;
        try {
            // The size grows only after the write has succeeded; when it throws, the size stays at
            // the last completed flush.
            request_.file->size += co_await run_blocking(workers_, [&] {
                const std::uint64_t written = write_all(fd, file_views_);
                start_writeback(fd, before, written, written_back_);
                return written;
            });
        } catch (const std::exception& error) {
            request_.file->write_error = error.what();
        }
    }
    // Cleared on every path that gets here, failed or refused writes included, because the caller
    // may reuse the blocks afterwards.
    file_views_.clear();
}

}  // namespace tarvelin::http
