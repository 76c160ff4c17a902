/*
 * Hands each job to one of a fixed set of worker processes. stream() waits for a slot number from
 * the queue, uses it as the index of a worker and gives it back however the job ends; run() is
 * stream() with callbacks that gather the output in memory. The state sits in a shared Impl, so
 * that a stream() under way keeps it alive after the MediaJobs object has gone.
 */
#include "media/media_jobs.hpp"

#include "media/jobs/job_queue.hpp"
#include "media/jobs/job_run.hpp"
#include "media/jobs/worker_process.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>

namespace tarvelin::media {

namespace asio = boost::asio;
namespace json = boost::json;

// The workers, one queue slot each, and the queue in front of them.
struct MediaJobs::Impl {
    Impl(asio::any_io_executor executor, MediaWorkerOptions o)
        : options(std::move(o)),
          queue(executor, std::max<std::size_t>(1, options.workers), options.max_queue,
                options.max_wait) {
        // The same clamp as the queue's slot count, so that every slot number has a worker: a
        // setting of 0 gives one slot and one worker.
        for (std::size_t i = 0; i < std::max<std::size_t>(1, options.workers); ++i) {
            workers.push_back(std::make_unique<WorkerProcess>(executor, options));
        }
    }

    // Must stay declared before queue, whose initialiser reads it.
    MediaWorkerOptions options;
    JobQueue queue;
    std::vector<std::unique_ptr<WorkerProcess>> workers;
};

MediaJobs::MediaJobs(asio::any_io_executor executor, MediaWorkerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

MediaJobs::~MediaJobs() {
    shutdown();
}

asio::awaitable<void> MediaJobs::stream(MediaJob job, HeadHandler on_head, ChunkHandler on_chunk) {
    auto impl = impl_;
    const std::size_t slot = co_await impl->queue.acquire(job.still_wanted);
    // Declared after impl and so destroyed before it: the queue is still there when the slot goes
    // back, on return and on a throw alike.
    struct Release {
        JobQueue& queue;
        std::size_t slot;
        ~Release() { queue.release(slot); }
    } release{impl->queue, slot};
    // shutdown() may have run while this coroutine waited for its slot.
    if (impl->queue.closed()) {
        throw JobFailure(JobFailureCode::busy, "the media workers are stopped");
    }
    co_await run_on_worker(*impl->workers[slot], job, on_head, on_chunk);
}

asio::awaitable<JobOutput> MediaJobs::run(MediaJob job) {
    JobOutput output;
    const std::size_t cap = impl_->options.max_output;
    co_await stream(
        std::move(job),
        [&output](const json::object& head) -> asio::awaitable<void> {
            output.head = head;
            if (const auto* type = head.if_contains("content_type"); type && type->is_string()) {
                output.content_type = std::string(type->as_string());
            }
            co_return;
        },
        [&output, cap](std::string_view chunk) -> asio::awaitable<void> {
            // Checked before the append, so the body never outgrows the cap: with a cap of 100 and
            // 90 bytes held, a chunk of 10 fits and one of 11 abandons the job.
            if (output.body.size() + chunk.size() > cap) {
                throw JobFailure(JobFailureCode::failed, "the media job's output is too large");
            }
            output.body.append(chunk);
            co_return;
        });
    co_return output;
}

std::vector<int> MediaJobs::worker_pids() const {
    std::vector<int> pids;
    for (const auto& worker : impl_->workers) {
        if (worker->running()) pids.push_back(worker->pid());
    }
    return pids;
}

void MediaJobs::shutdown() {
    if (!impl_ || impl_->queue.closed()) return;
    for (auto& worker : impl_->workers) worker->retire();
    impl_->queue.close();
}

}  // namespace tarvelin::media
