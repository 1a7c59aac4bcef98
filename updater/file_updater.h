// The file update engine: downloads chosen files, installs them and keeps the local manifest.
#pragma once

#include "client/fixed_text.h"
#include "client/pointer_list.h"
#include "updater/delta_patch.h"
#include "updater/file_manifest.h"
#include "updater/update_plan.h"

#include <cstddef>
#include <cstdint>

class file_updater;
class http_fetch_remote_manifest_data;
class update_run;

// Per-block progress of one download: body bytes received and expected (-1: unknown).
typedef void (*file_updater_raw_progress)(void *context, int32_t received, int32_t expected);
// Overall progress of update_files in bytes: done so far and the total of all records.
typedef void (*file_updater_overall_progress)(void *context, double done, double total);

// Results of file_updater::update_files and file_updater::update.
enum update_result : int {
    update_ok = 0,
    update_no_temp_file = 1,
    update_no_destination = 2,
    update_no_manifest_file = 3,
    update_no_remote_manifest = 4, // the remote manifest was not fetched
    update_unwriteable = 5,        // the temporary file or the destination
    update_manifest_unsaved = 6,   // the local manifest could not be saved: end the process
};

// Each result's name and the line that reports it, in code order. (An unwriteable temporary
// file has a line of its own, "Temporary file unwriteable.".)
struct update_result_text {
    update_result code;
    const char *name;
    const char *message;
};
inline constexpr update_result_text update_result_texts[] = {
    {update_ok, "ok", "Update finished."},
    {update_no_temp_file, "no_temp_file", "No temporary download filename set."},
    {update_no_destination, "no_destination", "No destination path set to store downloaded files."},
    {update_no_manifest_file, "no_manifest_file", "No manifest filename set."},
    {update_no_remote_manifest, "no_remote_manifest", "Unable to fetch the remote manifest."},
    {update_unwriteable, "unwriteable", "Download base path appears to be unwriteable."},
    {update_manifest_unsaved, "manifest_unsaved",
     "Error - unable to save manifest file.  Bailing out."},
};

// The result's name ("no_temp_file") and line; "unknown" for a value outside the table.
const char *update_result_name(update_result code);
const char *update_result_message(update_result code);

// What an update run takes from the server's list, and what it says on the way. This one is
// the engine's own: every file that needs an update (file_updater::needs_update); the launcher
// has its own choice. Each step may be replaced.
class update_selection_rule {
  public:
    virtual ~update_selection_rule() = default;
    // Before the list is fetched: update_ok, or why the run cannot begin (said). Here: the
    // manifest file, the temporary file and the destination must be set.
    virtual update_result before_list(file_updater &updater);
    // The list's download progress in compressed bytes. Here: to the raw progress callback.
    virtual void list_progress(file_updater &updater, int32_t received, int32_t expected);
    // Once the list is taken, before anything is chosen: update_ok, or why the run ends
    // (said). Here: nothing.
    virtual update_result list_taken(file_updater &updater, http_fetch_remote_manifest_data &list);
    // 1 when record goes into the update (it may say why). Here: when it needs an update.
    virtual int chooses(file_updater &updater, const manifest_entry *record);
    // Nothing was chosen. Here: "Everything appears to be up to date already." when verbose.
    virtual void nothing_chosen(file_updater &updater);
    // The chosen files were worked through with result. Here: nothing.
    virtual void installed(file_updater &updater, update_result result);
};

// Use: construct; set verbose, file_delay_ms, user_context and the callbacks; then
// set_destination_dir, set_temp_file, set_manifest_file (in that order: loading prunes
// against the destination; a rule may do it once the list is taken); then update; destroy.
// One thread only.
class file_updater {
  public:
    file_updater();
    // Frees the paths, the manifest and the excluded names.
    ~file_updater();
    file_updater(const file_updater &) = delete;
    file_updater &operator=(const file_updater &) = delete;

