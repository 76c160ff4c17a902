#pragma once

// openat2(2), which glibc doesn't wrap: `path` opened from `dirfd` with `flags` (O_*) under the
// `resolve` rules (RESOLVE_*). The descriptor, or -1 with errno (ENOSYS before Linux 5.6; EAGAIN
// under RESOLVE_CACHED when the lookup would need the disk).

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace tarvelin {

inline int openat2_fd(int dirfd, const char* path, std::uint64_t flags, std::uint64_t resolve) {
    open_how how{};
    how.flags = flags;
    how.resolve = resolve;
    return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

}  // namespace tarvelin
