// Opening files without following symbolic links, and ending the process from any thread.
#include "client/no_follow.h"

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

FILE *fopen_no_follow(const char *path, const char *mode) {
    if (mode == nullptr)
        return nullptr;
    int flags;
    if (strcmp(mode, "rb") == 0)
        flags = O_RDONLY;
    else if (strcmp(mode, "wb") == 0)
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
    // No pipe (another user may be reading it), and for writing no plain file of another
    // user's, even one left open to all: it is neither written to nor cut.
    struct stat status;
    const bool writing = flags != O_RDONLY;
    if (fstat(fd, &status) != 0 || S_ISFIFO(status.st_mode) ||
        (writing && S_ISREG(status.st_mode) && status.st_uid != geteuid()) ||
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
