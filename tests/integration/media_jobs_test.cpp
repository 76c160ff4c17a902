// The media workers as the server drives them: jobs with passed descriptors, the sandbox, and
// workers that die, loop or can't keep up.

#include "media/media_jobs.hpp"
#include "media/jobs/jobs_in_flight.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tarvelin::media {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

MediaWorkerOptions test_options() {
    MediaWorkerOptions options;
    options.program = TARVELIN_MEDIA_WORKER;
    options.workers = 1;
    options.test_jobs = true;
    return options;
}

UniqueFd open_read_only(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << path;
    return fd;
}

struct Outcome {
    std::optional<JobOutput> output;
    std::optional<JobFailureCode> failure;
    std::string message;
};

// Runs the given jobs concurrently on one loop and returns what each ended with. `during` runs
// on the loop once all have started (a test kills a worker there).
std::vector<Outcome> run_jobs(MediaJobs& jobs, asio::io_context& io, std::vector<MediaJob> batch,
                              std::function<asio::awaitable<void>()> during = {}) {
    std::vector<Outcome> outcomes(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        asio::co_spawn(
            io,
            [&jobs, &outcomes, i, job = std::move(batch[i])]() mutable -> asio::awaitable<void> {
                try {
                    outcomes[i].output = co_await jobs.run(std::move(job));
                } catch (const JobFailure& failure) {
                    outcomes[i].failure = failure.code();
                    outcomes[i].message = failure.what();
                }
            },
            asio::detached);
    }
    if (during) asio::co_spawn(io, during(), asio::detached);
    io.run();
    io.restart();
    return outcomes;
}

class MediaJobsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // One file per process: ctest runs the cases side by side.
        file_ = ::testing::TempDir() + "media_jobs_payload." + std::to_string(::getpid());
        std::ofstream(file_) << std::string(3 * 1024 * 1024 + 17, 'x') << "tail";
    }
    void TearDown() override { ::unlink(file_.c_str()); }

    MediaJob echo() {
        MediaJob job{"echo", {}, {}};
        job.fds.push_back(open_read_only(file_));
        return job;
    }

    asio::io_context io_;
    std::string file_;
};

TEST_F(MediaJobsTest, PassedDescriptorIsReadAndOutputArrivesInChunks) {
    MediaJobs jobs(io_.get_executor(), test_options());
    std::vector<MediaJob> batch;
    batch.push_back(echo());
    auto outcomes = run_jobs(jobs, io_, std::move(batch));
    ASSERT_TRUE(outcomes[0].output) << outcomes[0].message;
    EXPECT_EQ(outcomes[0].output->content_type, "application/octet-stream");
    EXPECT_EQ(outcomes[0].output->body.size(), 3u * 1024 * 1024 + 17 + 4);
    EXPECT_TRUE(outcomes[0].output->body.ends_with("xtail"));
}

TEST_F(MediaJobsTest, WorkerCannotOpenAFileByPath) {
    MediaJobs jobs(io_.get_executor(), test_options());
    std::vector<MediaJob> batch;
    // The file is there and readable by this very user: only the sandbox stands in the way.
    for (const std::string& path : {file_, std::string("/etc/hostname")}) {
        batch.push_back(MediaJob{"open_path", {{"path", path}}, {}});
    }
    auto outcomes = run_jobs(jobs, io_, std::move(batch));
    for (const auto& outcome : outcomes) {
        ASSERT_TRUE(outcome.output) << outcome.message;
        EXPECT_EQ(outcome.output->head.at("opened").as_bool(), false);
        EXPECT_EQ(outcome.output->head.at("errno").as_int64(), EACCES);
    }
}

