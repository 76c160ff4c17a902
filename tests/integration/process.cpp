/*
 * Forks and executes a program, sends its standard error to a temporary file, and lets a test poll
 * that file and the exit status. wait_for_stderr rereads the file and calls wait_exit to notice an
 * early end. wait_exit stores the result of a successful reap in status_, which the destructor
 * checks to decide whether a process is left to kill. free_port stands apart and gets an unused
 * loopback port from the kernel.
 */
#include "process.hpp"

#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace tarvelin::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment) {
    char pattern[] = "/tmp/tarvelin-child-stderr-XXXXXX";
    int err_fd = ::mkstemp(pattern);
    if (err_fd < 0) throw std::runtime_error("mkstemp failed");
    stderr_path_ = pattern;
    // Both arrays are built before the fork, so the child makes only system calls until execve.
    // They point into the caller's strings and end in the null pointer execve requires.
    std::vector<char*> argv, envp;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    // If execve fails, _exit(127) ends the child without running exit handlers copied from the
    // parent, and wait_exit reports 127.
    if (pid_ == 0) {
        ::dup2(err_fd, STDERR_FILENO);
        int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(err_fd);
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

ChildProcess::~ChildProcess() {
    // An empty status_ means nobody has reaped the child yet.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove(stderr_path_, ignored);
}

std::string ChildProcess::stderr_text() const {
    return read_file(stderr_path_);
}

bool ChildProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stderr_text().find(text) != std::string::npos) return true;
        // A zero timeout checks once. The child may have written the text between the read above
        // and its exit, so one last read decides.
        if (wait_exit(std::chrono::milliseconds(0))) {
            return stderr_text().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The deadline is tested after the body, so even a zero timeout asks waitpid once.
    do {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A death by signal becomes 128 plus its number, as in shells: SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

void ChildProcess::signal(int number) {
    ::kill(pid_, number);
}

unsigned short free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port stays zero, which makes bind choose a free one; getsockname then reports it.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace tarvelin::testing
