// The file update engine: each file is patched or downloaded whole, then renamed over the
// installed copy.
#include "updater/file_updater.h"

#include "client/code_table.h"
#include "client/directories.h"
#include "client/launcher_files.h"
#include "http/http_fetch.h"
#include "updater/delta_patch.h"
#include "updater/remote_manifest.h"
#include "util/stream_io.h"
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

constexpr int32_t exclude_line_size = 1024;
constexpr int32_t save_interval_seconds = 10;

int32_t system_clock() {
    return static_cast<int32_t>(time(nullptr));
}

// Creates the folders leading to path and creates or truncates the file itself. A partial
// download with its side note is kept for the download to resume or discard.
int create_empty_file(const char *path) {
    if (!qorl_recursive_mkdir(path, 0700, nullptr))
        return 0;
    fixed_text note;
    note.assign(path);
    note.append(download_note_suffix);
    struct stat status;
    const bool partial = note.has_room() && lstat(note.text, &status) == 0;
    FILE *file = fopen_no_follow(path, partial ? "ab" : "wb");
    if (file == nullptr)
        return 0;
    fclose(file);
    return 1;
}

// Writes the manifest to a side file that is synced and then renamed over the old one, so
// the file on disk is always either the previous list or the new one, never half of one.
int save_manifest_whole(tavu_file_manifest &manifest, const char *path) {
    if (path == nullptr)
        return 0;
    fixed_text side;
    side.assign(path);
    side.append(".tmp");
    return side.has_room() && manifest.save_file_whole(path, side.text);
}

// Saves a copy of the manifest without the entry called name, in the same order.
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

