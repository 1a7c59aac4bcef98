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

int open_regular_file(int at, const char *path) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    const int fd = openat(at, path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        fixed_text message;
        message.assign("Warning in open_regular_file(), '");
        message.append(path);
        message.append("' is not a regular file, refused.");
        report_message(message.text, msg_runtime, module_runtime);
        errno = EINVAL;
        return -1;
    }
    if (fcntl(fd, F_SETFL, 0) != 0) { // reads of the file's bytes may wait again
        close(fd);
        return -1;
    }
    return fd;
}

FILE *fopen_no_follow(const char *path, const char *mode) {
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
    // Not blocking in the open: a named pipe planted at a fixed path (the log's, in a
    // shared folder) would otherwise hold the caller until someone reads it.
    const int fd = open_no_follow(path, flags | O_NONBLOCK, 0666);
    if (fd < 0)
        return nullptr;
    // No pipe (another user may be reading it), and no plain file of another user's, even
    // one left open to all: it is neither written to nor cut.
    struct stat status;
    if (fstat(fd, &status) != 0 || S_ISFIFO(status.st_mode) ||
        (S_ISREG(status.st_mode) && status.st_uid != geteuid()) ||
        fcntl(fd, F_SETFL, flags & O_APPEND) != 0 ||
        (mode[0] == 'w' && S_ISREG(status.st_mode) && ftruncate(fd, 0) != 0)) {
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
