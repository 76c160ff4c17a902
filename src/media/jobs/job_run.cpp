#include "media/jobs/job_run.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tarvelin::media {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// How often a running job asks whether its client is still there.
constexpr std::chrono::milliseconds CLIENT_CHECK{250};

// What stops a running job from outside: its time running out, or its client leaving.
// Either kills the worker, whose job then fails when its socket closes. A handler already
// queued when the job ends finds `running` false and leaves the worker (by then perhaps on
// another job) alone.
struct Stop {
    bool running = true;
    bool overran = false;
    bool client_left = false;
};

// Asks every CLIENT_CHECK whether the job's client is still there; a transcode for a viewer
// who has gone would otherwise run on to the end of its part for nobody.
void watch_client(asio::steady_timer& timer, std::function<bool()> still_wanted,
                  std::shared_ptr<Stop> stop, int pid) {
    timer.expires_after(CLIENT_CHECK);
    timer.async_wait([&timer, still_wanted = std::move(still_wanted), stop,
                      pid](const boost::system::error_code& error) mutable {
        if (error || !stop->running) return;
        if (!still_wanted()) {
            stop->client_left = true;
            ::kill(pid, SIGKILL);
            return;
        }
        watch_client(timer, std::move(still_wanted), std::move(stop), pid);
    });
}

json::object parse_object(std::string_view text) {
    boost::system::error_code error;
    json::value value = json::parse(text, error);
    if (error || !value.is_object()) {
        throw JobFailure(JobFailureCode::crashed, "the media worker sent a malformed frame");
    }
    return std::move(value.as_object());
}

// The failure an error frame reports.
JobFailure reported_failure(const json::object& error) {
    const auto* code = error.if_contains("code");
    const auto* message = error.if_contains("message");
    auto known =
        code && code->is_string() ? failure_code_from_name(code->as_string()) : std::nullopt;
    return JobFailure(known.value_or(JobFailureCode::failed),
                      message && message->is_string() ? std::string(message->as_string())
                                                      : std::string("the media job failed"));
}

}  // namespace

asio::awaitable<void> run_on_worker(WorkerProcess& worker, MediaJob& job,
                                    const MediaJobs::HeadHandler& on_head,
                                    const MediaJobs::ChunkHandler& on_chunk) {
    worker.ensure_started();
    const int pid = worker.pid();
    auto stop = std::make_shared<Stop>();
    asio::steady_timer deadline(worker.executor());
    deadline.expires_after(job.time_limit);
    deadline.async_wait([stop, pid](const boost::system::error_code& error) {
        if (error || !stop->running) return;
        stop->overran = true;
        ::kill(pid, SIGKILL);
    });
    asio::steady_timer client_check(worker.executor());
    if (job.still_wanted && job.stop_when_unwanted) {
        watch_client(client_check, job.still_wanted, stop, pid);
    }
    struct Disarm {
        Stop& stop;
        asio::steady_timer& deadline;
        asio::steady_timer& client_check;
        ~Disarm() {
            stop.running = false;
            deadline.cancel();
            client_check.cancel();
        }
    } disarm{*stop, deadline, client_check};

    // Whatever goes wrong between here and the end frame leaves the worker in an unknown
    // state: it is replaced. A client that left is no failure of the worker's, and not
    // logged as one.
    auto failed = [&](const JobFailure& failure) {
        if (stop->client_left && !stop->overran) {
            worker.restart();
            return JobFailure(JobFailureCode::busy, CLIENT_LEFT);
        }
        if (!stop->overran) {
            worker.restart(failure.what());
            return failure;
        }
        const std::string message = "the media job ran out of time";
        worker.restart(message);
        return JobFailure(JobFailureCode::timed_out, message);
    };
    // The job ended, but a stop may have killed the worker just after its last frame.
    auto killed_after_the_fact = [&] {
        if (stop->client_left || stop->overran) worker.restart();
    };
    auto protocol_broken = [&](const char* why) {
        return failed(JobFailure(JobFailureCode::crashed, why));
    };

    try {
        co_await worker.send_job(job);
    } catch (const JobFailure& failure) {
        throw failed(failure);
    }
    job.fds.clear();  // the worker holds its own copies now

    bool seen_head = false;
    for (;;) {
        Frame frame;
        try {
            frame = co_await worker.read_frame();
        } catch (const JobFailure& failure) {
            throw failed(failure);
        }
        switch (frame.kind) {
            case FrameKind::head: {
                if (seen_head) throw protocol_broken("two head frames");
                seen_head = true;
                json::object head;
                try {
                    head = parse_object(frame.payload);
                } catch (const JobFailure& failure) {
                    throw failed(failure);
                }
                try {
                    co_await on_head(head);
                } catch (...) {
                    worker.restart("the job was abandoned");
                    throw;
                }
                break;
            }
            case FrameKind::chunk:
                if (!seen_head) throw protocol_broken("a chunk before the head");
                try {
                    co_await on_chunk(frame.payload);
                } catch (...) {
                    worker.restart("the job was abandoned");
                    throw;
                }
                break;
            case FrameKind::end:
                if (!seen_head) throw protocol_broken("an end before the head");
                killed_after_the_fact();
                co_return;
            case FrameKind::error: {
                json::object error;
                try {
                    error = parse_object(frame.payload);
                } catch (const JobFailure& failure) {
                    throw failed(failure);
                }
                killed_after_the_fact();
                throw reported_failure(error);
            }
            default:
                throw protocol_broken("the media worker broke the protocol");
        }
    }
}

}  // namespace tarvelin::media