// The fetcher's progress goes on to the owner's raw progress receiver.
void forward_fetch_progress(void *context, int32_t received, int32_t expected) {
    auto *updater = static_cast<file_updater *>(context);
    if (updater->raw_progress_callback != nullptr)
        updater->raw_progress_callback(updater->user_context, received, expected);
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

const char *update_count_line(int32_t count, char *text, size_t size) {
    if (count == 1)
        snprintf(text, size, "One file to update.");
    else
        snprintf(text, size, "%d files to update.", static_cast<int>(count));
    return text;
}

int normalize_update_name(const char *name, fixed_text *normal) {
    normal->clear();
    if (name == nullptr)
        return 0;
    const char *p = name[0] == '/' ? name + 1 : name;
    for (;;) {
        const char *start = p;
        while (*p != '\0' && *p != '/' && *p != '\\')
            ++p;
        const long length = p - start;
        const bool dots =
            (length == 1 && start[0] == '.') || (length == 2 && start[0] == '.' && start[1] == '.');
        // A back-slash is a separator to the folder maker; an empty or dot component is
        // a second spelling of a name, or a way out of the folder.
        if (*p == '\\' || length == 0 || dots) {
            normal->clear();
            return 0;
        }
        for (const char *c = start; c < p; ++c)
            normal->append_char(*c);
        if (*p == '\0')
            break;
        normal->append_char('/');
        ++p;
    }
    if (!normal->has_room()) {
        normal->clear();
        return 0;
    }
    return 1;
}

const char *update_name_refusal(const char *name, const char *hash, int32_t size,
                                fixed_text *normal) {
    normal->clear();
    if (name == nullptr || name[0] == '\0')
        return "unsafe file name";
    for (const char *c = name; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 32 || *c == 127)
            return "control characters in the file name"; // the manifest reader drops them
    if (!normalize_update_name(name, normal) || is_launcher_own_name(normal->text)) {
        normal->clear();
        return "unsafe file name";
    }
    // The local manifest must be able to read back the line it will hold for this file.
    const size_t line = (hash != nullptr ? strlen(hash) : 0) + 1 +
                        size_t(snprintf(nullptr, 0, "%10d", static_cast<int>(size))) + 1 +
                        strlen(name);
    if (line > size_t(longest_manifest_line)) {
        normal->clear();
        return "file name too long";
    }
    return nullptr;
}

void append_printable(fixed_text *text, const char *name) {
    if (name == nullptr) {
        text->append(name);
        return;
    }
    for (const char *c = name; *c != '\0'; ++c)
        text->append_char(static_cast<unsigned char>(*c) < 32 || *c == 127 ? '?' : *c);
}

int32_t drop_refused_names(tavu_file_manifest *manifest, file_updater_message say, void *context) {
    struct teller {
        file_updater_message say;
        void *context;
    } told{say, context};
    const auto refused = [](void *to, const manifest_entry *entry) {
        fixed_text normal;
        const char *why = update_name_refusal(entry->name, entry->hash, entry->size, &normal);
        if (why == nullptr)
            return false;
        const teller *t = static_cast<const teller *>(to);
        fixed_text line;
        line.assign("Dropping '");
        append_printable(&line, entry->name);
        line.append("' from the local manifest - ");
        line.append(why);
        line.append(".");
        if (t->say != nullptr)
            t->say(t->context, line.text);
        return true;
    };
    return manifest->drop_entries(refused, &told);
}

file_updater::file_updater()
    : manifest_file(nullptr), temp_path(nullptr), destination_dir(nullptr), manifest_dirty(0),
      last_save_time(0), verbose(0), file_delay_ms(0), current_file_bytes(0), user_context(nullptr),
      raw_progress_callback(nullptr), overall_progress_callback(nullptr), message_callback(nullptr),
      total_bytes(0), completed_bytes(0), received_bytes(0), clock(system_clock), check_content(0),
      shown_fraction(0), manifest_unsaved(0) {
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
    const manifest_entry *entry = manifest.find_entry(record->name);
    if (entry == nullptr) {
        if (verbose)
            message_with_name("File '", record->name, "' missing, should update.");
        return 1;
    }
    if (entry->size == record->size && entry->hash != nullptr && record->hash != nullptr &&
        strcmp(entry->hash, record->hash) == 0)
        return 0;
    if (verbose) {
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
    return 1;
}

// True when path, below destination_dir, is the file that normal_name would name.
int file_updater::same_file_as(const char *normal_name, const char *path) {
    if (path == nullptr)
        return 0;
    const char *dir = destination_dir != nullptr ? destination_dir : "";
    const size_t n = strlen(dir);
    if (strncmp(path, dir, n) != 0)
        return 0;
    const char *rest = path + n;
    if (n > 0 && dir[n - 1] != '/' && rest[0] != '/')
        return 0;
    fixed_text normal_path;
    return normalize_update_name(rest, &normal_path) && strcmp(normal_path.text, normal_name) == 0;
}

const char *file_updater::refusal(const manifest_entry *record, fixed_text *normal) {
    const char *why = update_name_refusal(record->name, record->hash, record->size, normal);
    fixed_text note;
    note.assign(temp_path != nullptr ? temp_path : "");
    note.append(download_note_suffix);
    if (why == nullptr &&
        (same_file_as(normal->text, temp_path) || same_file_as(normal->text, manifest_file) ||
         (temp_path != nullptr && note.has_room() && same_file_as(normal->text, note.text)))) {
        normal->clear();
        why = "unsafe file name";
    }
    return why;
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

} // namespace

int file_updater::download_file(const char *host, const char *remote_directory, const char *name,
                                int64_t max_size, const char *hash, const char *destination) {
    if (destination == nullptr)
        destination = temp_path;
    qorl_http_fetch fetch;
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
        if (note_path.has_room() && identity.has_room()) {
            fetch.note_path = note_path.text;
            fetch.note_identity = identity.text;
        }
    }

    fixed_text path;
    path.clear();
    path.append(remote_directory);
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
        const int fetched = fetch.fetch_file(host, path.text, to_file, &save);
        received_bytes += double(fetch.bytes_received);
        return fetched;
    }
    // The file is hashed from its bytes as they are written, and a resumed file first from
    // the part already on disk: every byte once, in order, and no second read of it.
    http_sha256_stage digest(&file);
    save.next = &digest;
    const int fetched = fetch.fetch_file(host, path.text, to_file, &save);
    received_bytes += double(fetch.bytes_received);
    return fetched && digest.finish_hex(downloaded_hash);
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

// The plain name of a file the manifest lists with hash, in old_name: the file called prefer
// when it has that hash, else the first such file. 1 when one was found, 0 otherwise.
int file_updater::installed_with_hash(const char *hash, const char *prefer, fixed_text *old_name) {
    old_name->clear();
    const auto usable = [&](const manifest_entry *e) {
        return e != nullptr && e->name != nullptr && e->hash != nullptr &&
               strcmp(e->hash, hash) == 0 &&
               update_name_refusal(e->name, e->hash, e->size, old_name) == nullptr;
    };
    const manifest_entry *self = manifest.find_entry(prefer);
    if (usable(self))
        return 1;
    for (const manifest_entry *e = manifest.head; e != nullptr; e = e->next)
        if (e != self && usable(e))
            return 1;
    old_name->clear();
    return 0;
}

// A patch to record from the listed hash of a file the manifest lists as installed (usually
// an earlier version under another name), or null when none is offered.
const delta_patch *file_updater::patch_for(const manifest_entry *record) {
    if (record->name == nullptr || record->hash == nullptr || patches.count() == 0)
        return nullptr;
    fixed_text old_name;
    for (int32_t i = 0; i < patches.count(); ++i) {
        const delta_patch *patch = patches.at(i);
        if (strcmp(patch->name, record->name) == 0 && strcmp(patch->new_hash, record->hash) == 0 &&
            installed_with_hash(patch->old_hash, record->name, &old_name))
            return patch;
    }
    return nullptr;
}

// Fetches the patch next to the temporary file and applies it to the installed file with the
// patch's base hash into the temporary file. The result counts only when it has the listed size and
// the listed SHA-256 (hashed as it is written): a patch applied to a copy changed since it was
// listed makes wrong bytes of the right size. Returns 1 with downloaded_hash set, or 0 after a line
// saying why.
int file_updater::patch_file(const char *host, const char *remote_directory,
                             const manifest_entry *record, const delta_patch &patch) {
    fixed_text remote, local, old_name;
    local.clear();
    patch_remote_name(patch, &remote);
    const char *slash = strrchr(temp_path, '/');
    for (const char *c = temp_path; slash != nullptr && c <= slash; ++c)
        local.append_char(*c);
    local.append(temp_patch_name);
    if (verbose)
        message_with_name("Patching file '", record->name, "'.");

    // An earlier file of this run may have replaced the one the patch applies to.
    const int based = installed_with_hash(patch.old_hash, record->name, &old_name);
    const int fetched =
        based && local.has_room() &&
        download_file(host, remote_directory, remote.text, patch.size, nullptr, local.text);

    fixed_text why;
    why.clear();
    char hash[65] = "";
    if (!based) {
        why.assign("the file it applies to was replaced");
    } else if (!fetched) {
        why.assign("patch download failed");
    } else {
        const char *leaf = nullptr;
        const int folder = qorl_open_directory_below(destination_dir, old_name.text, 0700, &leaf);
        const int old = folder >= 0 ? open_regular_file(folder, leaf) : -1;
        if (folder >= 0)
            close(folder);
        // The temporary file is about to hold the patch's output: a note from an earlier
        // run's whole download no longer describes it, and a whole download after a failed
        // patch must not resume onto undecided bytes.
        fixed_text note;
        note.assign(temp_path);
        note.append(download_note_suffix);
        if (note.has_room())
            unlink(note.text);
        if (old < 0)
            why.assign("the installed file cannot be read");
        else if (apply_delta_patch_from(old, local.text, temp_path, record->size, hash, &why) &&
                 (record->hash == nullptr || strcmp(record->hash, hash) != 0))
            why.assign("the result does not match the listed hash");
        if (old >= 0)
            close(old);
    }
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
    memcpy(downloaded_hash, hash, sizeof downloaded_hash);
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

// Puts the finished download in place. The old copy stays until one atomic rename replaces
// it, and only a download of the listed size gets that far. The image is not synced here:
// that would double the install time, and a copy that a power loss cut short has the
// wrong size, which the next run notices and downloads again. (A patched image has its
// full size from the start, so it is synced where the patch is applied.)
int file_updater::install_file(const manifest_entry *record, const char *normal_name) {
    if (check_content && (record->hash == nullptr || strcmp(record->hash, downloaded_hash) != 0)) {
        message_with_name("Unable to update file '", record->name,
                          "' - content does not match the manifest.");
        return 0;
    }
    struct stat status;
    if (lstat(temp_path, &status) != 0 || status.st_size != static_cast<off_t>(record->size)) {
        message_with_name("Unable to update file '", record->name,
                          "' - download incomplete, size differs from the listed one.");
        return 0;
    }
    // A listed copy is about to be replaced. Its line leaves the saved manifest first: a run
    // ended between the rename and the next save would otherwise leave the old hash and size
    // listed for the new content, and a later list naming the old version again would take
    // the new one for it. Unlisted, the file is simply fetched again.
    const manifest_entry *listed = manifest.find_entry(record->name);
    if (listed != nullptr && manifest_file != nullptr &&
        (listed->size != record->size || listed->hash == nullptr || record->hash == nullptr ||
         strcmp(listed->hash, record->hash) != 0)) {
        if (!save_manifest_without(manifest, record->name, manifest_file)) {
            unsaved();
            return 0;
        }
        manifest_dirty = 1; // the saved list lacks a line the manifest still has
    }
    // The folders are walked again without following links: one swapped for a link since
    // the download started is refused, not written through.
    if (!qorl_rename_below(temp_path, destination_dir, normal_name)) {
        message_with_name("Unable to update file '", record->name, "' - cannot write new version.");
        return 0;
    }
    return 1;
}

update_result file_updater::update_files(const char *host, const char *remote_directory,
                                         const pointer_list *records) {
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

    // Each file's patch is chosen once, before any file changes: a file that will be patched
    // counts with its patch's size. Files past the plan (no memory for it) come whole.
    pointer_list planned;
    planned.init();
    double listed_bytes = 0; // each file's size, and its patch's: what the run may fetch
    for (int32_t i = 0; i < records->count; ++i) {
        const auto *record = static_cast<const manifest_entry *>(records->items[i]);
        fixed_text normal;
        const delta_patch *patch =
            refusal(record, &normal) == nullptr ? patch_for(record) : nullptr;
        if (planned.count != i || !planned.push(const_cast<delta_patch *>(patch)))
            patch = nullptr;
        total_bytes += patch != nullptr ? double(patch->size) : record->size;
        listed_bytes += double(record->size) + (patch != nullptr ? double(patch->size) : 0);
    }
    http_run_deadline *run = http_run_deadline::current();
    if (run != nullptr)
        run->add_bytes(int64_t(listed_bytes));
    manifest_dirty = 0;
    last_save_time = clock();

    for (int32_t i = 0;
         i < records->count && !manifest_unsaved && (run == nullptr || !run->passed()); ++i) {
        const auto *record = static_cast<const manifest_entry *>(records->items[i]);
        fixed_text normal;
        if (const char *why = refusal(record, &normal)) {
            // A name that would land outside the folder, on the updater's own files, or
            // where the boot cannot see it, is never downloaded.
            fixed_text text;
            text.assign("Unable to update file '");
            append_printable(&text, record->name);
            text.append("' - ");
            text.append(why);
            text.append(", refused.");
            message(text.text);
            completed_bytes += record->size;
            continue;
        }
        if (verbose)
            message_with_name("Updating file '", record->name, "'.");
        const int folder = qorl_open_directory_below(destination_dir, normal.text, 0700, nullptr);
        if (folder >= 0)
            close(folder);
        if (folder < 0) {
            message_with_name("Unable to update file '", record->name,
                              "' - cannot create directory.");
            continue;
        }

        const auto *patch =
            i < planned.count ? static_cast<const delta_patch *>(planned.items[i]) : nullptr;
        int downloaded = 0;
        if (patch != nullptr) {
            downloaded = patch_file(host, remote_directory, record, *patch);
            current_file_bytes = 0;
            if (downloaded)
                completed_bytes += double(patch->size);
            else
                count_fallback(double(patch->size), record->size);
        }
        if (!downloaded) {
            downloaded =
                download_file(host, remote_directory, record->name, record->size, record->hash);
            current_file_bytes = 0;
            completed_bytes += record->size;
        }
        if (manifest_unsaved) // a save during the download failed: nothing more is said
            break;
        if (verbose) {
            char text[96];
            snprintf(text, sizeof text, "Received %10.0f / %10.0f bytes.", received_bytes,
                     total_bytes);
            message(text);
        }
        if (!downloaded) {
            message_with_name("Unable to update file '", record->name, "' - download failed.");
        } else if (install_file(record, normal.text)) {
            manifest.update_entry(record);
            manifest_dirty = 1;
            progress_tick();
        }
        if (file_delay_ms > 0)
            sleep_milliseconds(file_delay_ms);
    }
    planned.release();
    return save_on_completion();
}

int file_updater::load_exclude_file(const char *path) {
    FILE *file = path != nullptr ? fopen(path, "rb") : nullptr;
    if (file == nullptr)
        return 0;
    char line[exclude_line_size];
    int32_t read = 0;
    while (fget_line(file, line, exclude_line_size) > 0) {
        const char *p = line;
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p == '\0' || *p == '#')
            continue;
        char *name = dup_string(p);
        if (name == nullptr || !excluded_names.push(name)) {
            free_string(&name);
            continue;
        }
        ++read;
    }
    fclose(file);
    if (verbose) {
        char count[80];
        snprintf(count, sizeof count, "Loaded %d entries from current exclude manifest file '",
                 static_cast<int>(read));
        message_with_name(count, path, "'.");
    }
    return 1;
}

update_result file_updater::update(const char *host, const char *remote_directory,
                                   const char *remote_manifest_name) {
    if (manifest_file == nullptr)
        return said(update_no_manifest_file);
    if (temp_path == nullptr)
        return said(update_no_temp_file);
    if (destination_dir == nullptr)
        return said(update_no_destination);

    http_fetch_remote_manifest_data fetcher;
    fetcher.progress_context = this;
    fetcher.progress_callback = forward_fetch_progress;
    const auto report = [](void *self, const char *line) {
        static_cast<file_updater *>(self)->message(line);
    };
    if (fetcher.fetch_update_list(host, remote_directory, remote_manifest_name, verbose, report,
                                  this) < 0)
        return update_no_remote_manifest;
    patches.take(&fetcher.patches);

    pointer_list selected;
    selected.init();
    for (manifest_entry *record = fetcher.head; record != nullptr; record = record->next) {
        bool excluded = false;
        for (int32_t i = 0; i < excluded_names.count && !excluded; ++i)
            excluded =
                record->name != nullptr &&
                strcmp(record->name, static_cast<const char *>(excluded_names.items[i])) == 0;
        if (excluded) {
            message_with_name("Skipping file '", record->name, "'.");
            continue;
        }
        if (needs_update(record))
            selected.push(record);
    }

    update_result result = update_ok;
    if (selected.count == 0) {
        if (verbose)
            message("Everything appears to be up to date already.");
    } else {
        char text[64];
        message(update_count_line(selected.count, text, sizeof text));
        result = update_files(host, remote_directory, &selected);
    }
    selected.release();
    return result;
}
