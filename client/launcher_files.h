// The names of the files the launcher keeps for itself and of the server's update files: one
// home for them, so the launcher, the update engine and the publisher never disagree.
#pragma once

#include "client/durable_file.h"

#include <cstring>

// In the launcher's executables folder.
constexpr char lock_file_name[] = "lock.tmp";                            // the updater lock
constexpr char temp_download_name[] = "download.tmp";                    // a file being fetched
constexpr char temp_download_note_name[] = "download.tmp.note";          // what its bytes are
constexpr char temp_download_note_side_name[] = "download.tmp.note.tmp"; // a note being put
constexpr char temp_patch_name[] = "download.patch";                     // a patch being fetched
constexpr char local_manifest_name[] = "update_manifest.lst";            // what is installed
constexpr char local_manifest_side_name[] = "update_manifest.lst.tmp";   // a save in progress
constexpr char writeable_probe_name[] = "xx-rw-test.qqq";                // the writeability test
constexpr char accepted_serial_name[] = "update_serial.txt";             // highest signed serial
constexpr char accepted_serial_side_name[] = "update_serial.txt.tmp";    // a save in progress
constexpr char verified_files_name[] = "verified_files.lst";             // what was last hashed
constexpr char verified_files_side_name[] = "verified_files.lst.tmp";    // a save in progress

// Every name above: no server file may be installed under one of them.
constexpr const char *launcher_own_names[] = {
    lock_file_name,           temp_download_name,
    temp_download_note_name,  temp_download_note_side_name,
    temp_patch_name,          local_manifest_name,
    local_manifest_side_name, writeable_probe_name,
    accepted_serial_name,     accepted_serial_side_name,
    verified_files_name,      verified_files_side_name};

// A partial download's side note is named after the file being fetched with this added.
constexpr char download_note_suffix[] = ".note";

// In the launcher's configuration folder.
constexpr char executables_folder_name[] = "executables";    // the images and the files above
constexpr char crash_detect_file_name[] = "bootname.txt";    // the image being started
constexpr char config_file_name[] = "launcher.cfg";          // beta-test mode and version
constexpr char config_file_side_name[] = "launcher.cfg.tmp"; // a save in progress

// On the game's web server: the folder of the update files (below the root) and the list.
constexpr char remote_update_directory[] = "/downloads/korvix_v3";
constexpr char remote_manifest_name[] = "manifest_linux32_executables.txt.gz";
// The manifest's detached signature lies next to it under its name plus this suffix.
constexpr char remote_signature_suffix[] = ".sig";

// 1 when text is name followed by suffix, at compile time.
constexpr bool names_with_suffix(const char *text, const char *name, const char *suffix) {
    while (*name != '\0')
        if (*text++ != *name++)
            return false;
    while (*suffix != '\0')
        if (*text++ != *suffix++)
            return false;
    return *text == '\0';
}
// Each side name above is its file's name with the durable writer's suffix, and the note's
// name is the download's with the note suffix: a writer and the refusal list cannot drift.
static_assert(names_with_suffix(temp_download_note_name, temp_download_name, download_note_suffix));
static_assert(names_with_suffix(temp_download_note_side_name, temp_download_note_name,
                                durable_side_suffix));
static_assert(names_with_suffix(local_manifest_side_name, local_manifest_name,
                                durable_side_suffix));
static_assert(names_with_suffix(accepted_serial_side_name, accepted_serial_name,
                                durable_side_suffix));
static_assert(names_with_suffix(verified_files_side_name, verified_files_name,
                                durable_side_suffix));
static_assert(names_with_suffix(config_file_side_name, config_file_name, durable_side_suffix));

// 1 when name (in its plain form, relative to the executables folder) is one of the
// launcher's own files, 0 otherwise.
inline int is_launcher_own_name(const char *name) {
    if (name == nullptr)
        return 0;
    for (const char *own : launcher_own_names)
        if (strcmp(name, own) == 0)
            return 1;
    return 0;
}
