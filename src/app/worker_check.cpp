/*
 * Runs a program once as a child process and turns the outcome into either nothing or a sentence
 * for the operator. Cheap file checks come first, so that the common mistakes get a plain message.
 * The child's standard error then comes back through a pipe, and its text joins the exit status or
 * signal in the message. Both ends of the pipe belong to UniqueFd objects, which close them on the
 * early returns too.
 */
#include "app/worker_check.hpp"

#include "common/os_error.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

extern char** environ;

namespace tarvelin::app {

std::optional<std::string> check_media_worker(const std::filesystem::path& program) {
    std::string name = program.string();
    if (::access(name.c_str(), F_OK) != 0) {
        return "cannot start the media worker " + name + ": no such file";
    }
    if (::access(name.c_str(), X_OK) != 0) {
        return "cannot start the media worker " + name + ": not executable";
    }
    int pipe_fds[2];
    // Close-on-exec keeps the two original descriptors out of the child; the copy that dup2 puts
    // on descriptor 2 doesn't inherit the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return "cannot start the media worker " + name + ": " + std::strerror(errno);
    }
    UniqueFd reading(pipe_fds[0]);
    UniqueFd writing(pipe_fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input and ordinary output go to /dev/null, so the pipe carries standard error alone.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writing.get(), 2);
    std::string check = "--self-check";
    std::vector<char*> argv{name.data(), check.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so the message below uses that value and not
    // errno.
    const int spawned = ::posix_spawn(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return "cannot start the media worker " + name + ": " + std::strerror(spawned);
    }
    // The parent must give up its writing end: while it stays open, read can't report the end of
    // the stream after the child exits.
    writing.reset();

    // What it says, until it exits (its end of the pipe closes) or the time is up.
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd wait{reading.get(), POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
        char buffer[512];
        const ssize_t got = ::read(reading.get(), buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        // Output past the cap is still read but dropped, so a talkative child isn't stuck on a
        // full pipe. The test precedes the append, so the text can reach 4095 + 512 = 4607 bytes.
        if (said.size() < 4096) said.append(buffer, static_cast<std::size_t>(got));
    }
    // The kill must precede waitpid, which would otherwise wait for a child that is still running.
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    if (timed_out) return "the media worker " + name + " did not finish its start-up check";
    // Exit status 0 is a pass even if the child wrote something; that text is then discarded.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    // A child that writes "no library" and exits with 3 yields "exit status 3: no library".
    std::string why = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                          : "exit status " + std::to_string(WEXITSTATUS(status));
    if (!said.empty()) why += ": " + said;
    return "the media worker " + name + " fails to start (" + why + ")";
}

}  // namespace tarvelin::app
