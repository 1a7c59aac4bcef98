// Which listed files an update run may install, which are current, and which come as a patch.
#include "updater/update_plan.h"

#include "client/launcher_files.h"
#include "client/owned_text.h"
#include "client/no_follow.h"
#include "util/stream_io.h"
#include "util/string_utils.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t exclude_line_size = 1024;

// True when path, below destination_dir, is the file that normal_name would name.
int same_file_as(const char *destination_dir, const char *normal_name, const char *path) {
    // The path must begin with the bytes of destination_dir (a null folder counts as empty) and
    // the rest must then be a name that normalizes to normal_name. With folder "/g", the path
    // "/g/a" gives rest "/a", whose leading slash normalization drops, so it matches "a"; a path
    // such as "/g/a//b" never matches, because its empty component is refused.
    if (path == nullptr)
        return 0;
    const char *dir = destination_dir != nullptr ? destination_dir : "";
    const size_t n = strlen(dir);
    if (strncmp(path, dir, n) != 0)
        return 0;
    const char *rest = path + n;
    // The prefix must end at a component boundary: with folder "/g", the path "/gx/a" leaves rest
    // "x/a", neither side has the slash, and it is not taken as below the folder.
    if (n > 0 && dir[n - 1] != '/' && rest[0] != '/')
        return 0;
    fixed_text normal_path;
    return normalize_update_name(rest, &normal_path) && strcmp(normal_path.text, normal_name) == 0;
}

} // namespace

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
    // Only one leading slash is dropped; a second one starts an empty component, so "//img" is
    // refused, as are "" and a trailing "a/".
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

// Checks run in order: emptiness, control bytes, plain form and launcher names, then manifest line
// length. Any refusal leaves normal empty.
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
    // Bytes 128 and above are kept as they are; only values below 32 and 127 become '?'.
    for (const char *c = name; *c != '\0'; ++c)
        text->append_char(static_cast<unsigned char>(*c) < 32 || *c == 127 ? '?' : *c);
}

