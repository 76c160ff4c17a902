#pragma once

// Routes that read inside media files through the media workers.

#include "access/gate.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "media/engine.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

namespace tarvelin::media {

// GET /api/probe/{path}: what the file holds, as JSON.
boost::asio::awaitable<http::Reply> get_probe(MediaEngine& engine, access::Gate& gate,
                                              http::Request& request);

// GET /api/thumbnail/{path}?size=160|320|640: a small picture of the file.
boost::asio::awaitable<http::Reply> get_thumbnail(MediaEngine& engine, access::Gate& gate,
                                                  http::Request& request);

// The job's output for (file, variant) from the cache directory, or from the worker and then
// stored for next time; while a job for the same is under way, that job's outcome.
// Deterministic failures are remembered as well. Failures are raised as the one error form
// (raise_job_failure).
boost::asio::awaitable<CachedOutput> cached_job(MediaEngine& engine, const FileIdentity& identity,
                                                const std::string& variant, MediaJob job);
// The same, its failures (fresh or remembered) raised as the JobFailure, for a route that tells
// its client of them in its own words.
boost::asio::awaitable<CachedOutput> cached_job_output(MediaEngine& engine,
                                                       const FileIdentity& identity,
                                                       const std::string& variant, MediaJob job);

// A failed job as the client is told: status and detail of the one error form.
[[noreturn]] void raise_job_failure(const JobFailure& failure);

}  // namespace tarvelin::media
