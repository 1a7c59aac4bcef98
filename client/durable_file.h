// Side files put in place whole (written, synced, renamed, the folder synced), and small files
// read back whole, neither through a symbolic link.
#pragma once

#include "client/fixed_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A durable write's side file is named after its target with this added: the one place the
// side names come from, so that the writers and the list of the launcher's own names agree.
constexpr char durable_side_suffix[] = ".tmp";

// Sets *side to path with durable_side_suffix added. 1 when that fits; 0 when it does not
// (a cut name would be another file's, said as report_path_too_long does) or path is null,
// with *side marked overflowed so that its has_room() stays false.
int durable_side_path(const char *path, fixed_text *side);

// Says on the log that a path of the launcher's own files does not fit its buffer and is
// refused (cut, it would name another file): "Error in FUNCTION(), path 'HEAD...TAIL' is too
// long, refused.", where HEAD is the start of the path as given and TAIL (may be null) what
// was to be added to it, a name or a suffix.
void report_path_too_long(const char *function, const char *head, const char *tail);

// One file replaced whole: the bytes go to a side file that is synced and then renamed over
// the target, and the folder is synced after the rename, so that a power loss leaves either
// the old file or the new one, never a part of the new one nor a lost rename.
// Use: begin(), write() or stream() or descriptor(), commit(). A writer destroyed or
// abandoned before its commit removes its side file and leaves the target as it was.
class durable_file {
  public:
    durable_file();
    ~durable_file();
    durable_file(const durable_file &) = delete;
    durable_file &operator=(const durable_file &) = delete;

    // Creates side_path for writing with mode (less the umask). Whatever lies under that name
    // (a file left by an earlier run, a link) is removed first; the new file is created
    // exclusively, never through a link, and is not inherited by an exec'd image.
    // path is the file that commit() replaces. Returns 1, or 0 (errno set) with nothing open;
    // a path or side path too long to keep is said on the log.
    int begin(const char *path, const char *side_path, int mode);
    // The side file's descriptor while it is open, -1 otherwise. Owned by the writer.
    int descriptor() const { return fd; }
    // A stdio stream over the side file, made on the first call and owned by the writer
    // (flushed and closed by commit()); null when none can be made.
    FILE *stream();
    // Writes all count bytes. Returns 1, or 0 (the commit then fails too).
    int write(const void *bytes, size_t count);
    // Flushes, syncs and closes the side file, renames it over the target and syncs the
    // folder. Returns 1 when the target now holds every byte written; 0 otherwise, with the
    // side file removed and the target as it was.
    int commit();
    // Closes and removes the side file. Harmless when nothing is open.
    void abandon();

  private:
    int fd;
    FILE *file;
    bool failed;
    fixed_text target;
    fixed_text side;
};

// Syncs the open folder descriptor, so that a rename or a removal in it lasts. Returns 1, also
// where the file system keeps no folder to sync; 0 on a failure.
int sync_folder(int descriptor);

// Syncs the folder that holds path ("." for a bare name), so that a rename or a removal in
// it lasts. Returns 1, also where the file system keeps no folder to sync; 0 on a failure.
int sync_parent_folder(const char *path);

// Reads a small regular file whole into buffer (capacity bytes, no terminator added),
// never through a link and never waiting on a named pipe.
// Returns the number of bytes read; capacity itself means the file may hold more. Returns
// -1 (errno set: ENOENT for a missing file, EINVAL for a file that is not a plain one).
int32_t read_small_file(const char *path, char *buffer, int32_t capacity);
