// The file update engine: each file is patched or downloaded whole, then renamed over the
// installed copy.
#include "updater/file_updater.h"

#include "client/code_table.h"
#include "client/directories.h"
#include "client/launcher_files.h"
#include "http/http_fetch.h"
#include "updater/delta_patch.h"
#include "updater/file_install.h"
#include "updater/remote_manifest.h"
#include "updater/update_plan.h"
#include "updater/update_run.h"
#include "util/string_utils.h"
#include "util/sha256_stream.h"
#include "util/threads.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t save_interval_seconds = 10;

int32_t system_clock() {
    return static_cast<int32_t>(time(nullptr));
}

} // namespace

static_assert(code_table_complete(update_result_texts, update_manifest_unsaved),
              "update_result_texts must list every code in order");

const char *update_result_name(update_result code) {
    return code_table_name(update_result_texts, code);
}

const char *update_result_message(update_result code) {
    return code_table_message(update_result_texts, code);
}

file_updater::file_updater()
    : manifest_file(nullptr), temp_path(nullptr), destination_dir(nullptr), manifest_dirty(0),
      last_save_time(0), verbose(0), file_delay_ms(0), current_file_bytes(0), user_context(nullptr),
      raw_progress_callback(nullptr), overall_progress_callback(nullptr), message_callback(nullptr),
      total_bytes(0), completed_bytes(0), received_bytes(0), clock(system_clock), check_content(0),
      content_refused(0), verified(nullptr), shown_fraction(0), manifest_unsaved(0) {
    downloaded_hash[0] = '\0';
    excluded_names.init();
}

file_updater::~file_updater() {
    free_string(&manifest_file);
    free_string(&temp_path);
    free_string(&destination_dir);
    for (int32_t i = 0; i < excluded_names.count; ++i) {
        char *name = static_cast<char *>(excluded_names.items[i]);
        free_string(&name);
    }
    excluded_names.release();
}

void file_updater::message(const char *text) {
    if (message_callback != nullptr)
        message_callback(user_context, text);
}

update_result file_updater::said(update_result code) {
    message(update_result_message(code));
    return code;
}

void file_updater::message_with_name(const char *before, const char *name, const char *after) {
    fixed_text text;
    text.clear();
    text.append(before);
    text.append(name);
    text.append(after);
    message(text.text);
}

int file_updater::set_destination_dir(const char *path) {
    free_string(&destination_dir);
    if (path == nullptr)
        return 0;
    destination_dir = dup_string(path);
    return qorl_create_and_check_writeable_directory(path, 0700, nullptr);
}

int file_updater::set_temp_file(const char *path) {
    free_string(&temp_path);
    if (path == nullptr)
        return 0;
    temp_path = dup_string(path);
    return create_empty_file(path);
}

int file_updater::set_manifest_file(const char *path) {
    free_string(&manifest_file);
    manifest_file = dup_string(path);
    const int32_t loaded = manifest.load_file(path);
    // A name the server's list could not give is not patched from; the next save leaves it out.
    drop_refused_names(&manifest, message_callback, user_context);
    if (loaded < 0)
        return 0;
    if (verbose) {
        char count[64];
        snprintf(count, sizeof count, "Loaded %d entries from current manifest file '",
                 static_cast<int>(loaded));
        message_with_name(count, path, "'.");
    }
    const int32_t kept = manifest.prune_missing_files(destination_dir);
    if (kept < loaded && verbose) {
        char text[96];
        snprintf(text, sizeof text, "Some files were deleted.  Only %d entries remain.",
                 static_cast<int>(kept));
        message(text);
    }
    return 1;
}

int file_updater::needs_update(const manifest_entry *record) {
    if (record->name == nullptr)
        return 0; // nothing could be installed under no name
    if (listed_as_installed(manifest, record))
        return 0;
    explain_update(record);
    return 1;
}