TEST_F(MediaJobsTest, UnknownJobKindIsAClearFailure) {
    MediaJobs jobs(io_.get_executor(), test_options());
    std::vector<MediaJob> batch;
    batch.push_back(MediaJob{"no-such-job", {}, {}});
    batch.push_back(echo());
    auto outcomes = run_jobs(jobs, io_, std::move(batch));
    EXPECT_EQ(outcomes[0].failure, JobFailureCode::unsupported);
    EXPECT_TRUE(outcomes[1].output) << "the worker serves on after a refused job";
}

TEST_F(MediaJobsTest, LoopingWorkerIsKilledAtItsLimitAndReplaced) {
    MediaJobs jobs(io_.get_executor(), test_options());
    std::vector<MediaJob> batch;
    batch.push_back(MediaJob{"spin", {}, {}});
    batch.back().time_limit = 300ms;
    batch.push_back(echo());  // queued behind the loop on the only worker
    auto outcomes = run_jobs(jobs, io_, std::move(batch));
    EXPECT_EQ(outcomes[0].failure, JobFailureCode::timed_out) << outcomes[0].message;
    ASSERT_TRUE(outcomes[1].output) << outcomes[1].message;
    EXPECT_TRUE(outcomes[1].output->body.ends_with("tail"));
}

TEST_F(MediaJobsTest, WorkerKilledMidJobFailsThatJobOnly) {
    MediaJobs jobs(io_.get_executor(), test_options());
    std::vector<MediaJob> batch;
    batch.push_back(MediaJob{"spin", {}, {}});
    int killed = -1;
    auto outcomes = run_jobs(jobs, io_, std::move(batch), [&]() -> asio::awaitable<void> {
        asio::steady_timer wait(io_, 200ms);
        co_await wait.async_wait(asio::use_awaitable);
        auto pids = jobs.worker_pids();
        if (pids.size() == 1) {
            killed = pids[0];
            ::kill(killed, SIGKILL);
        }
    });
    ASSERT_GT(killed, 0);
    EXPECT_EQ(outcomes[0].failure, JobFailureCode::crashed) << outcomes[0].message;

    std::vector<MediaJob> next;
    next.push_back(echo());
    outcomes = run_jobs(jobs, io_, std::move(next));
    EXPECT_TRUE(outcomes[0].output) << outcomes[0].message;
    ASSERT_EQ(jobs.worker_pids().size(), 1u);
    EXPECT_NE(jobs.worker_pids()[0], killed);
}

TEST_F(MediaJobsTest, FullQueueTellsTheLongestWaiterBusyAndDropsJobsNobodyWants) {
    auto options = test_options();
    options.max_queue = 2;
    MediaJobs jobs(io_.get_executor(), options);
    std::vector<MediaJob> batch;
    batch.push_back(MediaJob{"spin", {}, {}});  // holds the only worker
    batch.back().time_limit = 500ms;
    batch.push_back(echo());  // waits longest: pushed out by the fourth
    batch.push_back(echo());
    batch.back().still_wanted = [] { return false; };  // its client left
    batch.push_back(echo());
    auto outcomes = run_jobs(jobs, io_, std::move(batch));
    EXPECT_EQ(outcomes[0].failure, JobFailureCode::timed_out);
    EXPECT_EQ(outcomes[1].failure, JobFailureCode::busy);
    EXPECT_EQ(outcomes[2].failure, JobFailureCode::busy);
    EXPECT_EQ(outcomes[2].message, "the client left");
    EXPECT_TRUE(outcomes[3].output) << outcomes[3].message;
}

