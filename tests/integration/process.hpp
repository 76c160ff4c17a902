#pragma once

// Runs the real tarvelin binary as a child process, for what only a process shows:
// environment, start-up lines, listeners, exit codes and signals.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvelin::testing {

class ChildProcess {
  public:
    // Starts the binary with exactly `environment` (NAME=value entries), its standard error
    // going to a file.
    ChildProcess(const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    std::string stderr_text() const;
    // Waits until standard error holds `text`; false on timeout or exit.
    bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout);
    // Waits for the exit; the exit status, or nothing on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    void signal(int number);

  private:
    int pid_ = -1;
    std::filesystem::path stderr_path_;
    std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_port();

}  // namespace tarvelin::testing
