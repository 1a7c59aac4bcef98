// Side files put in place whole (written, synced, renamed, the folder synced), and small files
// read back whole, neither through a symbolic link.
#include "client/durable_file.h"

#include "client/debug_log.h"
#include "client/no_follow.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

durable_file::durable_file() : fd(-1), file(nullptr), failed(false) {
    target.clear();
    side.clear();
}

durable_file::~durable_file() {
    abandon();
}

int durable_file::begin(const char *path, const char *side_path, int mode) {
    abandon();
    if (path == nullptr || side_path == nullptr) {
        errno = EFAULT;
        return 0;
    }
    target.assign(path);
    side.assign(side_path);
    if (!target.has_room() || !side.has_room()) {
        report_path_too_long("durable_file::begin", target.has_room() ? side_path : path, nullptr);
        errno = ENAMETOOLONG;
        return 0;
    }
    // A link left at the side file's name would let the bytes land elsewhere; a file of
    // another user's there would keep its owner. Neither is written through.
    unlink(side.text);
    fd = open_no_follow(side.text, O_WRONLY | O_CREAT | O_EXCL, mode);
    failed = false;
    return fd >= 0;
}

FILE *durable_file::stream() {
    if (file == nullptr && fd >= 0) {
        file = fdopen(fd, "wb");
        if (file == nullptr)
            failed = true;
    }
    return file;
}

int durable_file::write(const void *bytes, size_t count) {
    if (fd < 0) {
        failed = true;
        return 0;
    }
    if (file != nullptr) {
        if (fwrite(bytes, 1, count, file) != count)
            failed = true;
        return failed ? 0 : 1;
    }
    const char *at = static_cast<const char *>(bytes);
    while (count > 0 && !failed) {
        const ssize_t n = ::write(fd, at, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failed = true;
        else {
            at += n;
            count -= size_t(n);
        }
    }
    return failed ? 0 : 1;
}

int durable_file::commit() {
    if (fd < 0)
        return 0;
    // A full disk shows in the flush or the sync: a cut file is never renamed into place.
    bool ok = !failed;
    if (file != nullptr)
        ok = fflush(file) == 0 && !ferror(file) && ok;
    ok = ok && fsync(fd) == 0;
    const int closed = file != nullptr ? fclose(file) : close(fd);
    file = nullptr;
    fd = -1;
    ok = ok && closed == 0 && rename(side.text, target.text) == 0;
    if (!ok) {
        unlink(side.text);
        return 0;
    }
    return sync_parent_folder(target.text);
}

void durable_file::abandon() {
    if (fd < 0)
        return;
    if (file != nullptr)
        fclose(file);
    else
        close(fd);
    file = nullptr;
    fd = -1;
    unlink(side.text);
}

int durable_side_path(const char *path, fixed_text *side) {
    side->assign(path != nullptr ? path : "");
    side->append(durable_side_suffix);
    if (path != nullptr && side->has_room())
        return 1;
    if (path != nullptr)
        report_path_too_long("durable_side_path", path, durable_side_suffix);
    side->length = fixed_text::overflowed;
    return 0;
}

void report_path_too_long(const char *function, const char *head, const char *tail) {
    // The start tells which path it was; the whole of one that long would drown the line.
    constexpr size_t shown = 160;
    fixed_text message;
    message.assign("Error in ");
    message.append(function);
    message.append("(), path '");
    const char *h = head != nullptr ? head : "";
    for (size_t i = 0; h[i] != '\0' && i < shown; ++i)
        message.append_char(h[i]);
    if (strlen(h) > shown)
        message.append("...");
    if (tail != nullptr)
        message.append(tail);
    message.append("' is too long, refused.");
    report_message(message.text, msg_runtime, module_runtime);
}

int sync_parent_folder(const char *path) {
    if (path == nullptr)
        return 0;
    fixed_text folder;
    folder.assign(path);
    if (!folder.has_room())
        return 0; // cut, it would be another folder
    char *slash = strrchr(folder.text, '/');
    if (slash == nullptr)
        folder.assign(".");
    else
        slash[slash == folder.text ? 1 : 0] = '\0';
    const int dir = open(folder.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return 0;
    const int synced = sync_folder(dir);
    close(dir);
    return synced;
}

int sync_folder(int descriptor) {
    // Some file systems keep no folder to sync and say so; the rename is then as lasting
    // as they make it.
    return fsync(descriptor) == 0 || errno == EINVAL || errno == ENOTSUP ? 1 : 0;
}

int32_t read_small_file(const char *path, char *buffer, int32_t capacity) {
    if (buffer == nullptr || capacity < 0) {
        errno = EINVAL;
        return -1;
    }
    const int fd = open_regular_file(AT_FDCWD, path);
    if (fd < 0)
        return -1;
    int32_t length = 0;
    while (length < capacity) {
        const ssize_t n = read(fd, buffer + length, size_t(capacity - length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
        if (n == 0)
            break;
        length += int32_t(n);
    }
    close(fd);
    return length;
}