void file_updater::explain_update(const manifest_entry *record) {
    if (!verbose || record->name == nullptr)
        return;
    const manifest_entry *entry = manifest.find_entry(record->name);
    if (entry == nullptr) {
        message_with_name("File '", record->name, "' missing, should update.");
        return;
    }
    fixed_text text;
    char number[32];
    snprintf(number, sizeof number, "Expected %8d, ", static_cast<int>(record->size));
    text.assign(number);
    text.append(record->hash);
    message(text.text);
    snprintf(number, sizeof number, "Previous %8d, ", static_cast<int>(entry->size));
    text.assign(number);
    text.append(entry->hash);
    text.append(" - file '");
    text.append(entry->name);
    text.append("'");
    message(text.text);
}

updater_paths file_updater::paths() const {
    return updater_paths{destination_dir, temp_path, manifest_file};
}

const char *file_updater::refusal(const manifest_entry *record, fixed_text *normal) {
    return install_refusal(record, paths(), normal);
}

int file_updater::accepts_name(const char *name) {
    fixed_text normal;
    const manifest_entry record{const_cast<char *>(name), nullptr, 0, nullptr};
    return refusal(&record, &normal) == nullptr;
}

namespace {

// In front of the file while the engine downloads: the manifest's periodic save is made
// between writes, and a save that fails stops the download at once, as the run ends there.
class manifest_save_stage : public http_body_sink {
  public:
    manifest_save_stage(file_updater &owner, http_body_sink *next_link)
        : http_body_sink(next_link), updater(owner) {}
    int write(const unsigned char *bytes, int32_t count) override {
        return updater.periodic_save() == update_ok ? http_body_sink::write(bytes, count) : 0;
    }

  private:
    file_updater &updater;
};

// Tells done and total to the owner; the bar never moves back, not even when a failed
// patch adds a whole file to the total.
void show_overall_progress(file_updater &updater) {
    double done = updater.completed_bytes + updater.current_file_bytes;
    const double total = updater.total_bytes;
    if (total > 0 && done < updater.shown_fraction * total)
        done = updater.shown_fraction * total;
    else if (total > 0)
        updater.shown_fraction = done / total;
    if (updater.overall_progress_callback != nullptr)
        updater.overall_progress_callback(updater.user_context, done, total);
}

// A whole download, hashed on its way in, against the hash its record lists.
struct hash_comparison {
    http_sha256_stage *digest;
    const char *hash;
    char *hex; // 65 bytes
};

// 1 when the bytes are the listed ones, or when they could not be hashed (not the host's
// fault: the install refuses them).
int hash_matches(void *context) {
    const auto &compare = *static_cast<const hash_comparison *>(context);
    return !compare.digest->finish_hex(compare.hex) || strcmp(compare.hex, compare.hash) == 0;
}

// Reasons a patch fails for its own bytes (the host's fault), not for this machine.
bool patch_bytes_wrong(const char *why) {
    return (strncmp(why, "the patch ", 10) == 0 && strcmp(why, "the patch cannot be read") != 0) ||
           strcmp(why, "the result is shorter than the listed size") == 0 ||
           strcmp(why, "the result does not match the listed hash") == 0;
}

} // namespace

// Applies the patch a host just served; 0 when its bytes are wrong, so the next host is asked.
int file_updater::apply_fetched_patch(void *context) {
    auto &apply = *static_cast<patch_application *>(context);
    apply_patch_to_installed(apply.destination_dir, apply.old_name, apply.patch_path,
                             apply.temp_path, apply.record, apply.hash, &apply.why);
    return apply.why.length == 0 || !patch_bytes_wrong(apply.why.text);
}

