// The manifest of installed files: records, the shared line syntax, load, save, lookup, prune.
#include "updater/file_manifest.h"

#include "client/debug_log.h"
#include "client/durable_file.h"
#include "client/fixed_text.h"
#include "client/no_follow.h"
#include "updater/installed_files.h"
#include "util/digits.h"
#include "util/stream_io.h"
#include "util/string_utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>

namespace {

// The size of each line load_file reads and of the stack buffer put_manifest_line formats into; a
// longer formatted line goes to the heap instead.
constexpr int32_t line_buffer_size = 1024;
// Only the first ten characters of the hash field must be lowercase hex digits; the rest of the
// word up to the next blank is kept as it stands.
constexpr int hash_digits_checked = 10;
// write_lines logs an error for any hash of this length or shorter but still writes the line.
constexpr size_t short_hash_length = 19;

// Written at the top of every save; each of its lines starts with '#' or is empty, so
// parse_manifest_line skips them all when the file is read back.
const char manifest_header[] = "# This is an automatically generated file - do not modify\n"
                               "# It contains a list of the files currently managed by the\n"
                               "# updater.  Changing or deleting it may cause your next\n"
                               "# update to download far more things than it needs.\n"
                               "\n";

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool is_word_separator(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// The index hashes an entry by its name and a looked-up key as bare text, both through
// string_hash, so an entry and its name land in the same bucket.
uint32_t entry_hash(const void *thing) {
    return string_hash(static_cast<const manifest_entry *>(thing)->name);
}
uint32_t key_text_hash(const void *key) {
    return string_hash(static_cast<const char *>(key));
}
// An entry with a null name never matches any key.
int entry_has_name(const void *thing, const void *key) {
    const char *name = static_cast<const manifest_entry *>(thing)->name;
    return name != nullptr && strcmp(name, static_cast<const char *>(key)) == 0;
}

// Logs two lines: the reason, then the offending line unchanged.
void report_syntax_error(const char *context, const char *what, const char *line) {
    fixed_text message;
    message.clear();
    message.append("Syntax error in ");
    message.append(context);
    message.append(what);
    report_message(message.text, msg_data_file, module_updater);
    report_message(line, msg_data_file, module_updater);
}

// function: the reader that dropped the entry.
void report_negative_size(const char *function, const char *name) {
    fixed_text message;
    message.assign("Warning in ");
    message.append(function);
    message.append("(), entry '");
    message.append(name);
    message.append("' has a negative size, dropped.");
    report_message(message.text, msg_data_content, module_updater);
}

void report_save_failure(const char *path) {
    fixed_text message;
    message.clear();
    message.append("Error in tavu_file_manifest::save_file() - unable to save file '");
    message.append(path);
    message.append("'.");
    report_message(message.text, msg_data_file, module_updater);
}

// One local manifest line to file; a name longer than a line buffer is formatted on the heap.
bool put_manifest_line(FILE *file, const char *hash, int64_t size, const char *name) {
    char line[line_buffer_size];
    const int32_t length =
        format_manifest_line(line, sizeof line, hash, size, name, local_manifest_size_width);
    if (length < 0)
        return false;
    if (size_t(length) < sizeof line)
        return fputs(line, file) >= 0;
    char *long_line = new (std::nothrow) char[size_t(length) + 1];
    if (long_line == nullptr)
        return false;
    format_manifest_line(long_line, size_t(length) + 1, hash, size, name,
                         local_manifest_size_width);
    const bool put = fputs(long_line, file) >= 0;
    delete[] long_line;
    return put;
}

} // namespace

// A null name or hash stays null in the entry; a failed copy of a non-null one frees the entry and
// returns null, so callers never get a half-built entry.
manifest_entry *new_manifest_entry(const char *name, const char *hash, int32_t size) {
    auto *entry =
        new (std::nothrow) manifest_entry{dup_string(name), dup_string(hash), size, nullptr};
    if (entry == nullptr)
        return nullptr;
    if ((name != nullptr && entry->name == nullptr) ||
        (hash != nullptr && entry->hash == nullptr)) {
        free_manifest_entry(entry);
        return nullptr;
    }
    return entry;
}

void free_manifest_entry(manifest_entry *entry) {
    if (entry == nullptr)
        return;
    free_string(&entry->name);
    free_string(&entry->hash);
    delete entry;
}

void free_manifest_list(manifest_entry *head) {
    while (head != nullptr) {
        manifest_entry *next = head->next;
        free_manifest_entry(head);
        head = next;
    }
}

// Returns 1 with *entry null for a null, empty, blank or '#' line, 0 after logging for a malformed
// line or no memory, and 1 with a new entry otherwise. The name is the rest of the line after the
// size and may hold spaces: for "<hash> 42 dir/a b" the size is 42 and the name is "dir/a b". With
// a null entry the line is only checked.
int parse_manifest_line(const char *context, const char *line, manifest_entry **entry) {
    if (entry != nullptr)
        *entry = nullptr;
    if (line == nullptr)
        return 1;
    const char *p = line;
    while (is_blank(*p))
        ++p;
    if (*p == '#' || *p == '\0')
        return 1;

    for (int i = 0; i < hash_digits_checked; ++i) {
        if (!is_lower_hex_digit(p[i])) {
            report_syntax_error(context, " - bad or missing hash field for line:", line);
            return 0;
        }
    }
    fixed_text hash;
    hash.clear();
    while (*p != '\0' && !is_word_separator(*p))
        hash.append_char(*p++);

    while (is_word_separator(*p))
        ++p;
    // parse_int may yield a negative size; load_file drops such entries.
    int32_t size = 0;
    if (*p == '\0' || !parse_int(p, &size)) {
        report_syntax_error(context, " - bad or missing file size for line:", line);
        return 0;
    }
    while (*p != '\0' && !is_word_separator(*p))
        ++p;
    while (is_word_separator(*p))
        ++p;
    if (*p == '\0') {
        report_syntax_error(context, " - missing file name for line:", line);
        return 0;
    }
    manifest_entry *parsed = new_manifest_entry(p, hash.text, size);
    if (parsed == nullptr) {
        report_message("Error in parse_manifest_line(), out of memory.", msg_resource,
                       module_updater);
        return 0;
    }
    if (entry != nullptr)
        *entry = parsed;
    else
        free_manifest_entry(parsed);
    return 1;
}

// unindexed counts listed entries the index failed to take; while it is above zero, find_entry
// walks the list instead of trusting the index.
tavu_file_manifest::tavu_file_manifest()
    : head(nullptr), index(entry_hash, key_text_hash, entry_has_name), unindexed(0) {}

tavu_file_manifest::~tavu_file_manifest() {
    free_manifest_list(head);
    head = nullptr;
    index.clear();
}

// A failure only costs speed: the entry stays listed and lookups fall back to walking the list.
bool tavu_file_manifest::index_entry(manifest_entry *entry) {
    if (index.add(entry))
        return true;
    ++unindexed; // still listed; lookups fall back to walking the list
    return false;
}

// Entries are appended after any already held, in file order. A malformed line returns -1, but the
// entries added before it stay in the list.
int32_t tavu_file_manifest::load_file(const char *path) {
    // A pipe planted at the path would hold the reader forever: only a regular file is read.
    FILE *file = fopen_no_follow(path, "rb");
    if (file == nullptr)
        return -1;
    // tail points at the last next pointer, so each entry is linked in without walking the list
    // again.
    manifest_entry **tail = &head;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    int32_t added = 0;
    char line[line_buffer_size];
    while (fget_line(file, line, line_buffer_size) > 0) {
        manifest_entry *entry = nullptr;
        if (!parse_manifest_line("file manifest", line, &entry)) {
            fclose(file);
            return -1;
        }
        if (entry == nullptr)
            continue;
        // A negative size would later stand for "no bound" on the file's download.
        if (entry->size < 0) {
            report_negative_size("tavu_file_manifest::load_file", entry->name);
            free_manifest_entry(entry);
            continue;
        }
        *tail = entry;
        tail = &entry->next;
        index_entry(entry);
        ++added;
    }
    fclose(file);
    return added;
}

// Returns what snprintf returns, the full length even when text was too small, or -1. size_width
// right-aligns the size: width 10 and size 42 give eight spaces, then "42". A null name prints as
// "(null)".
int32_t format_manifest_line(char *text, size_t size, const char *hash, int64_t file_size,
                             const char *name, int size_width) {
    const int length =
        snprintf(text, size, "%s %*lld %s\n", hash != nullptr ? hash : "", size_width,
                 static_cast<long long>(file_size), name != nullptr ? name : "(null)");
    return length < 0 ? -1 : int32_t(length);
}

// Every entry is attempted even after a failed line; any failure makes the result false.
bool tavu_file_manifest::write_lines(FILE *file) {
    bool written = fputs(manifest_header, file) >= 0;
    for (const manifest_entry *e = head; e != nullptr; e = e->next) {
        const char *hash = e->hash ? e->hash : "";
        size_t hash_length = strlen(hash);
        if (hash_length <= short_hash_length) {
            char length_text[32];
            snprintf(length_text, sizeof length_text, "%zu", hash_length);
            fixed_text message;
            message.clear();
            message.append("Error in tavu_file_manifest::save_file(), file '");
            message.append(e->name);
            message.append("' had short hash len of ");
            message.append(length_text);
            message.append(".\n");
            report_message(message.text, msg_data_content, module_updater);
        }
        written = put_manifest_line(file, hash, e->size, e->name) && written;
    }
    // A full disk shows only here: the caller must not take a cut file for a saved one.
    return written && !ferror(file);
}

// Writes straight over path, so a failed save can leave a cut file there; save_file_whole goes
// through a side file instead. fclose is checked because buffered lines are only flushed there.
int tavu_file_manifest::save_file(const char *path) {
    FILE *file = fopen_no_follow(path, "wb");
    if (file == nullptr) {
        report_save_failure(path);
        return 0;
    }
    bool written = write_lines(file);
    if (fclose(file) != 0)
        written = false;
    if (!written) {
        report_save_failure(path);
        return 0;
    }
    return 1;
}

// Every failure is logged under the side path, the file actually being written.
int tavu_file_manifest::save_file_whole(const char *path, const char *side_path) {
    durable_file out;
    if (!out.begin(path, side_path, 0666)) {
        report_save_failure(side_path);
        return 0;
    }
    FILE *file = out.stream();
    // The flush makes a write error show before commit, rather than being lost in the commit.
    if (file == nullptr || !write_lines(file) || fflush(file) != 0) {
        report_save_failure(side_path);
        return 0;
    }
    // A sync or rename that fails leaves the old list; the log says so like a failed write.
    if (!out.commit()) {
        report_save_failure(side_path);
        return 0;
    }
    return 1;
}

// The index is used only when every entry is in it; otherwise a linear walk finds entries the
// index lacks.
manifest_entry *tavu_file_manifest::find_entry(const char *name) {
    if (name == nullptr)
        return nullptr;
    if (unindexed == 0)
        return static_cast<manifest_entry *>(index.find(name));
    for (manifest_entry *e = head; e != nullptr; e = e->next)
        if (e->name != nullptr && strcmp(e->name, name) == 0)
            return e;
    return nullptr;
}

// An existing entry keeps its name and place; the new hash is copied before the old one is freed,
// so a failed copy leaves the entry unchanged. A new entry goes in at the head, and an index
// failure still counts as success.
int tavu_file_manifest::update_entry(const manifest_entry *record) {
    if (record == nullptr || record->name == nullptr)
        return 0;
    manifest_entry *existing = find_entry(record->name);
    if (existing != nullptr) {
        char *hash = dup_string(record->hash);
        if (record->hash != nullptr && hash == nullptr)
            return 0;
        free_string(&existing->hash);
        existing->hash = hash;
        existing->size = record->size;
        return 1;
    }
    manifest_entry *entry = new_manifest_entry(record->name, record->hash, record->size);
    if (entry == nullptr)
        return 0;
    entry->next = head;
    head = entry;
    index_entry(entry);
    return 1;
}

// link is the pointer holding the entry, head or the previous entry's next, so removal needs no
// previous node. An entry the index did not hold is taken as one of the unindexed, and once their
// count reaches zero, lookups use the index again.
void tavu_file_manifest::unlink_entry(manifest_entry **link) {
    manifest_entry *entry = *link;
    *link = entry->next;
    if (!index.remove(entry) && unindexed > 0)
        --unindexed;
    free_manifest_entry(entry);
}

// stat follows links, so an entry whose path is a link to an existing file is kept. Returns the
// number of entries left.
int32_t tavu_file_manifest::prune_missing_files(const char *directory) {
    int32_t kept = 0;
    fixed_text path;
    manifest_entry **link = &head;
    while (*link != nullptr) {
        // A path too long to hold is never looked at cut: its file counts as missing.
        struct stat st;
        if (!installed_file_path(directory, (*link)->name, &path) || stat(path.text, &st) != 0) {
            unlink_entry(link);
        } else {
            ++kept;
            link = &(*link)->next;
        }
    }
    return kept;
}

// Drops each entry refuse returns true for, keeping the order of the rest, and returns how many
// went.
int32_t tavu_file_manifest::drop_entries(bool (*refuse)(void *context, const manifest_entry *entry),
                                         void *context) {
    int32_t dropped = 0;
    manifest_entry **link = &head;
    while (*link != nullptr) {
        if (refuse(context, *link)) {
            unlink_entry(link);
            ++dropped;
        } else {
            link = &(*link)->next;
        }
    }
    return dropped;
}
