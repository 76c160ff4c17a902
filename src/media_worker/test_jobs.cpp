// Jobs the test suite sends to prove the worker's limits. Only a worker started with
// --test-jobs serves them.

#include "media_worker/jobs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/object.hpp>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarvelin::media_worker {
namespace {

// Sends back the bytes of the passed file.
void echo_job(Job& job, ReplyWriter& out) {
    out.head("application/octet-stream");
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(job.fd(), buffer, sizeof buffer, offset);
        if (n < 0) throw JobError(media::JobFailureCode::failed, std::strerror(errno));
        if (n == 0) break;
        out.write(std::string_view(buffer, static_cast<std::size_t>(n)));
        offset += n;
    }
}

// Never finishes.
void spin_job(Job&, ReplyWriter&) {
    volatile unsigned long counter = 0;
    for (;;) counter = counter + 1;
}

// Tries to open the path it is given, as a decoder exploited by a crafted file would.
void open_path_job(Job& job, ReplyWriter& out) {
    const std::string path(job.params.at("path").as_string());
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int error = errno;
    boost::json::object result;
    result["opened"] = fd >= 0;
    result["errno"] = fd >= 0 ? 0 : error;
    if (fd >= 0) ::close(fd);
    out.head("application/json", std::move(result));
}

}  // namespace

void add_test_jobs(JobTable& table) {
    table.emplace("echo", &echo_job);
    table.emplace("spin", &spin_job);
    table.emplace("open_path", &open_path_job);
}

}  // namespace tarvelin::media_worker
