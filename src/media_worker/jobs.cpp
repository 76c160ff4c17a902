/*
 * Builds the map from job kind to handler that the worker's main loop searches, answering a kind
 * it can't find as unsupported.
 */
#include "media_worker/jobs.hpp"

namespace tarvelin::media_worker {

JobTable make_job_table(bool test_jobs) {
    JobTable table{
        {"probe", &probe_job},
        {"thumbnail", &thumbnail_job},
        {"hls_index", &hls_index_job},
        {"hls_part", &hls_part_job},
        {"subtitle_stream", &subtitle_stream_job},
        {"subtitle_file", &subtitle_file_job},
    };
    if (test_jobs) add_test_jobs(table);
    return table;
}

}  // namespace tarvelin::media_worker
