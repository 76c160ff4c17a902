// A pass-through file system that ignores letter case, as exFAT, NTFS, vfat and SMB shares do:
// every spelling of a name reaches the entry stored under its first spelling, and reports that
// entry's own inode number. Made for tests only.
//
//   casefold_fs SOURCE MOUNTPOINT [fuse options]   (runs in the foreground; fusermount3 -u ends it)
//
// Names are compared with ASCII letters folded; other bytes must match exactly. Like vfat it
// has no unnamed temporary files (O_TMPFILE).
#define _GNU_SOURCE
// Selects the libfuse 3 API, and with it the callback signatures used below, such as getattr with
// `fi` and rename with `flags`. It has to be defined before fuse.h is included.
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

// Set once in main before fuse_main starts and only read after that, so libfuse's worker threads
// share it without a lock. The callbacks pass it to the *at calls as the base directory, which is
// why fold returns relative paths.
static int source_fd = -1;

// Resolves `path` ("/a/B/c") below the source to the stored spelling of each component, into
// `out` (relative, "." for the root). A component with no match keeps the given spelling, and
// so does everything after it. Returns 0, or -ENAMETOOLONG.
static int fold(const char* path, char* out, size_t size) {
    // `stored` is a complete path after each component, and `used` counts its characters without
    // the final NUL. For "/Docs/A.TXT" over an entry docs/a.txt it grows from "." to "./docs" to
    // "./docs/a.txt", and `used` from 1 to 6 to 12.
    char stored[PATH_MAX] = ".";
    size_t used = 1;
    int missing = 0;
    const char* p = path;
    while (*p != '\0') {
        while (*p == '/') ++p;
        // Reached for the root, which leaves ".", and after trailing slashes.
        if (*p == '\0') break;
        const char* end = strchr(p, '/');
        size_t length = end ? (size_t)(end - p) : strlen(p);
        char name[NAME_MAX + 1];
        if (length > NAME_MAX) return -ENAMETOOLONG;
        memcpy(name, p, length);
        name[length] = '\0';
        if (!missing) {
            // The exact spelling first; otherwise the first entry equal but for case.
            struct stat st;
            char candidate[PATH_MAX + NAME_MAX + 2];
            snprintf(candidate, sizeof candidate, "%s/%s", stored, name);
            // The exact name goes first because the source may hold both "a" and "A", and each
            // must then reach its own entry. The link itself is tested, so a dangling symbolic
            // link counts as present.
            if (fstatat(source_fd, candidate, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                int dir = openat(source_fd, stored, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                // On success the stream owns `dir` and closedir closes both; when fdopendir fails
                // the descriptor is still ours to close.
                DIR* stream = dir >= 0 ? fdopendir(dir) : NULL;
                int found = 0;
                if (stream) {
                    struct dirent* entry;
                    while ((entry = readdir(stream)) != NULL) {
                        if (strcasecmp(entry->d_name, name) == 0) {
                            // Names equal but for ASCII case have the same length, so this fits
                            // and `length` stays right for the copy below.
                            strcpy(name, entry->d_name);
                            found = 1;
                            break;
                        }
                    }
                    closedir(stream);
                } else if (dir >= 0) {
                    close(dir);
                }
                // Not an error here: mkdir, create and a rename target need the new name as given,
                // and an operation on an existing entry gets its ENOENT from the call that
                // follows.
                if (!found) missing = 1;
            }
        }
        // Room for the slash, the name and the NUL: with `used` 1 and a name of 5 that is 8 bytes.
        if (used + 1 + length + 1 > sizeof stored) return -ENAMETOOLONG;
        stored[used++] = '/';
        memcpy(stored + used, name, length + 1);
        used += length;
        p += length;
    }
    if (used + 1 > size) return -ENAMETOOLONG;
    memcpy(out, stored, used + 1);
    return 0;
}

// Declares the buffer `name` in the caller's scope and returns from the caller when folding fails,
// so it suits functions that return a negative errno. `folded` lives inside the block, which lets
// rename and link use the macro twice.
#define FOLD(path, name)                              \
    char name[PATH_MAX];                              \
    do {                                              \
        int folded = fold(path, name, sizeof name);   \
        if (folded != 0) return folded;               \
    } while (0)

static void* cf_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    cfg->use_ino = 1;  // every spelling reports the stored entry's inode
    // With the timeouts at 0 the kernel asks again each time. Otherwise, after "a" is removed, a
    // cached "A" could still seem to exist, and after "File" is created, a cached miss for "file"
    // could hide it.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return NULL;
}

static int cf_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    // An open file is answered through its descriptor, which stays right even if the name has
    // since been changed or removed.
    if (fi != NULL) return fstat((int)fi->fh, st) == 0 ? 0 : -errno;
    FOLD(path, real);
    return fstatat(source_fd, real, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int cf_readlink(const char* path, char* buffer, size_t size) {
    FOLD(path, real);
    // readlinkat adds no NUL, so one byte is kept back for it; a longer target is cut to size - 1
    // bytes.
    ssize_t n = readlinkat(source_fd, real, buffer, size - 1);
    if (n < 0) return -errno;
    buffer[n] = '\0';
    return 0;
}

static int cf_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    FOLD(path, real);
    int dir = openat(source_fd, real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -errno;
    DIR* stream = fdopendir(dir);
    if (stream == NULL) {
        // Saved first, since close may overwrite errno.
        int error = errno;
        close(dir);
        return -error;
    }
    struct dirent* entry;
    while ((entry = readdir(stream)) != NULL) {
        struct stat st;
        memset(&st, 0, sizeof st);
        // Needed with use_ino, so that a listing gives the same inode numbers as getattr. The type
        // bits come from d_type, and an unknown type becomes mode 0.
        st.st_ino = entry->d_ino;
        st.st_mode = (mode_t)(DTTOIF(entry->d_type));
        // Offset 0 tells libfuse that the whole directory is delivered in this one call, which is
        // why the `offset` argument can be ignored.
        if (filler(buffer, entry->d_name, &st, 0, 0) != 0) break;
    }
    closedir(stream);
    return 0;
}

static int cf_mkdir(const char* path, mode_t mode) {
    // If "docs" exists, a request for "Docs" folds to it and fails with EEXIST, as on a
    // case-insensitive disk.
    FOLD(path, real);
    return mkdirat(source_fd, real, mode) == 0 ? 0 : -errno;
}

static int cf_unlink(const char* path) {
    FOLD(path, real);
    return unlinkat(source_fd, real, 0) == 0 ? 0 : -errno;
}

static int cf_rmdir(const char* path) {
    FOLD(path, real);
    return unlinkat(source_fd, real, AT_REMOVEDIR) == 0 ? 0 : -errno;
}

// Only the link's own path is folded; the target is stored as given, and its case is ignored
// later, when a lookup follows it.
static int cf_symlink(const char* target, const char* path) {
    FOLD(path, real);
    return symlinkat(target, source_fd, real) == 0 ? 0 : -errno;
}

// Both names are folded, so renaming "a" onto an existing "B" stored as "b" replaces "b". Renaming
// "a" to "A" resolves both to "a", and with no flags it succeeds and leaves the stored spelling
// alone.
static int cf_rename(const char* from, const char* to, unsigned int flags) {
    FOLD(from, real_from);
    FOLD(to, real_to);
    return renameat2(source_fd, real_from, source_fd, real_to, flags) == 0 ? 0 : -errno;
}

static int cf_link(const char* from, const char* to) {
    FOLD(from, real_from);
    FOLD(to, real_to);
    return linkat(source_fd, real_from, source_fd, real_to, 0) == 0 ? 0 : -errno;
}

static int cf_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    if (fi != NULL) return fchmod((int)fi->fh, mode) == 0 ? 0 : -errno;
    FOLD(path, real);
    return fchmodat(source_fd, real, mode, 0) == 0 ? 0 : -errno;
}

static int cf_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    if (fi != NULL) return ftruncate((int)fi->fh, size) == 0 ? 0 : -errno;
    FOLD(path, real);
    int fd = openat(source_fd, real, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    // The result is worked out before close, which could change errno.
    int result = ftruncate(fd, size) == 0 ? 0 : -errno;
    close(fd);
    return result;
}

static int cf_utimens(const char* path, const struct timespec times[2],
                      struct fuse_file_info* fi) {
    if (fi != NULL) return futimens((int)fi->fh, times) == 0 ? 0 : -errno;
    FOLD(path, real);
    return utimensat(source_fd, real, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int cf_open(const char* path, struct fuse_file_info* fi) {
    FOLD(path, real);
    int fd = openat(source_fd, real, (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
    if (fd < 0) return -errno;
    // The descriptor travels in `fh` to read, write, fsync and the `fi` branches above, until
    // cf_release closes it.
    fi->fh = (uint64_t)fd;
    return 0;
}

// A name with no match is created in the given spelling, which becomes the stored one. A match in
// another case opens that entry instead, unless the flags include O_EXCL.
static int cf_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    FOLD(path, real);
    int fd = openat(source_fd, real, fi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int cf_read(const char* path, char* buffer, size_t size, off_t offset,
                   struct fuse_file_info* fi) {
    (void)path;
    // pread takes its own offset, so parallel requests on one descriptor don't disturb each
    // other's position.
    ssize_t n = pread((int)fi->fh, buffer, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int cf_write(const char* path, const char* buffer, size_t size, off_t offset,
                    struct fuse_file_info* fi) {
    (void)path;
    ssize_t n = pwrite((int)fi->fh, buffer, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int cf_statfs(const char* path, struct statvfs* st) {
    (void)path;
    return fstatvfs(source_fd, st) == 0 ? 0 : -errno;
}

static int cf_release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int cf_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)path;
    int result = datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh);
    return result == 0 ? 0 : -errno;
}

static const struct fuse_operations operations = {
    .getattr = cf_getattr,
    .readlink = cf_readlink,
    .mkdir = cf_mkdir,
    .unlink = cf_unlink,
    .rmdir = cf_rmdir,
    .symlink = cf_symlink,
    .rename = cf_rename,
    .link = cf_link,
    .chmod = cf_chmod,
    .truncate = cf_truncate,
    .open = cf_open,
    .read = cf_read,
    .write = cf_write,
    .statfs = cf_statfs,
    .release = cf_release,
    .fsync = cf_fsync,
    .readdir = cf_readdir,
    .init = cf_init,
    .create = cf_create,
    .utimens = cf_utimens,
};

int main(int argc, char* argv[]) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s SOURCE MOUNTPOINT [fuse options]\n", argv[0]);
        return 2;
    }
    // Opened before mounting, so the descriptor still reaches the source if the mount covers that
    // directory.
    source_fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source_fd < 0) {
        perror(argv[1]);
        return 1;
    }
    // fuse_main sees: program, mountpoint, -f (foreground), the rest.
    char** args = calloc((size_t)argc + 2, sizeof *args);
    // The list takes `argc` entries, since SOURCE is dropped and "-f" added; the two spare zeroed
    // slots keep it null-terminated.
    int count = 0;
    args[count++] = argv[0];
    args[count++] = argv[2];
    args[count++] = "-f";
    for (int i = 3; i < argc; ++i) args[count++] = argv[i];
    int result = fuse_main(count, args, &operations, NULL);
    free(args);
    return result;
}
