#pragma once

// One media worker process and the socket to it: starting, stopping and replacing it, sending
// a job frame with its descriptors, reading the reply frames. It knows the protocol's framing,
// not what a job means. Everything here runs on the server's event loop.

#include "common/unique_fd.hpp"
#include "media/media_jobs.hpp"
#include "media_shared/worker_protocol.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::media {

struct Frame {
    FrameKind kind = FrameKind::end;
    std::string payload;
};

class WorkerProcess {
  public:
    // Not started yet: the first job starts it.
    WorkerProcess(boost::asio::any_io_executor executor, const MediaWorkerOptions& options);
    ~WorkerProcess() { stop(); }
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    int pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    const boost::asio::any_io_executor& executor() const { return executor_; }

    // Starts the process unless it runs. Throws std::system_error when it can't.
    void ensure_started();
    // Kills the process (if any) and reaps it.
    void stop();
    // Stops the process and starts a new one, so that the next job finds one ready; `why`
    // non-empty is logged. A retired worker stays stopped.
    void restart(std::string_view why = {});
    // Stops it for good (the service is stopping).
    void retire();

    // Sends the job frame with its descriptors. Fails with JobFailure: `failed` when the job is
    // too large for a frame, `crashed` when the worker is gone.
    boost::asio::awaitable<void> send_job(const MediaJob& job);
    // The next frame, its length checked. Fails with JobFailure(crashed) when the worker died
    // or broke the framing.
    boost::asio::awaitable<Frame> read_frame();

  private:
    using Socket = boost::asio::local::stream_protocol::socket;

    void start();

    boost::asio::any_io_executor executor_;
    const MediaWorkerOptions& options_;
    int pid_ = -1;
    std::unique_ptr<Socket> socket_;
    bool retired_ = false;
};

}  // namespace tarvelin::media
