#pragma once

#include "common/unique_fd.hpp"
#include "http/reply.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tarvelin::http {

// A JSON reply written piece by piece as it is produced, for replies whose size the client
// decides (a walk of the whole library). While small it stays in memory; past `memory_limit`
// what was written moves to an unnamed temporary file and the rest follows it there, so the
// process holds a bounded amount whatever the reply's size. The reply is then sent from that
// file with its length known, exactly as the same text held in memory would be.
class JsonSpill {
  public:
    explicit JsonSpill(std::filesystem::path temp_dir, std::size_t memory_limit = 256 * 1024);
    JsonSpill(const JsonSpill&) = delete;
    JsonSpill& operator=(const JsonSpill&) = delete;

    // Append the reply's text here (with the append_json_* pieces), then call written().
    std::string& text() { return pending_; }
    // Moves the text to the file once it has grown past the limit. A failure to write (a full
    // disk) is kept for finish() to report; the text written after it is dropped.
    void written();

    // The reply ("application/json", 200), from memory or from the file. Throws
    // std::system_error when the file couldn't be created or written.
    Reply finish();

    bool spilled() const { return static_cast<bool>(file_); }

  private:
    void flush();

    std::filesystem::path temp_dir_;
    std::size_t memory_limit_;
    std::string pending_;
    UniqueFd file_;
    std::uint64_t length_ = 0;
    int error_ = 0;
    std::string failed_;  // what failed, for the message
};

}  // namespace tarvelin::http
