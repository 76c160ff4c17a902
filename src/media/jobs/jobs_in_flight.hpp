#pragma once

// Jobs under way, by what they make (the name of a cache entry): whoever asks for the same
// output while a job for it runs waits for that job's outcome instead of queuing another, so
// twenty viewers opening the same subtitles cost one conversion. Event loop only.

#include "media/media_jobs.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tarvelin::media {

struct CachedOutput {
    std::string content_type;
    std::string body;
};

struct JobOutcome {
    CachedOutput output;
    std::optional<JobFailure> failure;
};

class JobsInFlight {
  public:
    // The outcome of `make`, or of the run already under way for `key`. A run that ended because
    // its own client left, or by an exception, is no answer for the others: they run again.
    boost::asio::awaitable<JobOutcome> share(
        std::string key, std::function<boost::asio::awaitable<JobOutcome>()> make);

  private:
    struct Run;
    std::map<std::string, std::shared_ptr<Run>> runs_;
};

}  // namespace tarvelin::media
