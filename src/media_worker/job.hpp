#pragma once

// What a job handler in the media worker sees: its parameters, the descriptors the server
// opened for it, and a writer for its reply. New job kinds are added in jobs.cpp.

#include "common/unique_fd.hpp"
#include "media_shared/worker_protocol.hpp"

#include <boost/json/object.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::media_worker {

struct Job {
    std::string kind;
    boost::json::object params;
    std::vector<UniqueFd> fds;  // as the server passed them, in order

    // The descriptor at `index`; throws JobError(failed) when the server passed fewer.
    int fd(std::size_t index = 0) const;
};

// Raised by a handler: becomes the job's error frame.
class JobError : public std::runtime_error {
  public:
    JobError(media::JobFailureCode code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    media::JobFailureCode code() const { return code_; }

  private:
    media::JobFailureCode code_;
};

// Writes the reply frames: head() once, then write() as often as needed. The worker loop sends
// the end frame after the handler returns (and a head with no content type if it sent none).
class ReplyWriter {
  public:
    explicit ReplyWriter(int socket) : socket_(socket) {}
    void head(std::string_view content_type, boost::json::object extra = {});
    void write(std::string_view bytes);  // split into chunks as needed
    bool head_sent() const { return head_sent_; }

  private:
    int socket_;
    bool head_sent_ = false;
};

using JobHandler = void (*)(Job& job, ReplyWriter& out);

}  // namespace tarvelin::media_worker
