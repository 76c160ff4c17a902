#pragma once

// The server's media engine: the workers that decode and the cache of what they derived.
// One per service, reached by the routes that read inside media files.

#include "media/derived_cache.hpp"
#include "media/media_jobs.hpp"

namespace tarvelin::media {

struct MediaEngine {
    MediaJobs jobs;
    DerivedCache cache;
};

}  // namespace tarvelin::media