int32_t drop_refused_names(tavu_file_manifest *manifest, file_updater_message say, void *context) {
    // The lambda captures nothing, so say and context reach it through told, passed to
    // drop_entries as its context pointer.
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

const char *install_refusal(const manifest_entry *record, const updater_paths &paths,
                            fixed_text *normal) {
    const char *why = update_name_refusal(record->name, record->hash, record->size, normal);
    const char *dir = paths.destination_dir;
    fixed_text note;
    // The resume note's path is temp_path with download_note_suffix appended; when that text has
    // no room left, the note check is skipped rather than made against a cut-short path.
    note.assign(paths.temp_path != nullptr ? paths.temp_path : "");
    note.append(download_note_suffix);
    // These checks run only for an otherwise accepted name, since only then does normal hold its
    // plain form to compare against each path.
    if (why == nullptr && (same_file_as(dir, normal->text, paths.temp_path) ||
                           same_file_as(dir, normal->text, paths.manifest_file) ||
                           (paths.temp_path != nullptr && note.has_room() &&
                            same_file_as(dir, normal->text, note.text)))) {
        normal->clear();
        why = "unsafe file name";
    }
    return why;
}

int listed_as_installed(tavu_file_manifest &manifest, const manifest_entry *record) {
    // The lookup uses the record's name as the server sent it, and both size and hash must agree.
    const manifest_entry *entry = manifest.find_entry(record->name);
    return entry != nullptr && entry->size == record->size && entry->hash != nullptr &&
           record->hash != nullptr && strcmp(entry->hash, record->hash) == 0;
}

int installed_with_hash(tavu_file_manifest &manifest, const char *hash, const char *prefer,
                        fixed_text *old_name, const verified_files *verified, const char *folder) {
    old_name->clear();
    // usable fills old_name through update_name_refusal, so it holds a candidate's name only once
    // that candidate passed; the preferred entry is tried first, then the others in list order.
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
    // A file the check took off the list for holding other bytes than listed may still hold
    // the version a patch starts from.
    for (int32_t i = 0; verified != nullptr && i < verified->count(); ++i) {
        const verified_file &file = verified->at(i);
        // A verified file counts only when the manifest no longer lists it; its size is given as
        // 0, so the line-length check uses the ten-character minimum width.
        if (manifest.find_entry(file.name) == nullptr && strcmp(file.hash, hash) == 0 &&
            update_name_refusal(file.name, file.hash, 0, old_name) == nullptr &&
            verified_as(*verified, folder, file.name, hash))
            return 1;
    }
    old_name->clear();
    return 0;
}

const delta_patch *patch_for(const delta_patch_list &patches, tavu_file_manifest &manifest,
                             const manifest_entry *record, const verified_files *verified,
                             const char *folder) {
    if (record->name == nullptr || record->hash == nullptr || patches.count() == 0)
        return nullptr;
    fixed_text old_name;
    // The first patch in list order wins whose name and new hash match the record and whose old
    // hash some installed or verified file still holds; the file it starts from is not returned
    // here.
    for (int32_t i = 0; i < patches.count(); ++i) {
        const delta_patch *patch = patches.at(i);
        if (strcmp(patch->name, record->name) == 0 && strcmp(patch->new_hash, record->hash) == 0 &&
            installed_with_hash(manifest, patch->old_hash, record->name, &old_name, verified,
                                folder))
            return patch;
    }
    return nullptr;
}

update_plan::update_plan() : fetch_bytes(0), listed_bytes(0) {
    patches.init();
}

update_plan::~update_plan() {
    patches.release();
}

const delta_patch *update_plan::patch_at(int32_t index) const {
    // An index past the list reads as null, so records beyond a list cut short by memory come
    // whole.
    return index >= 0 && index < patches.count
               ? static_cast<const delta_patch *>(patches.items[index])
               : nullptr;
}

void plan_update(const pointer_list *records, const updater_paths &paths,
                 tavu_file_manifest &manifest, const delta_patch_list &patches, update_plan *plan,
                 const verified_files *verified) {
    for (int32_t i = 0; i < records->count; ++i) {
        const auto *record = static_cast<const manifest_entry *>(records->items[i]);
        fixed_text normal;
        // A refused record gets no patch and is counted with its whole size.
        const delta_patch *patch =
            install_refusal(record, paths, &normal) == nullptr
                ? patch_for(patches, manifest, record, verified, paths.destination_dir)
                : nullptr;
        // A null is pushed for a whole file as well, so item i stays record i; once one push fails
        // the count no longer equals i, nothing more is pushed, and every later record comes
        // whole.
        if (plan->patches.count != i || !plan->patches.push(const_cast<delta_patch *>(patch)))
            patch = nullptr;
        // With a 10 MB file and a 1 MB patch, fetch_bytes grows by 1 MB and listed_bytes by 11 MB.
        plan->fetch_bytes += patch != nullptr ? double(patch->size) : record->size;
        plan->listed_bytes += double(record->size) + (patch != nullptr ? double(patch->size) : 0);
    }
}

int is_excluded_name(const pointer_list &names, const char *name) {
    if (name == nullptr)
        return 0;
    // Names are compared byte for byte, with no normalization of either side.
    for (int32_t i = 0; i < names.count; ++i)
        if (strcmp(name, static_cast<const char *>(names.items[i])) == 0)
            return 1;
    return 0;
}

int32_t read_excluded_names(const char *path, pointer_list *names) {
    FILE *file = fopen_no_follow(path, "rb");
    if (file == nullptr)
        return -1;
    char line[exclude_line_size];
    int32_t read = 0;
    while (fget_line(file, line, exclude_line_size) > 0) {
        const char *p = line;
        while (*p == ' ' || *p == '\t')
            ++p;
        // Only leading blanks are skipped; a line is a comment only when its first non-blank byte
        // is '#', and the rest of a name line is kept unchanged.
        if (*p == '\0' || *p == '#')
            continue;
        char *name = dup_string(p);
        // A line whose copy or push fails is dropped and not counted, and reading goes on with the
        // next line.
        if (name == nullptr || !names->push(name)) {
            free_string(&name);
            continue;
        }
        ++read;
    }
    fclose(file);
    return read;
}
