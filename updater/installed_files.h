// What the launcher last verified of each installed file (size, modification and change time,
// inode, SHA-256), so that damage that keeps a file's size is noticed at the cost of a stat.
#pragma once

#include "client/fixed_text.h"
#include "client/pointer_list.h"
#include "updater/file_manifest.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

// One installed file as it was when its bytes were last hashed.
struct verified_file {
    char *name; // owned; in its plain form, relative to the executables folder
    int64_t size;
    int64_t modified_seconds;
    int64_t modified_nanoseconds;
    uint64_t inode;
    // The status change time, which no program can set back as it can the modification time;
    // -1 in a record of an older launcher, which kept none (the file is then hashed again).
    int64_t changed_seconds;
    int64_t changed_nanoseconds;
    char hash[65]; // lowercase hex SHA-256 of the bytes that were there
};

// The side file is a launcher file like the others: a larger one is not read.
constexpr int32_t verified_files_max_bytes = 1 << 20;

// Use: construct, load, check or record, save when dirty, destroy. One thread only.
// The file holds one line per file, "SIZE SECONDS.NANOSECONDS INODE SECONDS.NANOSECONDS HASH
// NAME\n" (modification time, then change time); the name runs to the line's end (it has no
// control characters). A line without the change time, as older launchers wrote it, is read
// too: its file is hashed again once, and the record then saved in the full form.
class verified_files {
  public:
    verified_files();
    ~verified_files();
    verified_files(const verified_files &) = delete;
    verified_files &operator=(const verified_files &) = delete;

    // Reads path, never through a link, never waiting on a pipe, at most
    // verified_files_max_bytes. Returns 1 when it was read whole; 0 when it is missing,
    // not a plain file, too large or not in its form: the table is then empty, every file
    // is hashed again and the next save writes the file anew.
    int load(const char *path);
    // Adds the records of text (length bytes, a NUL after them; its line feeds are
    // overwritten). 1 when every line is in its form and names a file not yet recorded; 0 at
    // the first that is not (the records read before it stay: load clears them).
    int parse(char *text, int32_t length);
    // Puts the table in place whole (side_path written, synced, renamed over path, folder
    // synced). Returns 1 when path holds the table, 0 otherwise (path as it was).
    int save(const char *path, const char *side_path);

    // The record of name, or null.
    const verified_file *find(const char *name) const;
    // Records name as status and hash say, replacing any earlier record. 1, or 0 when
    // memory ran out (the table then lacks the name, which costs a hash next time).
    int record(const char *name, const struct stat &status, const char *hash);
    // Drops the record of name, if any.
    void forget(const char *name);
    // Drops the records whose file below folder is gone.
    void forget_missing(const char *folder);
    int32_t count() const { return files.count; }
    // Record index, 0 <= index < count().
    const verified_file &at(int32_t index) const {
        return *static_cast<const verified_file *>(files.items[index]);
    }

    // 1 when status still describes the file record was made from: same size, same
    // modification and change time to the nanosecond, same inode. 0 otherwise.
    static int unchanged(const verified_file &record, const struct stat &status);

    int dirty; // records changed since load or save

  private:
    void clear();
    pointer_list files; // owned verified_file records
};

// Writes record as one line of the side file, or nothing for a record of an older launcher's
// line (it has no change time; its file is hashed again).
void write_verified_line(FILE *stream, const verified_file &record);

// The path of name below folder (name alone for a null or empty folder) in *path. 1, or 0
// when it did not fit (path cut, never to be used; said on the log).
int installed_file_path(const char *folder, const char *name, fixed_text *path);

// Hashes the regular file name below folder, no link followed on the way. Returns 1 with its
// lowercase hex SHA-256 in hex and its status in *status; 0 when it cannot be opened as a
// plain file or read.
int hash_installed_file(const char *folder, const char *name, char hex[65], struct stat *status);

// One line for the player, without a line feed.
typedef void (*installed_check_message)(void *context, const char *line);

// Checks every entry of manifest against its file below folder. A file unchanged since it
// was verified costs a stat; one that changed (or was never verified) is hashed. A file whose
// bytes are its listed hash is recorded; one whose bytes are not is recorded with the hash
// it really has (so an update may patch from what it holds), dropped from manifest so that
// it is fetched again and never started, and said as "Installed file 'NAME' does not match
// the list: it is treated as missing.". Records of files that are gone are forgotten.
// Returns the number of entries dropped.
int32_t check_installed_files(tavu_file_manifest *manifest, const char *folder,
                              verified_files *verified, installed_check_message say, void *context);

// 1 when the file name below folder is what verified says it was when hashed (a stat), and
// that hash is hash; 0 otherwise.
int verified_as(const verified_files &verified, const char *folder, const char *name,
                const char *hash);

// The check run on the saved list before an update: loads the local manifest at
// manifest_path (its entries' files below folder) and verified from verified_path, checks
// them (check_installed_files), puts the manifest back whole when an entry was dropped and
// the table when it changed. A manifest that cannot be read whole is left alone (the update
// loads it as before). Returns the number of entries dropped, or -1 when the manifest
// had to change and could not be saved (it then still lists the damaged file).
int32_t check_installed_list(const char *manifest_path, const char *folder,
                             verified_files *verified, const char *verified_path,
                             installed_check_message say, void *context);