int file_updater::download_file(update_run &run, const char *name, int64_t max_size,
                                const char *hash, const char *destination,
                                int (*check)(void *context), void *check_context) {
    if (destination == nullptr)
        destination = temp_path;
    content_refused = 0;
    qorl_http_fetch fetch;
    fetch.check_callback = check;
    fetch.check_context = check_context;
    fetch.max_body_size = max_size;
    fetch.progress_callback = file_progress_callback;
    fetch.user_data = this;
    fetch.message_callback = [](void *self, const char *line) {
        static_cast<file_updater *>(self)->message(line);
    };
    fetch.message_context = this;
    // The note ties the partial bytes to this record: another name, size or hash (a new
    // version listed since) starts the file over.
    fixed_text note_path, identity;
    if (hash != nullptr && destination != nullptr) {
        note_path.assign(destination);
        note_path.append(download_note_suffix);
        char size[32];
        snprintf(size, sizeof size, "\nsize %lld\nhash ", static_cast<long long>(max_size));
        identity.assign("name ");
        identity.append(name);
        identity.append(size);
        identity.append(hash);
        // Cut, the note's path would name another file: the download is refused instead.
        if (!note_path.has_room()) {
            message_with_name("Unable to download file '", name,
                              "' - the path of its download note is too long, refused.");
            return 0;
        }
        if (identity.has_room()) {
            fetch.note_path = note_path.text;
            fetch.note_identity = identity.text;
        }
    }

    fixed_text path;
    path.clear();
    path.append(run.paths.remote_directory);
    if (name == nullptr || name[0] != '/')
        path.append("/");
    path.append(name);
    if (verbose)
        message_with_name("Starting download of file '", path.text, "'.");
    downloaded_hash[0] = '\0';
    // save -> (hash ->) file: the save comes between writes, the file gets what passed.
    http_file_sink file(destination);
    http_file_sink *to_file = destination != nullptr ? &file : nullptr;
    manifest_save_stage save(*this, &file);
    if (!check_content || hash == nullptr) { // nothing to compare a hash with
        const int fetched = fetch.fetch_file(run.net, path.text, to_file, &save);
        received_bytes += double(fetch.bytes_received);
        content_refused = fetch.outcome == download_mismatch;
        return fetched;
    }
    // The file is hashed from its bytes as they are written, and a resumed file first from
    // the part already on disk: every byte once, in order, and no second read of it. Each
    // host's whole copy is compared before it is taken: wrong bytes are asked of the next.
    http_sha256_stage digest(&file);
    save.next = &digest;
    hash_comparison compare{&digest, hash, downloaded_hash};
    if (fetch.check_callback == nullptr) {
        fetch.check_callback = hash_matches;
        fetch.check_context = &compare;
    }
    const int fetched = fetch.fetch_file(run.net, path.text, to_file, &save);
    received_bytes += double(fetch.bytes_received);
    content_refused = fetch.outcome == download_mismatch;
    if (fetch.check_context != &compare)
        return fetched && digest.finish_hex(downloaded_hash);
    return fetched && downloaded_hash[0] != '\0';
}

// Only progress: the manifest is saved by the stage in front of the file, between writes.
void file_updater::file_progress_callback(void *user_data, int32_t received, int32_t expected) {
    auto *self = static_cast<file_updater *>(user_data);
    if (self->manifest_unsaved)
        return;
    if (self->raw_progress_callback != nullptr)
        self->raw_progress_callback(self->user_context, received, expected);
    if (received != expected) {
        self->current_file_bytes = received;
        show_overall_progress(*self);
    } else {
        self->current_file_bytes = 0; // update_files counts the finished file
    }
}

void file_updater::progress_tick() {
    if (periodic_save() != update_ok)
        return;
    show_overall_progress(*this);
}

// A failed patch leaves the whole file to fetch in its place. The total is rebased so the
// bar keeps its place and spreads what remains, the whole file included, over the rest of
// its length (completed_bytes then counts a share, not bytes).
void file_updater::count_fallback(double patch_size, double size) {
    const double shown = total_bytes > 0 ? completed_bytes / total_bytes : 0;
    const double remaining = total_bytes - completed_bytes - patch_size + size;
    if (shown >= 1) { // cannot happen while this file is still to come; kept safe anyway
        total_bytes += size;
        return;
    }
    total_bytes = remaining / (1 - shown);
    completed_bytes = total_bytes - remaining;
}

