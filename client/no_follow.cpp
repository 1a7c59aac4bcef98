// Opening files without following symbolic links, and ending the process from any thread.
#include "client/no_follow.h"

#include "client/debug_log.h"
#include "client/fixed_text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int open_no_follow(const char *path, int flags, int mode) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

namespace {

// Says that path was refused as no regular file; errno becomes EINVAL.
void report_not_regular(const char *path, const char *function) {
    fixed_text message;
    message.assign("Warning in ");
    message.append(function);
    message.append("(), '");
    message.append(path);
    message.append("' is not a regular file, refused.");
    report_message(message.text, msg_runtime, module_runtime);
    errno = EINVAL;
}

// Closes fd when it is not a regular file (nor, with devices_too, a character device such as
// /dev/null), reported, else takes O_NONBLOCK off it again (keeping O_APPEND), so that reads
// and writes of the file's bytes may wait.
int keep_if_regular(int fd, const char *path, const char *function, int status_flags,
                    bool devices_too = false) {
    struct stat status;
    if (fstat(fd, &status) != 0 ||
        !(S_ISREG(status.st_mode) || (devices_too && S_ISCHR(status.st_mode)))) {
        close(fd);
        report_not_regular(path, function);
        return -1;
    }
    if (fcntl(fd, F_SETFL, status_flags) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// open_regular_for_writing, and with devices_too a character device is taken as well.
int open_for_writing(const char *path, int flags, int mode, bool devices_too) {
    // The cut waits until the file is known to be a regular one.
    const int fd = open_no_follow(path, (flags & ~O_TRUNC) | O_NONBLOCK, mode);
    if (fd < 0) {
        if (errno == ENXIO) // a pipe no one reads, a socket, a device without its driver
            report_not_regular(path, "open_regular_for_writing");
        return -1;
    }
    if (keep_if_regular(fd, path, "open_regular_for_writing", flags & O_APPEND, devices_too) < 0)
        return -1;
    struct stat status;
    if ((flags & O_TRUNC) != 0 &&
        (fstat(fd, &status) != 0 || (S_ISREG(status.st_mode) && ftruncate(fd, 0) != 0))) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int open_regular_file(int at, const char *path) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    const int fd = openat(at, path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    return keep_if_regular(fd, path, "open_regular_file", 0);
}

int open_regular_for_writing(const char *path, int flags, int mode) {
    return open_for_writing(path, flags, mode, false);
}

FILE *fopen_no_follow(const char *path, const char *mode, int create_mode) {
    if (mode == nullptr)
        return nullptr;
    if (strcmp(mode, "rb") == 0) {
        const int fd = open_regular_file(AT_FDCWD, path);
        FILE *file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
        if (file == nullptr && fd >= 0)
            close(fd);
        return file;
    }
    int flags;
    if (strcmp(mode, "wb") == 0)
        flags = O_WRONLY | O_CREAT; // cut only once the file is known to be ours
    else if (strcmp(mode, "ab") == 0)
        flags = O_WRONLY | O_CREAT | O_APPEND;
    else
        return nullptr;
    // A device passes (a download may go to /dev/null), a pipe does not.
    const int fd = open_for_writing(path, flags, create_mode, true);
    if (fd < 0)
        return nullptr;
    // No plain file of another user's, even one left open to all (at a fixed path in a
    // shared folder, the log's): it is neither written to nor cut.
    struct stat status;
    if (fstat(fd, &status) != 0 ||
        (S_ISREG(status.st_mode) &&
         (status.st_uid != geteuid() || (mode[0] == 'w' && ftruncate(fd, 0) != 0)))) {
        close(fd);
        return nullptr;
    }
    FILE *file = fdopen(fd, mode);
    if (file == nullptr)
        close(fd);
    return file;
}

void exit_flushed(int status) {
    fflush(nullptr);
    _exit(status);
}
