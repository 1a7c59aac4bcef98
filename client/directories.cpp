// Directory trees, the writeable-directory proof, the updater's lock file and the image boot.
#include "client/directories.h"

#include "client/debug_log.h"
#include "client/durable_file.h"
#include "client/launcher_files.h"
#include "client/no_follow.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

bool is_path_separator(char c) {
    return c == '/' || c == '\\';
}

// mkdir that also accepts an existing directory (but not a plain file of that name).
bool make_one_directory(const char *path, mode_t mode) {
    if (mkdir(path, mode) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// "<head>  Return code %d, error code %d. Filename: <path>" reported as a run-time failure.
void report_boot_failure(const char *head, int result, int error_code, const char *path) {
    char numbers[200];
    snprintf(numbers, sizeof numbers, "%s  Return code %d, error code %d.", head, result,
             error_code);
    fixed_text message;
    message.clear();
    message.append(numbers);
    message.append(" Filename: ");
    message.append(path);
    report_message(message.text, msg_runtime, module_runtime);
}

} // namespace

int qorl_is_private_directory(const char *path) {
    struct stat st;
    if (path == nullptr || lstat(path, &st) != 0)
        return 0;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int qorl_open_directory_below(const char *base, const char *relative, mode_t mode,
                              const char **leaf) {
    if (base == nullptr || relative == nullptr)
        return -1;
    int dir = open_no_follow(base[0] != '\0' ? base : ".", O_RDONLY | O_DIRECTORY, 0);
    const char *p = relative;
    for (;;) {
        while (is_path_separator(*p))
            ++p;
        const char *end = p;
        while (*end != '\0' && !is_path_separator(*end))
            ++end;
        // "." and ".." would lead out of or back above the folder: the walk stays below.
        const bool dots =
            (end - p == 1 && p[0] == '.') || (end - p == 2 && p[0] == '.' && p[1] == '.');
        if (dir >= 0 && dots) {
            close(dir);
            return -1;
        }
        if (dir < 0 || *end == '\0')
            break;
        fixed_text component;
        component.clear();
        for (const char *c = p; c < end; ++c)
            component.append_char(*c);
        if (!component.has_room()) { // cut, it would be another folder
            close(dir);
            return -1;
        }
        // A link in the way, even to a folder, is refused rather than walked through.
        if (mkdirat(dir, component.text, mode) != 0 && errno != EEXIST) {
            close(dir);
            return -1;
        }
        const int next =
            openat(dir, component.text, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        dir = next;
        p = end;
    }
    if (leaf != nullptr)
        *leaf = p;
    return dir;
}

int qorl_rename_below(const char *from, const char *base, const char *relative) {
    const char *leaf = nullptr;
    const int dir = qorl_open_directory_below(base, relative, 0700, &leaf);
    if (dir < 0)
        return 0;
    const int renamed = leaf[0] != '\0' && renameat(AT_FDCWD, from, dir, leaf) == 0;
    close(dir);
    return renamed;
}

int qorl_recursive_mkdir(const char *path, mode_t mode, fixed_text *error_text) {
    if (path == nullptr) {
        report_message("Error in qorl_recursive_mkdir(), NULL path.", msg_usage, module_runtime);
        return 0;
    }
    fixed_text built;
    built.clear();
    const char *p = path;
    if (is_path_separator(*p)) {
        built.append("/");
        ++p;
    }
    fixed_text component;
    for (;;) {
        while (is_path_separator(*p))
            ++p;
        if (*p == '\0')
            return 1;
        component.clear();
        while (*p != '\0' && !is_path_separator(*p))
            component.append_char(*p++);
        if (*p == '\0')
            return 1; // the last component names a file (or is left to the caller)
        built.append(component.text);
        if (!component.has_room() || !built.has_room()) { // cut, it would be another folder
            report_path_too_long("qorl_recursive_mkdir", path, nullptr);
            return 0;
        }
        if (!make_one_directory(built.text, mode)) {
            if (error_text != nullptr)
                error_text->append(built.text);
            return 0;
        }
        built.append("/");
    }
}

int qorl_create_and_check_writeable_directory(const char *path, mode_t /*mode*/,
                                              fixed_text *error_text) {
    if (path == nullptr) {
        report_message("Error in qorl_create_and_check_writeable_directory(), NULL path.",
                       msg_usage, module_runtime);
        return 0;
    }
    // The probe's path is made whole before any folder: cut, it would be another file.
    fixed_text test_path;
    test_path.clear();
    if (*path != '\0') {
        test_path.append(path);
        test_path.append("/");
    }
    test_path.append(writeable_probe_name);
    if (!test_path.has_room()) {
        report_path_too_long("qorl_create_and_check_writeable_directory", path,
                             writeable_probe_name);
        if (error_text != nullptr)
            error_text->append(path);
        return 0;
    }
    if (*path != '\0' && !qorl_recursive_mkdir(test_path.text, 0700, error_text))
        return 0;
    // A folder that someone else owns or may write could hold links to the player's files.
    if (*path != '\0' && !qorl_is_private_directory(path)) {
        if (error_text != nullptr)
            error_text->append(path);
        return 0;
    }
    // A pipe or anything else planted at the probe's name fails the proof without a wait.
    const int test_fd =
        open_regular_for_writing(test_path.text, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (test_fd < 0) {
        if (error_text != nullptr)
            error_text->append(test_path.text);
        return 0;
    }
    close(test_fd);
    unlink(test_path.text);
    return 1;
}

int lock_file_acquire(const char *path) {
    if (path == nullptr)
        return lock_file_unopenable;
    int fd = open_regular_for_writing(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        return lock_file_unopenable;
    if (lockf(fd, F_TLOCK, 0) == 0)
        return fd;
    close(fd);
    return -1;
}

int lock_file_release(int fd) {
    if (fd < 0)
        return 0;
    int unlocked = lockf(fd, F_ULOCK, 0) == 0;
    close(fd);
    return unlocked;
}

void qorl_boot_exec(const char *path, char *const argv[]) {
    int result = -1;
    int error_code = EFAULT;
    // The image is opened without following a link, so the chmod cannot reach a file
    // outside the folder and a link there is refused before the exec (which looks the name
    // up again; the folder is the player's own). An image already of mode 0700 is left as
    // it is: a read-only folder still boots.
    const int image = open_regular_file(AT_FDCWD, path);
    if (image >= 0) {
        struct stat st;
        result = fstat(image, &st) == 0 && (st.st_mode & 07777) == 0700 ? 0 : fchmod(image, 0700);
        error_code = errno;
        close(image);
    } else {
        error_code = errno;
    }
    if (result != 0) {
        report_boot_failure("Error in qorl_boot_exec(), chmod failed.", result, error_code, path);
        return;
    }
    fixed_text message;
    message.clear();
    message.append("qorl_boot_exec() - trying to boot image '");
    message.append(path);
    message.append("'");
    report_message(message.text, msg_trace, module_runtime);
    fflush(nullptr);

    result = execv(path, argv);
    error_code = errno;
    report_boot_failure("Error in qorl_boot_exec(), exec failed.", result, error_code, path);
    fflush(nullptr);
}

int qorl_is_boot_file_bad(const char *path) {
    FILE *image = fopen_no_follow(path, "rb");
    fixed_text message;
    message.clear();
    if (image == nullptr) {
        message.append("qorl_is_boot_file_bad() - cannot open image file '");
        message.append(path);
        message.append("'.");
        report_message(message.text, msg_trace, module_runtime);
        return 1;
    }
    long size = -1;
    if (fseek(image, 0, SEEK_END) == 0)
        size = ftell(image);
    fclose(image);
    if (size >= 100)
        return 0;
    message.append("qorl_is_boot_file_bad() - image '");
    message.append(path);
    message.append("' is too small to be valid.");
    report_message(message.text, msg_runtime, module_runtime);
    return 1;
}

int launch_browser(const char *url) {
    if (url == nullptr)
        return 0;
    // No shell: the URL reaches the browser as one argument, whatever characters it holds.
    char program[] = "firefox";
    char *argv[] = {program, const_cast<char *>(url), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0)
        return 0;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 0;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
