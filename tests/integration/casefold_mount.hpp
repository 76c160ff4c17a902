/*
 * Runs the pass-through as a child process, waits until the system reports a FUSE mount at the
 * mount point, and unmounts and ends the child on destruction. Failing to mount throws nothing
 * here: the reason is kept, and the owner has to read it before using the mount point, which may
 * otherwise be a plain folder or not exist.
 */
#pragma once

// A folder shown through the case-folding FUSE pass-through of our own
// (tests/support/casefold_fs.c): a library on a file system that ignores letter case.

#include "harness.hpp"
#include "process.hpp"

#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace tarvelin::testing {

inline constexpr long FUSE_SUPER_MAGIC = 0x65735546;

// statfs describes the file system holding the path, so until the mount appears an ordinary folder
// gives its parent's type.
inline bool is_fuse_mount(const fs::path& path) {
    struct statfs status {};
    return ::statfs(path.c_str(), &status) == 0 && status.f_type == FUSE_SUPER_MAGIC;
}

// `source` shown at `mountpoint` by the case-folding pass-through, for the object's lifetime.
class CaseFoldingMount {
  public:
    CaseFoldingMount(const fs::path& source, fs::path mountpoint)
        : mountpoint_(std::move(mountpoint)) {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            // Returning before the child is started leaves process_ null, which tells the
            // destructor that there is nothing to undo.
            why_ = "/dev/fuse is not available here";
            return;
        }
        if (!fs::exists(CASEFOLD_FS)) {
            why_ = "the case-folding file system wasn't built (libfuse3-dev missing)";
            return;
        }
        fs::create_directories(source);
        fs::create_directories(mountpoint_);
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{CASEFOLD_FS, source.string(), mountpoint_.string()},
            std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
        // Up to 100 waits of 50 ms, so about five seconds.
        for (int i = 0; i < 100 && !is_fuse_mount(mountpoint_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!is_fuse_mount(mountpoint_)) {
            why_ = "the FUSE mount didn't appear: " + process_->stderr_text();
        }
    }
    ~CaseFoldingMount() {
        if (!process_) return;
        if (is_fuse_mount(mountpoint_)) {
            // -z detaches the mount even while something still has files open in it.
            const std::string command = "fusermount3 -u -z '" + mountpoint_.string() + "'";
            if (std::system(command.c_str()) != 0) process_->signal(SIGTERM);
        }
        if (!process_->wait_exit(std::chrono::seconds(5))) process_->signal(SIGKILL);
        // The second wait collects the child after a kill.
        process_->wait_exit(std::chrono::seconds(5));
    }
    CaseFoldingMount(const CaseFoldingMount&) = delete;
    CaseFoldingMount& operator=(const CaseFoldingMount&) = delete;

    // Empty when mounted; otherwise why not.
    const std::string& why_not() const { return why_; }

  private:
    fs::path mountpoint_;
    std::unique_ptr<ChildProcess> process_;
    std::string why_;
};

}  // namespace tarvelin::testing