// Fetches the patch next to the temporary file and applies it to the installed file with the
// patch's base hash into the temporary file. The result counts only when it has the listed size and
// the listed SHA-256 (hashed as it is written): a patch applied to a copy changed since it was
// listed makes wrong bytes of the right size. Returns 1 with downloaded_hash set, or 0 after a line
// saying why.
int file_updater::patch_file(update_run &run, const manifest_entry *record,
                             const delta_patch &patch) {
    fixed_text remote, local, old_name;
    local.clear();
    patch_remote_name(patch, &remote);
    const char *slash = strrchr(temp_path, '/');
    for (const char *c = temp_path; slash != nullptr && c <= slash; ++c)
        local.append_char(*c);
    local.append(temp_patch_name);
    if (!local.has_room()) { // cut, it would name another file: not fetched, nor removed
        message_with_name("Unable to patch file '", record->name,
                          "' - the path of the patch next to the temporary file is too long, "
                          "downloading the whole file.");
        return 0;
    }
    if (verbose)
        message_with_name("Patching file '", record->name, "'.");

    // An earlier file of this run may have replaced the one the patch applies to.
    const int based = installed_with_hash(manifest, patch.old_hash, record->name, &old_name,
                                          verified, destination_dir);
    // The patch is applied as each host's copy arrives: one whose result is wrong is asked of
    // the next host.
    patch_application apply{destination_dir, old_name.text, local.text, temp_path, record, "", {}};
    apply.why.clear();
    const int fetched = based && download_file(run, remote.text, patch.size, nullptr, local.text,
                                               apply_fetched_patch, &apply);

    fixed_text why;
    why.clear();
    if (!based)
        why.assign("the file it applies to was replaced");
    else if (!fetched && !content_refused)
        why.assign("patch download failed");
    else
        why.assign(apply.why.text);
    unlink(local.text);
    if (why.length > 0) {
        fixed_text text;
        text.assign("Unable to patch file '");
        text.append(record->name);
        text.append("' - ");
        text.append(why.text);
        text.append(", downloading the whole file.");
        message(text.text);
        return 0;
    }
    memcpy(downloaded_hash, apply.hash, sizeof downloaded_hash);
    return 1;
}

update_result file_updater::save_now(const char *note) {
    if (verbose && note != nullptr)
        message(note);
    if (!save_manifest_whole(manifest, manifest_file))
        return unsaved();
    manifest_dirty = 0;
    return update_ok;
}

// The list on disk may no longer describe the folder: no later save is tried, the run stops
// and its caller ends the process.
update_result file_updater::unsaved() {
    if (!manifest_unsaved)
        message(update_result_message(update_manifest_unsaved));
    manifest_unsaved = 1;
    return update_manifest_unsaved;
}

update_result file_updater::periodic_save() {
    if (manifest_unsaved)
        return update_manifest_unsaved;
    const int32_t now = clock();
    if (!manifest_dirty) {
        last_save_time = now;
        return update_ok;
    }
    if (now - last_save_time > save_interval_seconds) {
        if (save_now("Saving file manifest.") != update_ok)
            return update_manifest_unsaved;
        last_save_time = now;
    }
    return update_ok;
}

update_result file_updater::save_on_completion() {
    if (manifest_unsaved)
        return update_manifest_unsaved;
    if (!manifest_dirty)
        return update_ok;
    if (save_now("Saving file manifest due to completion.") != update_ok)
        return update_manifest_unsaved;
    last_save_time = clock();
    return update_ok;
}

// A file just put in place was hashed on its way in: the next start costs it a stat.
void file_updater::record_installed(const char *normal_name) {
    if (verified == nullptr || !check_content)
        return;
    fixed_text path;
    struct stat status;
    if (installed_file_path(destination_dir, normal_name, &path) &&
        lstat(path.text, &status) == 0 && S_ISREG(status.st_mode))
        verified->record(normal_name, status, downloaded_hash);
    else
        verified->forget(normal_name);
}

