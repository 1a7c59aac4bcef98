// Opening files without following symbolic links, and ending the process from any thread.
#pragma once

#include <cstdio>

// Opens path like open(2) but never through a symbolic link in its last component, and
// never inherited by an exec'd image. Returns the descriptor, or -1 (errno set).
int open_no_follow(const char *path, int flags, int mode);

// Opens path (below the folder descriptor at when relative; AT_FDCWD for the working
// directory) for reading, never through a symbolic link in its last component and without
// waiting: a named pipe planted there would otherwise hold the open until a writer came.
// Anything but a regular file (a pipe, a device, a folder, a socket) is closed again and
// reported. Returns a descriptor with blocking reads, not inherited by an exec'd image, or
// -1 (errno set; EINVAL for a file that is not a regular one).
int open_regular_file(int at, const char *path);

// Opens path for writing like open(2) with flags (O_WRONLY or O_RDWR, with O_CREAT, O_EXCL,
// O_APPEND, O_TRUNC as wanted; a new file gets mode less the umask), never through a
// symbolic link in its last component and without waiting: a named pipe planted there would
// otherwise hold the open until a reader came. Anything but a regular file is closed again
// (untouched, O_TRUNC included) and reported. Returns a descriptor with blocking writes, not
// inherited by an exec'd image, or -1 (errno set; EINVAL for a file that is not a regular one).
int open_regular_for_writing(const char *path, int flags, int mode);

// fopen for "rb", "wb" (create or truncate) and "ab" (create or append) that refuses a
// symbolic link in the last component, a named pipe (without waiting on it), for reading
// anything but a regular file (open_regular_file), and for writing anything but a regular
// file or a character device (/dev/null) and a plain file of another user; a new file gets
// create_mode less the umask.
// Returns null on failure, also for a null path or another mode.
FILE *fopen_no_follow(const char *path, const char *mode, int create_mode = 0666);

// Flushes every stdio stream (the log among them) and ends the process with status
// without running static destructors, so that a thread other than the GUI's can end it
// while the toolkit still runs.
[[noreturn]] void exit_flushed(int status);
