#pragma once

// The server's media engine: the workers that decode and the cache of what they derived.
// One per service, reached by the routes that read inside media files.

#include "media/derived_cache.hpp"
#include "media/jobs/jobs_in_flight.hpp"
#include "media/media_jobs.hpp"
#include "media/picture_memory.hpp"

#include <boost/asio/thread_pool.hpp>

namespace tarvelin::media {

struct MediaEngine {
    MediaJobs jobs;
    DerivedCache cache;
    // The service's pool for blocking file work: opening and checking files, the cache's reads
    // and writes.
    boost::asio::thread_pool& files;
    // The thumbnails asked for lately, in memory.
    PictureMemory pictures{32u << 20};
    // The cached jobs under way: a second asking for the same output waits for the first.
    JobsInFlight in_flight{};
};

}  // namespace tarvelin::media
