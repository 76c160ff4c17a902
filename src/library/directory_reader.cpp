/*
 * Reads directories and classifies their entries for callers that walk a tree. The type reported
 * with an entry is used where it settles the question, and a stat call is made only for links and
 * unknown types. Failures carry the path and the errno value in a filesystem_error, except for
 * dangling links, which count as having no status.
 */
#include "library/directory_reader.hpp"

#include "common/text.hpp"
#include "common/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace tarvelin::library {

void fail_on_path(const char* what, const std::string& path, int error) {
    throw std::filesystem::filesystem_error(what, std::filesystem::path(path),
                                            std::error_code(error, std::generic_category()));
}

DirListing read_directory(const std::string& path) {
    // getdents64 on our own descriptor rather than opendir: a walk reads thousands of
    // directories per request, and the stream's extra fcntl and fstat calls are a third of its
    // system calls.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) fail_on_path("cannot open directory", path, errno);

    DirListing listing;
    struct stat status;
    if (::fstat(fd.get(), &status) != 0) fail_on_path("cannot examine directory", path, errno);
    // Taken from the open descriptor, so identity and entries belong to the same directory even if
    // the path is renamed meanwhile.
    listing.identity = {status.st_dev, status.st_ino};

    visit_entries(fd.get(), path, [&listing](std::string_view name, unsigned char type) {
        if (name != "." && name != "..") listing.entries.push_back({std::string(name), type});
    });
    return listing;
}

std::optional<struct stat> status_following_links(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) == 0) return status;
    // Saved first, since the lstat() below can overwrite errno.
    int error = errno;
    // Each of these can come from a broken link, ENOTDIR when its target runs through a regular
    // file. The lstat() tells such a link from an entry that has vanished.
    if (error == ENOENT || error == ELOOP || error == ENOTDIR) {
        struct stat link;
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return std::nullopt;
    }
    fail_on_path("cannot examine", path, error);
}

bool is_directory_entry(const std::string& parent, const DirEntry& entry) {
    switch (entry.type) {
        case DT_DIR:
            return true;
        case DT_LNK:
        // A link's own type says nothing of its target, so both cases need the followed status; a
        // dangling link gives false.
        case DT_UNKNOWN: {
            auto status = status_following_links(parent + "/" + entry.name);
            return status && S_ISDIR(status->st_mode);
        }
        default:
            return false;
    }
}

std::string printable_name(std::string_view name) {
    if (is_valid_utf8(name)) return std::string(name);
    // Copy the valid sequences and escape the rest, one byte at a time.
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        std::size_t run = 1;
        auto lead = static_cast<unsigned char>(name[i]);
        // The lead byte gives the sequence length, so 0xE4 asks for 3 bytes. Other bytes keep a
        // run of 1.
        if (lead >= 0xC2 && lead <= 0xF4) run = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The length test comes first for a sequence cut off at the end: in "a" E4 B8 only two of
        // three bytes remain, so the result is a\xE4\xB8.
        if (i + run <= name.size() && is_valid_utf8(name.substr(i, run))) {
            out.append(name.substr(i, run));
            i += run;
        } else {
            // Room for the backslash, the x, two hex digits and the terminator.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(name[i]));
            out += escaped;
            ++i;
        }
    }
    return out;
}

}  // namespace tarvelin::library
