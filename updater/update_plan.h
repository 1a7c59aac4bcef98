// Which listed files an update run may install, which are current, and which come as a patch.
#pragma once

#include "client/fixed_text.h"
#include "client/pointer_list.h"
#include "updater/delta_patch.h"
#include "updater/file_manifest.h"
#include "updater/installed_files.h"

#include <cstddef>
#include <cstdint>

// One human-readable message, without a line feed.
typedef void (*file_updater_message)(void *context, const char *text);

// Checks that a server file name is in its one plain form and copies it to *normal:
// components joined by single "/", none of them empty, "." or "..", no back-slash, no
// trailing "/"; one leading "/" is allowed and dropped. Returns 1 with *normal filled, or 0
// (normal empty) for any other spelling. Refusing the other spellings keeps one file to
// one name: "//img" or "./img" would land on the installed "img" under a second entry,
// and ".." could reach outside the folder the files are installed in.
int normalize_update_name(const char *name, fixed_text *normal);

// The longest line the local manifest's reader takes back, line feed not counted.
constexpr int32_t longest_manifest_line = 1022;

// Why a record may not be installed under its name, or null when it may: the name is
// empty, holds control characters, is not in its plain form (normalize_update_name), is one
// of the launcher's own files, or makes a local manifest line too long to be read back.
// normal receives the plain form when the name is accepted.
const char *update_name_refusal(const char *name, const char *hash, int32_t size,
                                fixed_text *normal);

// Appends name to text with each control character shown as "?", so a refused name
// cannot break the line it is reported in.
void append_printable(fixed_text *text, const char *name);

// Drops the entries of a local manifest whose names update_name_refusal refuses, so that
// such a name is neither started nor patched from, each with the line "Dropping 'NAME' from
// the local manifest - WHY." to say(context, line). Returns the number dropped.
int32_t drop_refused_names(tavu_file_manifest *manifest, file_updater_message say, void *context);

// The line that announces a non-empty update: "One file to update." or "N files to update.",
// written into text (size bytes). Returns text.
const char *update_count_line(int32_t count, char *text, size_t size);

// Where an updater keeps what it installs and its own files; each may be null (not set).
struct updater_paths {
    const char *destination_dir; // the folder the files are installed below
    const char *temp_path;       // where a download lands first
    const char *manifest_file;   // the local manifest
};

// Why record may not be installed below paths.destination_dir: update_name_refusal's
// reasons, or "unsafe file name" when it would land on the temporary file, its resume note
// or the manifest file. Null when it may; normal as for update_name_refusal.
const char *install_refusal(const manifest_entry *record, const updater_paths &paths,
                            fixed_text *normal);

// 1 when the manifest lists record's name with its size and hash (the installed copy is the
// listed one), 0 otherwise, also when either hash is missing.
int listed_as_installed(tavu_file_manifest &manifest, const manifest_entry *record);

// The plain name of a file the manifest lists with hash, in old_name: the file called prefer
// when it has that hash, else the first such file; failing those, with verified (may be
// null), a file below folder that the manifest no longer lists but whose bytes were hashed
// to hash and have not changed since (a damaged copy that holds another version).
// 1 when one was found, 0 otherwise.
int installed_with_hash(tavu_file_manifest &manifest, const char *hash, const char *prefer,
                        fixed_text *old_name, const verified_files *verified = nullptr,
                        const char *folder = nullptr);

// A patch from patches to record from the listed hash of a file the manifest lists as
// installed (usually an earlier version under another name), or null when none is offered.
const delta_patch *patch_for(const delta_patch_list &patches, tavu_file_manifest &manifest,
                             const manifest_entry *record, const verified_files *verified = nullptr,
                             const char *folder = nullptr);

// Each record's way in, chosen once before any file changes.
struct update_plan {
    // Item i: the patch record i is patched with, or null when it comes whole. Shorter than
    // the records when memory ran out: the records past it come whole.
    pointer_list patches;
    double fetch_bytes;  // what progress counts: each file's patch size, or its size
    double listed_bytes; // each file's size plus its patch's: what the run may fetch

    update_plan();
    ~update_plan();
    update_plan(const update_plan &) = delete;
    update_plan &operator=(const update_plan &) = delete;

    // The patch for record index, or null (whole file).
    const delta_patch *patch_at(int32_t index) const;
};

// Fills plan for records (items: manifest_entry pointers, in order): a record refused under
// paths (install_refusal) comes whole and counts with its size.
void plan_update(const pointer_list *records, const updater_paths &paths,
                 tavu_file_manifest &manifest, const delta_patch_list &patches, update_plan *plan,
                 const verified_files *verified = nullptr);

// 1 when name is one of names (items: texts), 0 otherwise (also for a null name).
int is_excluded_name(const pointer_list &names, const char *name);

// Appends to names (as owned texts, free_string) each line of the file at path that is not
// blank or a "#" comment, leading blanks dropped. Returns the number appended, or -1 when
// the file cannot be opened (also for null).
int32_t read_excluded_names(const char *path, pointer_list *names);
