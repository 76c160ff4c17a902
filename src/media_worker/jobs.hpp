#pragma once

// The worker's dispatch table: job kind -> handler.

#include "media_worker/job.hpp"

#include <map>
#include <string>

namespace tarvelin::media_worker {

using JobTable = std::map<std::string, JobHandler, std::less<>>;

// Every job kind the worker serves. `test_jobs` adds the ones only the test suite sends.
JobTable make_job_table(bool test_jobs);

// Handlers, one file each.
void probe_job(Job& job, ReplyWriter& out);
void thumbnail_job(Job& job, ReplyWriter& out);
void hls_index_job(Job& job, ReplyWriter& out);
void hls_part_job(Job& job, ReplyWriter& out);
void subtitle_stream_job(Job& job, ReplyWriter& out);
void subtitle_file_job(Job& job, ReplyWriter& out);
void add_test_jobs(JobTable& table);

}  // namespace tarvelin::media_worker
