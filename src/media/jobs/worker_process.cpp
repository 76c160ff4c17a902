/*
 * Keeps one child process and a Unix stream socket to it, and moves length-prefixed frames over
 * that socket. A caller runs ensure_started(), then send_job(), then read_frame() until the job's
 * last frame. A job broken off midway may leave part of a frame or stale frames in the stream;
 * restart() gets rid of them by making a new socket pair along with the new process. Socket errors
 * surface as JobFailure(crashed), and replacing the worker is then up to the caller.
 */
#include "media/jobs/worker_process.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarvelin::media {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The descriptor numbers a freshly made socket pair may take include the worker's fixed one;
// move the worker's end above the low numbers so the spawn's dup2 always copies it.
int raised_cloexec(int fd) {
    // Takes the lowest free number from 10 up. A plain dup2 of a descriptor onto its own number
    // changes nothing and would leave it close-on-exec.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    // Saved now because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (moved < 0) throw std::system_error(error, std::generic_category(), "fcntl");
    return moved;
}

}  // namespace

WorkerProcess::WorkerProcess(asio::any_io_executor executor, const MediaWorkerOptions& options)
    : executor_(std::move(executor)), options_(options) {}

void WorkerProcess::ensure_started() {
    if (pid_ <= 0) start();
}

void WorkerProcess::start() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    UniqueFd ours(pair[0]);
    // Closed when start() returns, so the server keeps no copy of the worker's end and the
    // worker's death shows as end of file on ours.
    UniqueFd theirs(raised_cloexec(pair[1]));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), WORKER_SOCKET_FD);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked and ignored signals carry over through exec. The worker starts with none blocked and
    // the three below at their defaults, whatever the server has set.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags posix_spawn ignores the mask and defaults set above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string program = options_.program.string();
    const std::string memory = "--memory-limit=" + std::to_string(options_.memory_limit);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(memory.c_str())};
    std::string test_jobs = "--test-jobs";
    if (options_.test_jobs) argv.push_back(test_jobs.data());
    argv.push_back(nullptr);
    // The worker gets no environment of the server's: nothing in it is the worker's business.
    std::string arenas = "MALLOC_ARENA_MAX=2";
    char* envp[] = {arenas.data(), nullptr};

    pid_t pid = -1;
    // posix_spawn returns the error number rather than setting errno.
    const int error =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        throw std::system_error(error, std::generic_category(),
                                "cannot start the media worker " + program);
    }
    // Set before the socket is made: should that throw, stop() can still kill and reap the
    // process.
    pid_ = pid;
    socket_ = std::make_unique<Socket>(executor_, asio::local::stream_protocol(), ours.release());
    logger().info("Media worker started (pid {})", pid);
}

void WorkerProcess::stop() {
    if (socket_) {
        boost::system::error_code ignored;
        socket_->close(ignored);
        socket_.reset();
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // Until it is reaped, the dead process keeps its pid, so the kill above can't hit a
        // stranger. A signal may interrupt the wait, hence the loop.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

// Logs before stop() resets `pid_`. If the spawn fails, `pid_` stays -1 and ensure_started() tries
// again at the next job.
void WorkerProcess::restart(std::string_view why) {
    if (!why.empty()) logger().warn("Media worker (pid {}) replaced: {}", pid_, why);
    stop();
    if (retired_) return;
    try {
        start();
    } catch (const std::exception& error) {
        logger().error("Media worker could not be restarted: {}", error.what());
    }
}

void WorkerProcess::retire() {
    retired_ = true;
    stop();
}

// The socket is normally empty here, so one sendmsg takes everything; what it leaves is
// written after it.
asio::awaitable<void> WorkerProcess::send_job(const MediaJob& job) {
    json::object message;
    message["kind"] = job.kind;
    message["params"] = job.params;
    const std::string payload = json::serialize(message);
    if (payload.size() > MAX_JOB_PAYLOAD) {
        throw JobFailure(JobFailureCode::failed, "the job's parameters are too large");
    }
    // This also keeps the copying below within `control`, which has room for MAX_JOB_FDS.
    if (job.fds.size() > MAX_JOB_FDS) {
        throw JobFailure(JobFailureCode::failed, "a job takes at most four descriptors");
    }
    if (!socket_) throw JobFailure(JobFailureCode::crashed, "the media worker is gone");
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
        // Leaves out the trailing padding that msg_controllen counts: with a 16-byte cmsghdr and
        // 4-byte ints, one descriptor makes 20 here and 24 there.
        cmsg->cmsg_len = CMSG_LEN(fd_bytes);
        int* slots = reinterpret_cast<int*>(CMSG_DATA(cmsg));
        for (std::size_t i = 0; i < job.fds.size(); ++i) slots[i] = job.fds[i].get();
    }
    const int fd = socket_->native_handle();
    ssize_t sent = -1;
    for (;;) {
        // MSG_DONTWAIT keeps a full socket from blocking the event loop; MSG_NOSIGNAL turns a dead
        // peer into an error instead of SIGPIPE.
        sent = ::sendmsg(fd, &message_header, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            throw JobFailure(JobFailureCode::crashed, "the media worker is gone");
        }
        // Nothing was taken, so once there is room the whole message is sent again, descriptors
        // included.
        auto [error] =
            co_await socket_->async_wait(Socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (error) throw JobFailure(JobFailureCode::crashed, "the media worker is gone");
    }
    // The descriptors went with the first bytes, so the rest is plain data: after 600 of 1000
    // bytes, 400 follow from offset 600.
    if (static_cast<std::size_t>(sent) < bytes.size()) {
        auto [error, ignored] = co_await asio::async_write(
            *socket_, asio::buffer(bytes.data() + sent, bytes.size() - sent),
            asio::as_tuple(asio::use_awaitable));
        if (error) throw JobFailure(JobFailureCode::crashed, "the media worker is gone");
    }
}

asio::awaitable<Frame> WorkerProcess::read_frame() {
    if (!socket_) throw JobFailure(JobFailureCode::crashed, "the media worker died");
    FrameHeader header;
    auto [read_error, n] = co_await asio::async_read(*socket_, asio::buffer(&header, sizeof header),
                                                     asio::as_tuple(asio::use_awaitable));
    if (read_error) throw JobFailure(JobFailureCode::crashed, "the media worker died");
    const bool small = header.kind != FrameKind::chunk;
    // Checked before the payload is allocated, so a garbled length can't size the string. An
    // unknown kind gets the bound of the small frames and is left for run_on_worker() to reject.
    if (header.magic != FRAME_MAGIC || header.length > (small ? MAX_JOB_PAYLOAD : MAX_CHUNK)) {
        throw JobFailure(JobFailureCode::crashed, "the media worker broke the protocol");
    }
    Frame frame{header.kind, std::string(header.length, '\0')};
    if (header.length > 0) {
        // Fills the whole payload or fails, so a frame cut short by the worker's death is never
        // returned.
        auto [payload_error, m] = co_await asio::async_read(*socket_, asio::buffer(frame.payload),
                                                            asio::as_tuple(asio::use_awaitable));
        if (payload_error) throw JobFailure(JobFailureCode::crashed, "the media worker died");
    }
    co_return frame;
}

}  // namespace tarvelin::media
