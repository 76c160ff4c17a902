#include "media/media_jobs.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>

namespace tarvelin::media {

namespace asio = boost::asio;
namespace json = boost::json;
using Socket = asio::local::stream_protocol::socket;

namespace {

// How often a running job asks whether its client is still there.
constexpr std::chrono::milliseconds CLIENT_CHECK{250};

struct Worker {
    int pid = -1;
    std::unique_ptr<Socket> socket;
    bool busy = false;
};

struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    Worker* granted = nullptr;
    std::function<bool()> still_wanted;
    const char* refusal = nullptr;
};

// The descriptor numbers a freshly made socket pair may take include the worker's fixed one;
// move the worker's end above the low numbers so the spawn's dup2 always copies it.
int raised_cloexec(int fd) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    const int error = errno;
    ::close(fd);
    if (moved < 0) throw std::system_error(error, std::generic_category(), "fcntl");
    return moved;
}

json::object parse_object(std::string_view text) {
    boost::system::error_code error;
    json::value value = json::parse(text, error);
    if (error || !value.is_object()) {
        throw JobFailure(JobFailureCode::crashed, "the media worker sent a malformed frame");
    }
    return std::move(value.as_object());
}

}  // namespace

struct MediaJobs::Impl {
    Impl(asio::any_io_executor e, MediaWorkerOptions o)
        : executor(std::move(e)),
          options(std::move(o)),
          workers(std::max<std::size_t>(1, options.workers)) {}

    asio::any_io_executor executor;
    MediaWorkerOptions options;
    std::vector<Worker> workers;
    std::deque<Waiter*> queue;
    bool stopped = false;

