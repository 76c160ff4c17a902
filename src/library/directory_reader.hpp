#pragma once

#include "common/dir_identity.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::library {

using tarvelin::DirIdentity;

struct DirEntry {
    std::string name;
    unsigned char type;  // DT_* as readdir reports it; DT_UNKNOWN on file systems that don't
};

struct DirListing {
    DirIdentity identity;
    std::vector<DirEntry> entries;  // in the file system's order, without "." and ".."
};

// Throws std::filesystem::filesystem_error naming `path`, with `error` (an errno value).
[[noreturn]] void fail_on_path(const char* what, const std::string& path, int error);

// Calls visit(name, d_type) for every entry of the open directory `fd` ("." and ".." too),
// read with getdents64 straight into a buffer; `path` names the directory in errors.
template <class Visit>
void visit_entries(int fd, const std::string& path, Visit&& visit) {
    alignas(dirent64) char buffer[32 * 1024];
    for (;;) {
        ssize_t filled = ::getdents64(fd, buffer, sizeof buffer);
        if (filled < 0) {
            if (errno == EINTR) continue;
            fail_on_path("cannot read directory", path, errno);
        }
        if (filled == 0) return;
        for (ssize_t offset = 0; offset < filled;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            visit(entry->d_name, entry->d_type);
        }
    }
}

// Reads a whole directory at once and closes it before returning, so that a deep walk holds no
// descriptors open. Throws std::filesystem::filesystem_error when it can't be opened or read.
DirListing read_directory(const std::string& path);

// The status of `path` with symbolic links followed. None for a link that leads nowhere (its
// target is missing or the links loop): such a link is neither a file nor a directory. Throws
// std::filesystem::filesystem_error for anything else, a vanished entry included.
std::optional<struct stat> status_following_links(const std::string& path);

// Whether a directory entry is a directory, a link to one counting as what it points to.
bool is_directory_entry(const std::string& parent, const DirEntry& entry);

// A name for a log line: bytes that are not part of valid UTF-8 written as \xNN.
std::string printable_name(std::string_view name);

}  // namespace tarvelin::library