    // Stores the directory and creates it (0700) if needed. Returns 1 when it exists and
    // is writeable, 0 otherwise (also for null).
    int set_destination_dir(const char *path);
    // Stores the path, creates its folders and creates or truncates the file.
    // Returns 1 when both worked, 0 otherwise (also for null).
    int set_temp_file(const char *path);
    // Stores the path and loads the manifest from it, then drops entries whose file is
    // missing in the destination. Returns 1 when it was loaded, 0 when missing or bad
    // (entries before a bad line stay).
    int set_manifest_file(const char *path);

    // 1 when the record's file must be downloaded (not listed, or size or hash differ),
    // 0 when the manifest says the installed copy is the listed one (or record has no name).
    // Says why it must, as explain_update does.
    int needs_update(const manifest_entry *record);
    // With verbose set, says why record needs an update: its file is missing from the
    // manifest, or the listed and the installed size and hash. Nothing for a record without
    // a name.
    void explain_update(const manifest_entry *record);
    // 1 when a file of that name may be installed: normalize_update_name accepts it and
    // it is neither one of the launcher's own files, nor the temporary file, nor the
    // manifest file. 0 otherwise.
    int accepts_name(const char *name);
    // Why record may not be installed (install_refusal under this updater's paths), or
    // null when it may; normal as there.
    const char *refusal(const manifest_entry *record, fixed_text *normal);

    // Downloads and installs each record of records (items: manifest_entry pointers, in
    // order) below destination_dir, from the run's remote directory on its hosts; a failed
    // file leaves the old copy and its entry. Under the run's deadline the run is given the
    // listed sizes of the files and of their patches, and no file is begun once it has passed.
    // Returns update_ok when the list was worked through (single files may have failed),
    // else update_no_temp_file, update_no_destination or update_unwriteable. When the
    // manifest cannot be saved the run stops at once (the file being downloaded is not
    // installed) with update_manifest_unsaved, after its line: the caller must end the
    // process, as the saved list no longer describes the folder.
    update_result update_files(update_run &run, const pointer_list *records);
    // GETs the run's remote directory + "/" + name into temp_path (no "/" is doubled when name
    // begins with one). A body longer than max_size (-1: any length) fails as soon as it
    // passes it. Returns non-zero on success; 0 also when host does not resolve (nothing
    // is requested then).
    // The run's hosts are its mirrors; redirects are followed and a cut download
    // is resumed and retried (qorl_http_fetch). With hash, the partial file keeps a side
    // note (temp_path + download_note_suffix) naming name, max_size and hash, so that a
    // later run resumes it only for the same record (a note path too long to hold refuses the
    // download, said), and with content checks on the
    // download's SHA-256 goes to downloaded_hash. destination: where the bytes go
    // (temp_path when null).
    // check, when set, is asked of each host's whole copy (see qorl_http_fetch::check_callback):
    // a copy it refuses is fetched from the next host. With content checks and hash and no
    // check, the copy's SHA-256 must be hash. When every host's copy was refused,
    // content_refused is 1.
    int download_file(update_run &run, const char *name, int64_t max_size = -1,
                      const char *hash = nullptr, const char *destination = nullptr,
                      int (*check)(void *context) = nullptr, void *check_context = nullptr);
    // Reads names that update must skip. Returns 1 when read, 0 when it cannot be opened.
    int load_exclude_file(const char *path);
    // Puts into selected (manifest_entry pointers) the records of records that rule chooses,
    // in order; an excluded name is skipped with a line ("Skipping file 'NAME'.").
    void select(const manifest_entry *records, update_selection_rule &rule, pointer_list *selected);
    // An update run: rule.before_list; the run's list (fetch_update_list); rule.list_taken;
    // its patches taken; select; then "Updating N files." and update_files with the chosen
    // records and rule.installed, or rule.nothing_chosen. Returns what the step that ended it
    // returned: update_no_remote_manifest when no list was taken, else as update_files.
    update_result update(update_run &run, update_selection_rule &rule);
    // update_ok when the manifest file, the temporary file and the destination are set, else
    // the first missing one's result after its line.
    update_result places_set();
    // Says text through message_callback.
    void say(const char *text);

