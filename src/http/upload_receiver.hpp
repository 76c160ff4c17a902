#pragma once

#include "http/limits.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::http {

// Receives a multipart upload body block by block: text fields into request.form, the "file"
// part into a spool file (request.file), written off the loop straight from the blocks it was
// fed. Owns the part state, the spool while it is written and the flushing to disk.
class UploadReceiver {
  public:
    UploadReceiver(std::string boundary, const ServerOptions& options,
                   boost::asio::thread_pool& workers, const UploadCheck& refused_early,
                   Request& request);
    UploadReceiver(const UploadReceiver&) = delete;
    UploadReceiver& operator=(const UploadReceiver&) = delete;

    // Parses one block; it must stay unchanged until the next flush() has finished. Throws
    // MultipartError for a malformed body.
    void feed(std::string_view block);
    // Throws MultipartError unless the closing boundary was seen.
    void finish() { parser_.finish(); }
    // A text field grew past its limit; the request is refused.
    bool field_too_large() const { return field_too_large_; }
    // Opens the spool once the file part has begun (or decides it is refused) and writes the
    // file bytes of the blocks fed since the last flush. A failed write (a full disk) is kept
    // in request.file->write_error for the handler, and later bytes are dropped.
    boost::asio::awaitable<void> flush();

  private:
    enum class PartKind { none, text, file, ignored };

    void begin_part(const PartInfo& info);
    void part_data(std::string_view data);
    void end_part();

    const ServerOptions& options_;
    boost::asio::thread_pool& workers_;
    const UploadCheck& refused_early_;
    Request& request_;
    MultipartParser parser_;

    PartKind kind_ = PartKind::none;
    std::string field_name_, field_value_;
    bool field_too_large_ = false;
    bool file_begun_ = false;  // the file part's header was seen
    std::string file_name_, file_type_;
    std::vector<std::string_view> file_views_;  // the file's bytes in the blocks fed
    std::uint64_t written_back_ = 0;            // the spool's bytes already handed to the disk
};

}  // namespace tarvelin::http
