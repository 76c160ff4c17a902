#pragma once

// One job on one worker, from its frame sent to its end frame: its time limit, watching its
// client, handing the reply frames on, and what a failure means for the worker (replaced
// whenever its state is unknown). Runs on the event loop.

#include "media/jobs/worker_process.hpp"
#include "media/media_jobs.hpp"

#include <boost/asio/awaitable.hpp>

namespace tarvelin::media {

boost::asio::awaitable<void> run_on_worker(WorkerProcess& worker, MediaJob& job,
                                           const MediaJobs::HeadHandler& on_head,
                                           const MediaJobs::ChunkHandler& on_chunk);

}  // namespace tarvelin::media