    void spawn(Worker& worker) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            throw std::system_error(errno, std::generic_category(), "socketpair");
        }
        UniqueFd ours(pair[0]);
        UniqueFd theirs(raised_cloexec(pair[1]));

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, theirs.get(), WORKER_SOCKET_FD);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        const std::string program = options.program.string();
        const std::string memory = "--memory-limit=" + std::to_string(options.memory_limit);
        std::vector<char*> argv{const_cast<char*>(program.c_str()),
                                const_cast<char*>(memory.c_str())};
        std::string test_jobs = "--test-jobs";
        if (options.test_jobs) argv.push_back(test_jobs.data());
        argv.push_back(nullptr);
        // The worker gets no environment of the server's: nothing in it is the worker's business.
        std::string arenas = "MALLOC_ARENA_MAX=2";
        char* envp[] = {arenas.data(), nullptr};

        pid_t pid = -1;
        const int error =
            ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (error != 0) {
            throw std::system_error(error, std::generic_category(),
                                    "cannot start the media worker " + program);
        }
        worker.pid = pid;
        worker.socket =
            std::make_unique<Socket>(executor, asio::local::stream_protocol(), ours.release());
        logger().info("Media worker started (pid {})", pid);
    }

    void stop(Worker& worker) {
        if (worker.socket) {
            boost::system::error_code ignored;
            worker.socket->close(ignored);
            worker.socket.reset();
        }
        if (worker.pid > 0) {
            ::kill(worker.pid, SIGKILL);
            while (::waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            worker.pid = -1;
        }
    }

    // Replaces a worker after a failed job, so the next job finds one ready.
    void replace(Worker& worker, std::string_view why) {
        logger().warn("Media worker (pid {}) replaced: {}", worker.pid, why);
        stop_and_respawn(worker);
    }

    void stop_and_respawn(Worker& worker) {
        stop(worker);
        if (stopped) return;
        try {
            spawn(worker);
        } catch (const std::exception& error) {
            logger().error("Media worker could not be restarted: {}", error.what());
        }
    }

    Worker* free_worker() {
        for (auto& worker : workers) {
            if (!worker.busy) return &worker;
        }
        return nullptr;
    }

    asio::awaitable<Worker*> acquire(const std::function<bool()>& still_wanted) {
        if (stopped) throw JobFailure(JobFailureCode::busy, "the media workers are stopped");
        if (Worker* worker = free_worker()) {
            worker->busy = true;
            co_return worker;
        }
        Waiter me(executor);
        me.still_wanted = still_wanted;
        if (queue.size() >= options.max_queue && !queue.empty()) {
            Waiter* oldest = queue.front();
            queue.pop_front();
            oldest->refusal = "the media workers are busy";
            oldest->timer.cancel();
        }
        queue.push_back(&me);
        struct Leave {
            std::deque<Waiter*>& queue;
            Waiter* me;
            ~Leave() { std::erase(queue, me); }
        } leave{queue, &me};
        me.timer.expires_after(options.max_wait);
        co_await me.timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (me.granted) co_return me.granted;
        throw JobFailure(JobFailureCode::busy,
                         me.refusal ? me.refusal : "the media workers are busy");
    }

    void release(Worker& worker) {
        worker.busy = false;
        while (!queue.empty()) {
            Waiter* next = queue.front();
            queue.pop_front();
            if (next->still_wanted && !next->still_wanted()) {
                next->refusal = CLIENT_LEFT;
                next->timer.cancel();
                continue;
            }
            worker.busy = true;
            next->granted = &worker;
            next->timer.cancel();
            return;
        }
    }

    // Sends the job frame with its descriptors. The socket is normally empty here, so one
    // sendmsg takes everything; what it leaves is written after it.
    asio::awaitable<void> send_job(Worker& worker, const MediaJob& job) {
        json::object message;
        message["kind"] = job.kind;
        message["params"] = job.params;
        const std::string payload = json::serialize(message);
        if (payload.size() > MAX_JOB_PAYLOAD) {
            throw JobFailure(JobFailureCode::failed, "the job's parameters are too large");
        }
        if (job.fds.size() > MAX_JOB_FDS) {
            throw JobFailure(JobFailureCode::failed, "a job takes at most four descriptors");
        }
        FrameHeader header{FRAME_MAGIC, FrameKind::job, static_cast<std::uint32_t>(payload.size())};

        std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
        bytes += payload;
        iovec vector{bytes.data(), bytes.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_JOB_FDS)] = {};
        msghdr message_header{};
        message_header.msg_iov = &vector;
        message_header.msg_iovlen = 1;
        if (!job.fds.empty()) {
            const std::size_t fd_bytes = sizeof(int) * job.fds.size();
            message_header.msg_control = control;
            message_header.msg_controllen = CMSG_SPACE(fd_bytes);
            cmsghdr* cmsg = CMSG_FIRSTHDR(&message_header);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(fd_bytes);
            int* slots = reinterpret_cast<int*>(CMSG_DATA(cmsg));
            for (std::size_t i = 0; i < job.fds.size(); ++i) slots[i] = job.fds[i].get();
        }
        const int fd = worker.socket->native_handle();
        ssize_t sent = -1;
        for (;;) {
            sent = ::sendmsg(fd, &message_header, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent >= 0) break;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                throw JobFailure(JobFailureCode::crashed, "the media worker is gone");
            }
            auto [error] = co_await worker.socket->async_wait(Socket::wait_write,
                                                              asio::as_tuple(asio::use_awaitable));
            if (error) throw JobFailure(JobFailureCode::crashed, "the media worker is gone");
        }
        if (static_cast<std::size_t>(sent) < bytes.size()) {
            auto [error, ignored] = co_await asio::async_write(
                *worker.socket, asio::buffer(bytes.data() + sent, bytes.size() - sent),
                asio::as_tuple(asio::use_awaitable));
            if (error) throw JobFailure(JobFailureCode::crashed, "the media worker is gone");
        }
    }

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
    static void watch_client(asio::steady_timer& timer, std::function<bool()> still_wanted,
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

    asio::awaitable<void> execute(Worker& worker, MediaJob& job, const HeadHandler& on_head,
                                  const ChunkHandler& on_chunk) {
        if (worker.pid <= 0) spawn(worker);
        const int pid = worker.pid;
        auto stop = std::make_shared<Stop>();
        asio::steady_timer deadline(executor);
        deadline.expires_after(job.time_limit);
        deadline.async_wait([stop, pid](const boost::system::error_code& error) {
            if (error || !stop->running) return;
            stop->overran = true;
            ::kill(pid, SIGKILL);
        });
        asio::steady_timer client_check(executor);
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
        auto failed = [&](JobFailureCode code, const std::string& why) {
            if (stop->client_left && !stop->overran) {
                stop_and_respawn(worker);
                return JobFailure(JobFailureCode::busy, CLIENT_LEFT);
            }
            if (stop->overran) code = JobFailureCode::timed_out;
            const std::string message = stop->overran ? "the media job ran out of time" : why;
            replace(worker, message);
            return JobFailure(code, message);
        };
        // The job ended, but a stop may have killed the worker just after its last frame.
        auto killed_after_the_fact = [&] {
            if (stop->client_left || stop->overran) stop_and_respawn(worker);
        };
        try {
            co_await send_job(worker, job);
        } catch (const JobFailure& failure) {
            throw failed(failure.code(), failure.what());
        }
        job.fds.clear();  // the worker holds its own copies now

        bool seen_head = false;
        std::string payload;
        for (;;) {
            FrameHeader header;
            auto [read_error, n] =
                co_await asio::async_read(*worker.socket, asio::buffer(&header, sizeof header),
                                          asio::as_tuple(asio::use_awaitable));
            if (read_error) throw failed(JobFailureCode::crashed, "the media worker died");
            const bool small = header.kind != FrameKind::chunk;
            if (header.magic != FRAME_MAGIC ||
                header.length > (small ? MAX_JOB_PAYLOAD : MAX_CHUNK)) {
                throw failed(JobFailureCode::crashed, "the media worker broke the protocol");
            }
            payload.resize(header.length);
            if (header.length > 0) {
                auto [payload_error, m] = co_await asio::async_read(
                    *worker.socket, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
                if (payload_error) throw failed(JobFailureCode::crashed, "the media worker died");
            }
            switch (header.kind) {
                case FrameKind::head: {
                    if (seen_head) throw failed(JobFailureCode::crashed, "two head frames");
                    seen_head = true;
                    json::object head;
                    try {
                        head = parse_object(payload);
                    } catch (const JobFailure& failure) {
                        throw failed(failure.code(), failure.what());
                    }
                    try {
                        co_await on_head(head);
                    } catch (...) {
                        replace(worker, "the job was abandoned");
                        throw;
                    }
                    break;
                }
                case FrameKind::chunk:
                    if (!seen_head)
                        throw failed(JobFailureCode::crashed, "a chunk before the head");
                    try {
                        co_await on_chunk(payload);
                    } catch (...) {
                        replace(worker, "the job was abandoned");
                        throw;
                    }
                    break;
                case FrameKind::end:
                    if (!seen_head) throw failed(JobFailureCode::crashed, "an end before the head");
                    killed_after_the_fact();
                    co_return;
                case FrameKind::error: {
                    json::object error;
                    try {
                        error = parse_object(payload);
                    } catch (const JobFailure& failure) {
                        throw failed(failure.code(), failure.what());
                    }
                    killed_after_the_fact();
                    const auto* code = error.if_contains("code");
                    const auto* message = error.if_contains("message");
                    auto known = code && code->is_string()
                                     ? failure_code_from_name(code->as_string())
                                     : std::nullopt;
                    throw JobFailure(known.value_or(JobFailureCode::failed),
                                     message && message->is_string()
                                         ? std::string(message->as_string())
                                         : std::string("the media job failed"));
                }
                default:
                    throw failed(JobFailureCode::crashed, "the media worker broke the protocol");
            }
        }
    }
};

MediaJobs::MediaJobs(asio::any_io_executor executor, MediaWorkerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

MediaJobs::~MediaJobs() {
    shutdown();
}

asio::awaitable<void> MediaJobs::stream(MediaJob job, HeadHandler on_head, ChunkHandler on_chunk) {
    auto impl = impl_;
    Worker* worker = co_await impl->acquire(job.still_wanted);
    struct Release {
        Impl& impl;
        Worker& worker;
        ~Release() { impl.release(worker); }
    } release{*impl, *worker};
    if (impl->stopped) throw JobFailure(JobFailureCode::busy, "the media workers are stopped");
    co_await impl->execute(*worker, job, on_head, on_chunk);
}

asio::awaitable<JobOutput> MediaJobs::run(MediaJob job) {
    JobOutput output;
    const std::size_t cap = impl_->options.max_output;
    co_await stream(
        std::move(job),
        [&output](const json::object& head) -> asio::awaitable<void> {
            output.head = head;
            if (const auto* type = head.if_contains("content_type"); type && type->is_string()) {
                output.content_type = std::string(type->as_string());
            }
            co_return;
        },
        [&output, cap](std::string_view chunk) -> asio::awaitable<void> {
            if (output.body.size() + chunk.size() > cap) {
                throw JobFailure(JobFailureCode::failed, "the media job's output is too large");
            }
            output.body.append(chunk);
            co_return;
        });
    co_return output;
}

std::vector<int> MediaJobs::worker_pids() const {
    std::vector<int> pids;
    for (const auto& worker : impl_->workers) {
        if (worker.pid > 0) pids.push_back(worker.pid);
    }
    return pids;
}

void MediaJobs::shutdown() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    for (auto& worker : impl_->workers) impl_->stop(worker);
    while (!impl_->queue.empty()) {
        Waiter* waiter = impl_->queue.front();
        impl_->queue.pop_front();
        waiter->refusal = "the media workers are stopped";
        waiter->timer.cancel();
    }
}

}  // namespace tarvelin::media
