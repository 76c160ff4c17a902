#pragma once

namespace tarvelin::media_worker {

// Starts libvips and FFmpeg before the sandbox closes (they load modules and read their
// configuration then), with one thread and no caches, and loads iconv's converters.
void start_libraries();

// Drops what the libraries keep between jobs.
void release_job_memory();

}  // namespace tarvelin::media_worker
