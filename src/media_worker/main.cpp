// tarvelin-media-worker: decodes media for the server, one job at a time, inside a sandbox.
// Started by the server with its end of a Unix socket as descriptor 3; it knows no paths,
// passwords or HTTP, and reads only the descriptors each job brings.

#include "media_shared/worker_protocol.hpp"
#include "media_worker/channel.hpp"
#include "media_worker/jobs.hpp"
#include "media_worker/libraries.hpp"
#include "media_worker/sandbox.hpp"

#include <boost/json/serialize.hpp>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

namespace {

using namespace tarvelin;
using namespace tarvelin::media_worker;

constexpr unsigned JOB_CPU_SECONDS = 30;

void send_error(int socket, media::JobFailureCode code, std::string_view message) {
    boost::json::object error;
    error["code"] = media::failure_code_name(code);
    error["message"] = message;
    send_frame(socket, media::FrameKind::error, boost::json::serialize(error));
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t address_space = std::uint64_t(1) << 31;
    bool test_jobs = false;
    bool self_check = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        constexpr std::string_view memory = "--memory-limit=";
        if (arg.starts_with(memory)) {
            const auto text = arg.substr(memory.size());
            std::from_chars(text.data(), text.data() + text.size(), address_space);
        } else if (arg == "--test-jobs") {
            test_jobs = true;
        } else if (arg == "--self-check") {
            // The server's start-up check: the libraries load and the sandbox closes.
            self_check = true;
        } else {
            std::fprintf(stderr, "tarvelin-media-worker: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    // Started by the server only; dies with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return 1;
    if (self_check) ::close_range(3, ~0U, 0);
    ::close_range(media::WORKER_SOCKET_FD + 1, ~0U, 0);
    const int socket = media::WORKER_SOCKET_FD;
    try {
        apply_resource_limits(address_space);
        start_libraries();
        enter_seccomp();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tarvelin-media-worker: %s\n", error.what());
        return 1;
    }
    // Straight out: nothing may run at exit under the sandbox (a sanitizer's leak check would).
    if (self_check) ::_exit(0);

    const JobTable table = make_job_table(test_jobs);
    for (;;) {
        std::optional<Job> job;
        try {
            job = receive_job(socket);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "tarvelin-media-worker: %s\n", error.what());
            return 1;
        }
        if (!job) return 0;
        const auto found = table.find(job->kind);
        if (found == table.end()) {
            send_error(socket, media::JobFailureCode::unsupported, "unknown job kind");
            continue;
        }
        ReplyWriter out(socket);
        limit_job_cpu(JOB_CPU_SECONDS);
        try {
            found->second(*job, out);
            if (!out.head_sent()) out.head("");
            send_frame(socket, media::FrameKind::end, {});
        } catch (const JobError& error) {
            send_error(socket, error.code(), error.what());
        } catch (const std::bad_alloc&) {
            send_error(socket, media::JobFailureCode::bad_input, "out of memory");
        } catch (const std::exception& error) {
            send_error(socket, media::JobFailureCode::failed, error.what());
        }
        release_job_memory();
    }
}