    // Saves when the manifest has changes and more than 10 seconds passed since the last
    // clean tick or save; then reports done and total to overall_progress_callback. Once a
    // save has failed it does nothing: the run is ending.
    void progress_tick();
    // Save when they should (as above, or when the manifest has changes): update_ok, or
    // update_manifest_unsaved after its line (said once per updater).
    update_result periodic_save();
    update_result save_on_completion();
    // The downloader's progress receiver; user_data is the updater.
    static void file_progress_callback(void *user_data, int32_t received, int32_t expected);

    pointer_list excluded_names; // owned texts
    tavu_file_manifest manifest;
    char *manifest_file;   // owned, or null
    char *temp_path;       // owned, or null
    char *destination_dir; // owned, or null
    int32_t manifest_dirty;
    int32_t last_save_time; // seconds since the epoch
    int32_t verbose;        // emit the optional messages
    int32_t file_delay_ms;  // pause after each file; 0 or less: none
    double current_file_bytes;
    void *user_context; // first argument of every callback
    file_updater_raw_progress raw_progress_callback;
    file_updater_overall_progress overall_progress_callback;
    file_updater_message message_callback; // null drops messages
    double total_bytes;
    double completed_bytes;
    double received_bytes; // body bytes that arrived over every download of the run
    // Seconds since the epoch; time() unless a test puts its own clock here.
    int32_t (*clock)();
    // Non-zero: each download is hashed (SHA-256) as it is written, and installed only when
    // its size and hash are the record's. 0 (the default): only the size is compared.
    int32_t check_content;
    char downloaded_hash[65]; // hex SHA-256 of the last download when check_content is set
    int32_t content_refused;  // the last download failed: every host's bytes were wrong
    // With check_content: what was last verified of each installed file (may be null). Each
    // file installed is recorded with its hash, and a file the check took off the list for
    // holding another version may serve as a patch's base. The owner loads and saves it.
    verified_files *verified;
    // Patches the server offers (taken from the fetcher). A file with a patch from the listed
    // hash of an installed file (usually an earlier version under another name) is patched
    // from that file instead of fetched whole; a patch that fails falls back to the whole file.
    delta_patch_list patches;
    double shown_fraction;    // the highest share of done to total reported so far
    int32_t manifest_unsaved; // a save failed: the run stops and reports no more progress

  private:
    void message(const char *text);
    void message_with_name(const char *before, const char *name, const char *after);
    update_result said(update_result code); // says the result's line, gives it back
    update_result save_now(const char *note);
    update_result unsaved();
    updater_paths paths() const;
    // The checks update_files makes before it fetches: update_ok, or the failure said.
    update_result check_places();
    // One record's turn: refused, or patched or downloaded whole, installed and listed.
    // patch: the planned patch, or null. A failure is said and leaves the old copy.
    void update_record(update_run &run, const manifest_entry *record, const delta_patch *patch);
    // Gets record's bytes into the temporary file, through patch when not null and whole
    // when that fails, and counts them done. 1 when they are there.
    int fetch_record(update_run &run, const manifest_entry *record, const delta_patch *patch);
    // install_download with this updater's state; 1 when installed, 0 after a line.
    int install_file(const manifest_entry *record, const char *normal_name);
    void record_installed(const char *normal_name);
    int patch_file(update_run &run, const manifest_entry *record, const delta_patch &patch);
    // A patch applied as soon as a host served it, and what came of it.
    struct patch_application {
        const char *destination_dir;
        const char *old_name;
        const char *patch_path;
        const char *temp_path;
        const manifest_entry *record;
        char hash[65];  // of the result
        fixed_text why; // empty when it applied and matched
    };
    static int apply_fetched_patch(void *context);
    void count_fallback(double patch_size, double size);
};