// Puts the finished download in place (install_download), saying why when it cannot.
int file_updater::install_file(const manifest_entry *record, const char *normal_name) {
    const install_result result =
        install_download(record, normal_name, check_content ? downloaded_hash : nullptr, paths(),
                         manifest, &manifest_dirty);
    if (result == install_manifest_unsaved)
        unsaved();
    if (result == install_done)
        record_installed(normal_name);
    if (result == install_manifest_unsaved || result == install_done)
        return result == install_done;
    fixed_text text;
    text.assign("Unable to update file '");
    text.append(record->name);
    text.append("' - ");
    text.append(install_result_message(result));
    message(text.text);
    return 0;
}

// The temporary file and the destination must be usable before anything is fetched.
update_result file_updater::check_places() {
    if (temp_path == nullptr)
        return said(update_no_temp_file);
    if (!create_empty_file(temp_path)) {
        message("Temporary file unwriteable.");
        return update_unwriteable;
    }
    if (destination_dir == nullptr)
        return said(update_no_destination);
    if (!qorl_create_and_check_writeable_directory(destination_dir, 0700, nullptr))
        return said(update_unwriteable);
    return update_ok;
}

int file_updater::fetch_record(update_run &run, const manifest_entry *record,
                               const delta_patch *patch) {
    int downloaded = 0;
    if (patch != nullptr) {
        downloaded = patch_file(run, record, *patch);
        current_file_bytes = 0;
        if (downloaded)
            completed_bytes += double(patch->size);
        else
            count_fallback(double(patch->size), record->size);
    }
    if (!downloaded) {
        downloaded = download_file(run, record->name, record->size, record->hash);
        current_file_bytes = 0;
        completed_bytes += record->size;
    }
    return downloaded;
}

void file_updater::update_record(update_run &run, const manifest_entry *record,
                                 const delta_patch *patch) {
    fixed_text normal;
    if (const char *why = refusal(record, &normal)) {
        // A name that would land outside the folder, on the updater's own files, or where
        // the boot cannot see it, is never downloaded.
        fixed_text text;
        text.assign("Unable to update file '");
        append_printable(&text, record->name);
        text.append("' - ");
        text.append(why);
        text.append(", refused.");
        message(text.text);
        completed_bytes += record->size;
        return;
    }
    if (verbose)
        message_with_name("Updating file '", record->name, "'.");
    const int folder = qorl_open_directory_below(destination_dir, normal.text, 0700, nullptr);
    if (folder >= 0)
        close(folder);
    if (folder < 0) {
        message_with_name("Unable to update file '", record->name, "' - cannot create directory.");
        return;
    }
    const int downloaded = fetch_record(run, record, patch);
    if (manifest_unsaved) // a save during the download failed: nothing more is said
        return;
    if (verbose) {
        char text[96];
        snprintf(text, sizeof text, "Received %10.0f / %10.0f bytes.", received_bytes, total_bytes);
        message(text);
    }
    if (!downloaded && content_refused) {
        fixed_text text;
        text.assign("' - ");
        text.append(install_result_message(install_content_differs));
        message_with_name("Unable to update file '", record->name, text.text);
    } else if (!downloaded) {
        message_with_name("Unable to update file '", record->name, "' - download failed.");
    } else if (install_file(record, normal.text)) {
        manifest.update_entry(record);
        manifest_dirty = 1;
        progress_tick();
    }
    if (file_delay_ms > 0)
        sleep_milliseconds(file_delay_ms);
}