TEST_F(MediaJobsTest, ARunningJobStopsWhenItsClientLeaves) {
    MediaJobs jobs(io_.get_executor(), test_options());
    const int first_worker = [&] {
        std::vector<MediaJob> warm;
        warm.push_back(echo());
        run_jobs(jobs, io_, std::move(warm));
        return jobs.worker_pids().at(0);
    }();
    std::vector<MediaJob> batch;
    // Would run for half a minute; its client is gone by the third look.
    batch.push_back(MediaJob{"spin", {}, {}});
    batch.back().time_limit = 30s;
    batch.back().still_wanted = [looks = 0]() mutable { return ++looks < 3; };
    batch.back().stop_when_unwanted = true;
    // Queued behind it, with a client that stays: runs on the worker that replaces it.
    batch.push_back(echo());
    batch.back().still_wanted = [] { return true; };
    batch.back().stop_when_unwanted = true;
    auto outcomes = run_jobs(jobs, io_, std::move(batch));
    // Not timed_out: it was stopped for its client, not for running out of time.
    EXPECT_EQ(outcomes[0].failure, JobFailureCode::busy);
    EXPECT_EQ(outcomes[0].message, "the client left");
    ASSERT_TRUE(outcomes[1].output) << outcomes[1].message;
    EXPECT_EQ(outcomes[1].output->body.size(), 3u * 1024 * 1024 + 17 + 4);
    ASSERT_EQ(jobs.worker_pids().size(), 1u);
    EXPECT_NE(jobs.worker_pids()[0], first_worker);
}

TEST_F(MediaJobsTest, WaitingPastTheLimitIsBusy) {
    auto options = test_options();
    options.max_wait = 100ms;
    MediaJobs jobs(io_.get_executor(), options);
    std::vector<MediaJob> batch;
    batch.push_back(MediaJob{"spin", {}, {}});
    batch.back().time_limit = 600ms;
    batch.push_back(echo());
    auto outcomes = run_jobs(jobs, io_, std::move(batch));
    EXPECT_EQ(outcomes[0].failure, JobFailureCode::timed_out);
    EXPECT_EQ(outcomes[1].failure, JobFailureCode::busy);
}

// Askings for the same output while its job runs share that job; a run that ended because its
// own client left is no answer for the others, who run again.
TEST(JobsInFlight, TheSameOutputAskedForTwiceRunsOnce) {
    asio::io_context io;
    JobsInFlight in_flight;
    int runs = 0;
    bool leader_leaves = false;
    auto make = [&]() -> asio::awaitable<JobOutcome> {
        const int run = ++runs;
        asio::steady_timer timer(io, 50ms);
        co_await timer.async_wait(asio::use_awaitable);
        JobOutcome outcome;
        if (leader_leaves && run == 1) {
            outcome.failure = JobFailure(JobFailureCode::busy, CLIENT_LEFT);
        } else {
            outcome.output = {"text/vtt", "run " + std::to_string(run)};
        }
        co_return outcome;
    };
    auto ask = [&](const std::string& key, std::vector<JobOutcome>& out) {
        asio::co_spawn(
            io,
            [&, key]() -> asio::awaitable<void> {
                out.push_back(co_await in_flight.share(key, make));
            },
            asio::detached);
    };

    std::vector<JobOutcome> same, other;
    for (int i = 0; i < 3; ++i) ask("a-sidecar.srt", same);
    ask("b-sidecar.srt", other);
    io.run();
    EXPECT_EQ(runs, 2);  // one for "a", one for "b"
    ASSERT_EQ(same.size(), 3u);
    for (const auto& outcome : same) EXPECT_EQ(outcome.output.body, "run 1");
    ASSERT_EQ(other.size(), 1u);

    // Once it has ended, a new asking runs anew (the cache answers those before this).
    io.restart();
    runs = 0;
    leader_leaves = true;
    std::vector<JobOutcome> after;
    for (int i = 0; i < 3; ++i) ask("a-sidecar.srt", after);
    io.run();
    ASSERT_EQ(after.size(), 3u);
    ASSERT_TRUE(after[0].failure);
    EXPECT_EQ(std::string(after[0].failure->what()), CLIENT_LEFT);
    EXPECT_EQ(runs, 2);  // the two left behind ran once more, together
    EXPECT_EQ(after[1].output.body, "run 2");
    EXPECT_EQ(after[2].output.body, "run 2");
}

}  // namespace
}  // namespace tarvelin::media
