// Putting a finished download in place, and the side files that keep the folder consistent.
#pragma once

#include "client/fixed_text.h"
#include "updater/file_manifest.h"
#include "updater/update_plan.h"

#include <cstdint>

// Creates the folders leading to path and creates or truncates the file itself; a file with
// a resume note beside it (path + download_note_suffix) is kept for the download to resume
// or discard. Returns 1 when the file is there, 0 otherwise (also, with nothing made, when
// the note's path is too long to hold: said on the log).
int create_empty_file(const char *path);

// Saves manifest to path through the side file path + ".tmp" (written, synced, renamed), so
// the file on disk is always the previous list or the new one. Returns 1 when path holds
// the new list, 0 otherwise (also for a null path).
int save_manifest_whole(tavu_file_manifest &manifest, const char *path);

// Saves a copy of manifest without the entry called name, in the same order, as
// save_manifest_whole does. Returns 1 when saved, 0 otherwise (memory or the save).
int save_manifest_without(const tavu_file_manifest &manifest, const char *name, const char *path);

// How putting a download in place ended, each failure with the reason said after
// "Unable to update file 'NAME' - ".
enum install_result : int {
    install_done = 0,
    install_content_differs = 1,  // the download's SHA-256 is not the listed one
    install_incomplete = 2,       // the download is not of the listed size
    install_unwriteable = 3,      // it could not be renamed into place
    install_manifest_unsaved = 4, // the manifest could not be saved: the run must stop
};
struct install_result_text {
    install_result code;
    const char *name;
    const char *message;
};
inline constexpr install_result_text install_result_texts[] = {
    {install_done, "done", ""},
    {install_content_differs, "content_differs", "content does not match the manifest."},
    {install_incomplete, "incomplete", "download incomplete, size differs from the listed one."},
    {install_unwriteable, "unwriteable", "cannot write new version."},
    {install_manifest_unsaved, "manifest_unsaved", ""}, // the engine says its own line
};
// The result's reason; "unknown" for a value outside the table.
const char *install_result_message(install_result code);

// Renames the download at paths.temp_path over normal_name below paths.destination_dir, the
// plain name of record. checked_hash: the download's hex SHA-256 when content is checked
// (it must be record's hash), null when only the size is. When manifest lists another
// version under record's name, that line first leaves the list saved at
// paths.manifest_file and *manifest_dirty becomes 1 (manifest itself is not changed).
// Returns install_done, or why not (the old copy then stays).
install_result install_download(const manifest_entry *record, const char *normal_name,
                                const char *checked_hash, const updater_paths &paths,
                                tavu_file_manifest &manifest, int32_t *manifest_dirty);

// Applies the patch at patch_path to the installed file old_name (a plain name below
// destination_dir) into temp_path, which must then hold record's size and hash. Drops the
// resume note beside temp_path first: those bytes are no longer a partial download.
// Returns 1 with hash (hex SHA-256 of the result) set, or 0 with why set.
int apply_patch_to_installed(const char *destination_dir, const char *old_name,
                             const char *patch_path, const char *temp_path,
                             const manifest_entry *record, char hash[65], fixed_text *why);
