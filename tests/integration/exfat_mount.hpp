#pragma once

// A fresh exFAT image mounted through Debian's exfat-fuse: a file system that ignores letter
// case and gives each spelling of a name its own inode number (the FUSE library numbers its
// nodes by the name they were looked up by). As root exfat-fuse mounts only a block device, so
// the image is attached to a loop device first.

#include "../support/run_command.hpp"
#include "casefold_mount.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace tarvelin::testing {

class ExfatMount {
  public:
    ExfatMount(const fs::path& image, fs::path mountpoint) : mountpoint_(std::move(mountpoint)) {
        if (::geteuid() != 0) {
            why_ = "mounting an exFAT image through exfat-fuse needs root (a loop device)";
            return;
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "/dev/fuse is not available here";
            return;
        }
        for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup"}) {
            const std::string probe =
                std::string("PATH=/usr/sbin:/sbin:/usr/bin:/bin command -v ") + tool +
                " >/dev/null";
            if (std::system(probe.c_str()) != 0) {
                why_ =
                    std::string(tool) +
                    " is missing (packages exfatprogs and exfat-fuse: scripts/install-deps test)";
                return;
            }
        }
        fs::create_directories(mountpoint_);
        {
            const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::ftruncate(fd, 64 << 20) != 0) {
                if (fd >= 0) ::close(fd);
                why_ = "cannot make the image file";
                return;
            }
            ::close(fd);
        }
        const std::string path = "PATH=/usr/sbin:/sbin:/usr/bin:/bin ";
        try {
            run_command(path + "mkfs.exfat '" + image.string() + "' >/dev/null 2>&1");
            loop_ = run_command(path + "losetup -f --show '" + image.string() + "' 2>/dev/null");
            while (!loop_.empty() && (loop_.back() == '\n' || loop_.back() == ' ')) {
                loop_.pop_back();
            }
        } catch (const std::exception& error) {
            loop_.clear();
            why_ = std::string("no loop device for the exFAT image: ") + error.what();
            return;
        }
        if (std::system((path + "mount.exfat-fuse '" + loop_ + "' '" + mountpoint_.string() +
                         "' >/dev/null 2>&1")
                            .c_str()) != 0) {
            why_ = "mount.exfat-fuse failed";
            return;
        }
        for (int i = 0; i < 100 && !is_fuse_mount(mountpoint_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!is_fuse_mount(mountpoint_)) why_ = "the exFAT mount didn't appear";
    }
    ~ExfatMount() {
        if (is_fuse_mount(mountpoint_)) {
            // Lazily: a server's descriptors may still be closing.
            const std::string command = "umount -l '" + mountpoint_.string() + "' 2>/dev/null";
            if (std::system(command.c_str()) != 0) {
                [[maybe_unused]] const int ignored = std::system(
                    ("fusermount -u -z '" + mountpoint_.string() + "' 2>/dev/null").c_str());
            }
        }
        if (!loop_.empty()) {
            // The loop device is freed once the lazy unmount lets go of it; -d marks it so.
            [[maybe_unused]] const int ignored =
                std::system(("losetup -d '" + loop_ + "' 2>/dev/null").c_str());
        }
    }
    ExfatMount(const ExfatMount&) = delete;
    ExfatMount& operator=(const ExfatMount&) = delete;

    const fs::path& path() const { return mountpoint_; }
    // Empty when mounted; otherwise why not.
    const std::string& why_not() const { return why_; }

  private:
    fs::path mountpoint_;
    std::string loop_;
    std::string why_;
};

}  // namespace tarvelin::testing
