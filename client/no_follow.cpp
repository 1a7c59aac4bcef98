// Opening files without following symbolic links, and ending the process from any thread.
#include "client/no_follow.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    else if (strcmp(mode, "ab") == 0)
        flags = O_WRONLY | O_CREAT | O_APPEND;
    else
        return nullptr;
    const int fd = open_no_follow(path, flags, 0666);
    if (fd < 0)
        return nullptr;
    FILE *file = fdopen(fd, mode);
    if (file == nullptr)
        close(fd);
    return file;
}

void exit_flushed(int status) {
    fflush(nullptr);
    _exit(status);
}
