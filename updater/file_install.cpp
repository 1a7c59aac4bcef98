// Putting a finished download in place, and the side files that keep the folder consistent.
#include "updater/file_install.h"

#include "client/code_table.h"
#include "client/directories.h"
#include "client/durable_file.h"
#include "client/launcher_files.h"
#include "client/no_follow.h"
#include "updater/delta_patch.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(code_table_complete(install_result_texts, install_manifest_unsaved),
              "install_result_texts must list every code in order");

const char *install_result_message(install_result code) {
    return code_table_message(install_result_texts, code);
}

namespace {

// The side note of the download at path in *note. 1, or 0 when it does not fit (said).
int download_note_path(const char *path, const char *function, fixed_text *note) {
    note->assign(path);
    note->append(download_note_suffix);
    if (note->has_room())
        return 1;
    report_path_too_long(function, path, download_note_suffix);
    return 0;
}

} // namespace

int create_empty_file(const char *path) {
    // Whether the bytes there are kept for a resume depends on the note: a file whose note
    // cannot be named is refused before any folder is made.
    fixed_text note;
    if (path == nullptr || !download_note_path(path, "create_empty_file", &note) ||
        !qorl_recursive_mkdir(path, 0700, nullptr))
        return 0;
    struct stat status;
    const bool partial = lstat(note.text, &status) == 0;
    FILE *file = fopen_no_follow(path, partial ? "ab" : "wb");
    if (file == nullptr)
        return 0;
    fclose(file);
    return 1;
}

int save_manifest_whole(tavu_file_manifest &manifest, const char *path) {
    if (path == nullptr)
        return 0;
    fixed_text side;
    return durable_side_path(path, &side) && manifest.save_file_whole(path, side.text);
}

int save_manifest_without(const tavu_file_manifest &manifest, const char *name, const char *path) {
    pointer_list kept;
    kept.init();
    int complete = 1;
    for (const manifest_entry *e = manifest.head; e != nullptr && complete; e = e->next)
        if (e->name != nullptr && strcmp(e->name, name) != 0)
            complete = kept.push(const_cast<manifest_entry *>(e));
    tavu_file_manifest copy;
    // Each entry goes in at the head: the last one first keeps the order.
    for (int32_t i = kept.count - 1; i >= 0 && complete; --i)
        complete = copy.update_entry(static_cast<const manifest_entry *>(kept.items[i]));
    kept.release();
    return complete && save_manifest_whole(copy, path);
}

// The old copy stays until one atomic rename replaces it, and only a download of the listed
// size gets that far. Its bytes are on the disk before the rename, and the rename is before
// the list names it: otherwise a file system that does not flush a file renamed over another
// (ext4 with noauto_da_alloc, most others) could lose them to a power loss and leave the
// listed name with no bytes at all.
install_result install_download(const manifest_entry *record, const char *normal_name,
                                const char *checked_hash, const updater_paths &paths,
                                tavu_file_manifest &manifest, int32_t *manifest_dirty) {
    if (checked_hash != nullptr &&
        (record->hash == nullptr || strcmp(record->hash, checked_hash) != 0))
        return install_content_differs;
    struct stat status;
    if (lstat(paths.temp_path, &status) != 0 || status.st_size != static_cast<off_t>(record->size))
        return install_incomplete;
    // The mode the boot gives an image is given here, before the file is recorded as
    // verified: a later chmod would change its status and cost a hash at the next start.
    const int temp = open_regular_file(AT_FDCWD, paths.temp_path);
    const bool synced = temp >= 0 && fchmod(temp, 0700) == 0 && fdatasync(temp) == 0;
    if (temp >= 0)
        close(temp);
    if (!synced)
        return install_unwriteable;
    // A listed copy is about to be replaced. Its line leaves the saved manifest first: a run
    // ended between the rename and the next save would otherwise leave the old hash and size
    // listed for the new content, and a later list naming the old version again would take
    // the new one for it. Unlisted, the file is simply fetched again.
    const manifest_entry *listed = manifest.find_entry(record->name);
    if (listed != nullptr && paths.manifest_file != nullptr &&
        (listed->size != record->size || listed->hash == nullptr || record->hash == nullptr ||
         strcmp(listed->hash, record->hash) != 0)) {
        if (!save_manifest_without(manifest, record->name, paths.manifest_file))
            return install_manifest_unsaved;
        *manifest_dirty = 1; // the saved list lacks a line the manifest still has
    }
    // The folders are walked again without following links: one swapped for a link since
    // the download started is refused, not written through.
    if (!qorl_rename_below(paths.temp_path, paths.destination_dir, normal_name))
        return install_unwriteable;
    // Unsynced, the rename could be lost while the list that names the new version is not.
    const char *leaf = nullptr;
    const int folder = qorl_open_directory_below(paths.destination_dir, normal_name, 0700, &leaf);
    const bool lasting = folder >= 0 && sync_folder(folder);
    if (folder >= 0)
        close(folder);
    return lasting ? install_done : install_unwriteable;
}

int apply_patch_to_installed(const char *destination_dir, const char *old_name,
                             const char *patch_path, const char *temp_path,
                             const manifest_entry *record, char hash[65], fixed_text *why) {
    why->clear();
    // The temporary file is about to hold the patch's output: a note from an earlier run's
    // whole download no longer describes it, and a whole download after a failed patch must
    // not resume onto undecided bytes. One that cannot be named cannot be removed.
    fixed_text note;
    if (!download_note_path(temp_path, "apply_patch_to_installed", &note)) {
        why->assign("the path of the temporary file's note is too long");
        return 0;
    }
    unlink(note.text);
    const char *leaf = nullptr;
    const int folder = qorl_open_directory_below(destination_dir, old_name, 0700, &leaf);
    const int old = folder >= 0 ? open_regular_file(folder, leaf) : -1;
    if (folder >= 0)
        close(folder);
    if (old < 0)
        why->assign("the installed file cannot be read");
    else if (apply_delta_patch_from(old, patch_path, temp_path, record->size, hash, why) &&
             (record->hash == nullptr || strcmp(record->hash, hash) != 0))
        why->assign("the result does not match the listed hash");
    if (old >= 0)
        close(old);
    return why->length == 0;
}
