#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace tarvelin {

// A file's identity on disk; two paths that reach the same directory (through links, bind
// mounts, or another letter case on a file system that ignores case) share it.
struct DirIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const DirIdentity&) const = default;
};

inline DirIdentity identity_of(const struct stat& status) {
    return {status.st_dev, status.st_ino};
}

}  // namespace tarvelin
