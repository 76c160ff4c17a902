#pragma once

// The server's side of the media workers: a small pool of long-lived worker processes, a
// bounded queue of jobs waiting for one, and the calls a route handler makes:
//
//     media::MediaJob job{"thumbnail", {{"size", 320}}};
//     job.fds.push_back(std::move(opened_file));   // opened read-only by the server
//     media::JobOutput out = co_await media_jobs.run(std::move(job));
//
// Failures arrive as media::JobFailure (its code says which: busy, timed_out, no_result...).
// Everything here runs on the server's event loop; nothing blocks it. Its parts are in jobs/:
// worker_process (one worker and its socket), job_queue (which workers are free, the jobs
// waiting for one) and job_run (one job on one worker: its time, its client, its failures).

#include "common/unique_fd.hpp"
#include "media_shared/worker_protocol.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::media {

// The busy failure of a job dropped from the queue because nobody wanted it any more.
inline constexpr const char* CLIENT_LEFT = "the client left";

struct MediaJob {
    std::string kind;
    boost::json::object params;
    std::vector<UniqueFd> fds;  // at most MAX_JOB_FDS, each opened read-only
    // Asked when the job reaches the front of the queue: false drops it (its client left), and
    // it fails as busy with the message CLIENT_LEFT.
    std::function<bool()> still_wanted = {};
    // Also ask `still_wanted` while the job runs (a few times a second) and stop it, killing
    // its worker, once it says no: for jobs whose output nothing keeps (an HLS part). A
    // thumbnail is better finished for a client that left: the cache keeps it for the next.
    bool stop_when_unwanted = false;
    // Wall time the worker may spend on this job before it is killed and replaced.
    std::chrono::milliseconds time_limit{20'000};
};

struct JobOutput {
    boost::json::object head;  // the worker's head frame, "content_type" included
    std::string content_type;
    std::string body;
};

class JobFailure : public std::runtime_error {
  public:
    JobFailure(JobFailureCode code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    JobFailureCode code() const { return code_; }

  private:
    JobFailureCode code_;
};

struct MediaWorkerOptions {
    std::filesystem::path program;  // the tarvelin-media-worker binary
    std::size_t workers = 2;        // long-lived worker processes
    std::size_t max_queue = 32;     // jobs waiting for a worker; the oldest is told "busy"
    std::chrono::milliseconds max_wait{15'000};           // a job waiting longer is told "busy"
    std::uint64_t memory_limit = std::uint64_t(1) << 31;  // address space per worker
    std::size_t max_output = 256 * 1024 * 1024;           // run(): a bigger output fails
    bool test_jobs = false;  // the worker also accepts the jobs the test suite uses
};

class MediaJobs {
  public:
    MediaJobs(boost::asio::any_io_executor executor, MediaWorkerOptions options);
    ~MediaJobs();
    MediaJobs(const MediaJobs&) = delete;
    MediaJobs& operator=(const MediaJobs&) = delete;

    // Runs a job and collects its whole output.
    boost::asio::awaitable<JobOutput> run(MediaJob job);

    // Runs a job and hands its output on as it comes: `on_head` once, then `on_chunk` for each
    // piece. A callback that throws abandons the job (the worker is replaced) and the
    // exception passes to the caller.
    using HeadHandler = std::function<boost::asio::awaitable<void>(const boost::json::object&)>;
    using ChunkHandler = std::function<boost::asio::awaitable<void>(std::string_view)>;
    boost::asio::awaitable<void> stream(MediaJob job, HeadHandler on_head, ChunkHandler on_chunk);

    // Process ids of the running workers (tests kill them).
    std::vector<int> worker_pids() const;
    // Stops every worker; later jobs fail.
    void shutdown();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarvelin::media