update_result file_updater::update_files(update_run &run, const pointer_list *records) {
    const update_result places = check_places();
    if (places != update_ok)
        return places;
    // Each file's patch is chosen once, before any file changes: a file that will be patched
    // counts with its patch's size.
    update_plan plan;
    plan_update(records, paths(), manifest, patches, &plan, verified);
    total_bytes += plan.fetch_bytes;
    http_run_deadline *deadline = run.net.deadline();
    if (deadline != nullptr)
        deadline->add_bytes(int64_t(plan.listed_bytes));
    manifest_dirty = 0;
    last_save_time = clock();

    // A failed save stops the run: the file being downloaded then is not installed.
    for (int32_t i = 0;
         i < records->count && !manifest_unsaved && (deadline == nullptr || !deadline->passed());
         ++i)
        update_record(run, static_cast<const manifest_entry *>(records->items[i]),
                      plan.patch_at(i));
    return save_on_completion();
}

int file_updater::load_exclude_file(const char *path) {
    const int32_t read = read_excluded_names(path, &excluded_names);
    if (read < 0)
        return 0;
    if (verbose) {
        char count[80];
        snprintf(count, sizeof count, "Loaded %d entries from current exclude manifest file '",
                 static_cast<int>(read));
        message_with_name(count, path, "'.");
    }
    return 1;
}

update_result update_selection_rule::before_list(file_updater &updater) {
    return updater.places_set();
}

void update_selection_rule::list_progress(file_updater &updater, int32_t received,
                                          int32_t expected) {
    if (updater.raw_progress_callback != nullptr)
        updater.raw_progress_callback(updater.user_context, received, expected);
}

update_result update_selection_rule::list_taken(file_updater &, http_fetch_remote_manifest_data &) {
    return update_ok;
}

int update_selection_rule::chooses(file_updater &updater, const manifest_entry *record) {
    return updater.needs_update(record);
}

void update_selection_rule::nothing_chosen(file_updater &updater) {
    if (updater.verbose)
        updater.say("Everything appears to be up to date already.");
}

void update_selection_rule::installed(file_updater &, update_result) {}

update_result file_updater::places_set() {
    if (manifest_file == nullptr)
        return said(update_no_manifest_file);
    if (temp_path == nullptr)
        return said(update_no_temp_file);
    if (destination_dir == nullptr)
        return said(update_no_destination);
    return update_ok;
}

void file_updater::say(const char *text) {
    message(text);
}

void file_updater::select(const manifest_entry *records, update_selection_rule &rule,
                          pointer_list *selected) {
    for (const manifest_entry *record = records; record != nullptr; record = record->next) {
        if (record->name != nullptr && is_excluded_name(excluded_names, record->name)) {
            message_with_name("Skipping file '", record->name, "'.");
            continue;
        }
        if (rule.chooses(*this, record))
            selected->push(const_cast<manifest_entry *>(record));
    }
}

namespace {

// The list's download progress goes to the rule.
struct list_progress_target {
    file_updater *updater;
    update_selection_rule *rule;
};

void forward_list_progress(void *context, int32_t received, int32_t expected) {
    const auto &target = *static_cast<const list_progress_target *>(context);
    target.rule->list_progress(*target.updater, received, expected);
}

} // namespace

update_result file_updater::update(update_run &run, update_selection_rule &rule) {
    const update_result ready = rule.before_list(*this);
    if (ready != update_ok)
        return ready;

    http_fetch_remote_manifest_data list;
    list_progress_target progress{this, &rule};
    list.progress_context = &progress;
    list.progress_callback = forward_list_progress;
    if (list.fetch_update_list(run) < 0)
        return update_no_remote_manifest;
    const update_result taken = rule.list_taken(*this, list);
    if (taken != update_ok)
        return taken;
    patches.take(&list.patches);

    pointer_list selected;
    selected.init();
    select(list.head, rule, &selected);
    update_result result = update_ok;
    if (selected.count == 0) {
        rule.nothing_chosen(*this);
    } else {
        char text[64];
        message(update_count_line(selected.count, text, sizeof text));
        result = update_files(run, &selected);
        rule.installed(*this, result);
    }
    selected.release();
    return result;
}
