// What the launcher last verified of each installed file, and the check that uses it.
#include "updater/installed_files.h"

#include "client/directories.h"
#include "client/durable_file.h"
#include "client/fixed_text.h"
#include "client/no_follow.h"
#include "client/owned_text.h"
#include "util/digits.h"
#include "util/sha256_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Each hash reads the file in blocks of 256 KiB. The block is taken from the heap in
// hash_installed_file, not from the stack.
constexpr size_t hash_block = 1 << 18;

// Reads a decimal number ended by one blank; moves *p past the blank.
bool read_field(char **p, int64_t *value, char end) {
    const char *digits = *p;
    if (!is_digit(*digits))
        return false;
    int64_t n = 0;
    for (; is_digit(*digits); ++digits) {
        // This stops before n * 10 + 9 could pass INT64_MAX. The bound is 922337203685477579, and
        // that times 10 plus 9 gives 9223372036854775799, which still fits. A field one digit
        // longer fails instead of wrapping.
        if (n > (INT64_MAX - 9) / 10)
            return false;
        n = n * 10 + (*digits - '0');
    }
    if (*digits != end)
        return false;
    *value = n;
    *p = const_cast<char *>(digits) + 1;
    return true;
}

bool is_hash(const char *text) {
    // A NUL ends the scan early because it is not a hex digit, so a short line is never read past
    // its end.
    for (int i = 0; i < 64; ++i)
        if (!is_lower_hex_digit(text[i]))
            return false;
    // The blank after the 64 digits is required, which lets the caller take the name at text + 65.
    return text[64] == ' ';
}

void free_record(verified_file *record) {
    if (record != nullptr) {
        free_string(&record->name);
        delete record;
    }
}

} // namespace

int installed_file_path(const char *folder, const char *name, fixed_text *path) {
    path->clear();
    // A null or empty folder gives the name alone, with no leading slash.
    if (folder != nullptr && folder[0] != '\0') {
        path->append(folder);
        path->append("/");
    }
    path->append(name);
    if (path->has_room())
        return 1;
    // The path is rebuilt as folder plus the rest so the log line can show both parts, even though
    // the whole path did not fit.
    fixed_text tail; // what was to follow the folder, for the line
    tail.assign(folder != nullptr && folder[0] != '\0' ? "/" : "");
    tail.append(name);
    report_path_too_long("installed_file_path", folder != nullptr ? folder : "", tail.text);
    return 0;
}

verified_files::verified_files() : dirty(0) {
    files.init();
}

verified_files::~verified_files() {
    clear();
}

void verified_files::clear() {
    for (int32_t i = 0; i < files.count; ++i)
        free_record(static_cast<verified_file *>(files.items[i]));
    // The list is released and then set up again, so the table can be filled once more after
    // clear, as load does.
    files.release();
    files.init();
}

int verified_files::load(const char *path) {
    clear();
    dirty = 0;
    if (path == nullptr)
        return 0;
    std::unique_ptr<char[]> text(new (std::nothrow) char[verified_files_max_bytes + 1]);
    if (!text)
        return 0;
    const int32_t length = read_small_file(path, text.get(), verified_files_max_bytes);
    // read_small_file returns at most verified_files_max_bytes. A file that fills the buffer may
    // be larger, so it is refused rather than read in part.
    if (length < 0 || length >= verified_files_max_bytes)
        return 0;
    text[length] = '\0';
    // A parse failure clears the records read so far, so the table is either every line or empty.
    if (!parse(text.get(), length)) {
        clear();
        dirty = 1; // written anew at the next save
        return 0;
    }
    return 1;
}

// Every line in its form, or nothing at all: a file that is not the launcher's own is not
// half trusted.
int verified_files::parse(char *text, int32_t length) {
    // An embedded NUL would end the line scan before length, so the text is refused rather than
    // read in part.
    if (memchr(text, '\0', size_t(length)) != nullptr)
        return 0;
    for (char *line = text; *line != '\0';) {
        char *end = strchr(line, '\n');
        if (end == nullptr)
            return 0; // a cut last line
        *end = '\0';
        char *p = line;
        int64_t size = 0, seconds = 0, nanoseconds = 0, inode = 0;
        // These keep -1 when the line has no change time. write_verified_line and unchanged rely
        // on that value to leave the record out and hash its file again.
        int64_t changed_seconds = -1, changed_nanoseconds = -1;
        if (!read_field(&p, &size, ' ') || !read_field(&p, &seconds, '.') ||
            !read_field(&p, &nanoseconds, ' ') || nanoseconds > 999999999 ||
            !read_field(&p, &inode, ' '))
            return 0;
        // A hash right after the inode is an older launcher's line, without the change time.
        if (!is_hash(p) &&
            (!read_field(&p, &changed_seconds, '.') || !read_field(&p, &changed_nanoseconds, ' ') ||
             changed_nanoseconds > 999999999 || !is_hash(p)))
            return 0;
        // The name starts after the 64 hash digits and their blank.
        const char *name = p + 65;
        for (const char *c = name; *c != '\0'; ++c)
            if (static_cast<unsigned char>(*c) < 32 || *c == 127)
                return 0;
        // An empty name, or one already recorded, fails the whole text. This keeps at most one
        // record per name, which find relies on.
        if (name[0] == '\0' || find(name) != nullptr)
            return 0;
        auto *record = new (std::nothrow) verified_file{
            dup_string(name),    size, seconds, nanoseconds, uint64_t(inode), changed_seconds,
            changed_nanoseconds, ""};
        // A record that could not be pushed is freed here. Records pushed before it stay until
        // load clears them.
        if (record == nullptr || record->name == nullptr || !files.push(record)) {
            free_record(record);
            return 0;
        }
        // The hash is copied after the push, from p, which is_hash has already checked.
        memcpy(record->hash, p, 64);
        record->hash[64] = '\0';
        line = end + 1;
    }
    return 1;
}

void write_verified_line(FILE *stream, const verified_file &r) {
    // A record of an older launcher's line has no change time to write: it is left out, and
    // the file stays one to hash again.
    if (r.changed_seconds < 0)
        return;
    fprintf(stream,
            "%" PRId64 " %" PRId64 ".%09" PRId64 " %" PRIu64 " %" PRId64 ".%09" PRId64 " %s %s\n",
            r.size, r.modified_seconds, r.modified_nanoseconds, r.inode, r.changed_seconds,
            r.changed_nanoseconds, r.hash, r.name);
}

int verified_files::save(const char *path, const char *side_path) {
    durable_file out;
    // The side file is created with mode 0600. On any early return, path is left as it was.
    if (path == nullptr || side_path == nullptr || !out.begin(path, side_path, 0600))
        return 0;
    FILE *stream = out.stream();
    if (stream == nullptr)
        return 0;
    for (int32_t i = 0; i < files.count; ++i)
        write_verified_line(stream, at(i));
    if (!out.commit())
        return 0;
    // Dirty is cleared only when commit has put the file in place. A failed save is tried again at
    // the next save.
    dirty = 0;
    return 1;
}

const verified_file *verified_files::find(const char *name) const {
    if (name == nullptr)
        return nullptr;
    for (int32_t i = 0; i < files.count; ++i) {
        const auto *r = static_cast<const verified_file *>(files.items[i]);
        if (strcmp(r->name, name) == 0)
            return r;
    }
    return nullptr;
}

int verified_files::record(const char *name, const struct stat &status, const char *hash) {
    if (name == nullptr || hash == nullptr || strlen(hash) != 64)
        return 0;
    // Dropping any earlier record first keeps at most one record per name. It also sets dirty when
    // a record was there.
    forget(name);
    auto *r = new (std::nothrow) verified_file{dup_string(name),
                                               int64_t(status.st_size),
                                               int64_t(status.st_mtim.tv_sec),
                                               int64_t(status.st_mtim.tv_nsec),
                                               uint64_t(status.st_ino),
                                               int64_t(status.st_ctim.tv_sec),
                                               int64_t(status.st_ctim.tv_nsec),
                                               ""};
    if (r == nullptr || r->name == nullptr || !files.push(r)) {
        free_record(r);
        return 0;
    }
    // The strlen check above makes the 65 bytes the 64 digits and their NUL.
    memcpy(r->hash, hash, 65);
    dirty = 1;
    return 1;
}

void verified_files::forget(const char *name) {
    int32_t kept = 0;
    // The kept records are moved down in place, so their order, which save writes, stays the same.
    for (int32_t i = 0; i < files.count; ++i) {
        auto *r = static_cast<verified_file *>(files.items[i]);
        if (strcmp(r->name, name) == 0) {
            free_record(r);
            dirty = 1;
        } else {
            files.items[kept++] = r;
        }
    }
    files.count = kept;
}

void verified_files::forget_missing(const char *folder) {
    fixed_text path;
    struct stat status;
    int32_t kept = 0;
    for (int32_t i = 0; i < files.count; ++i) {
        auto *r = static_cast<verified_file *>(files.items[i]);
        // A path too long to build counts as gone. Because of lstat, a link counts as present, but
        // unchanged then refuses it as not a regular file.
        if (installed_file_path(folder, r->name, &path) && lstat(path.text, &status) == 0) {
            files.items[kept++] = r;
        } else {
            free_record(r);
            dirty = 1;
        }
    }
    files.count = kept;
}

int verified_files::unchanged(const verified_file &record, const struct stat &status) {
    return S_ISREG(status.st_mode) && int64_t(status.st_size) == record.size &&
                   int64_t(status.st_mtim.tv_sec) == record.modified_seconds &&
                   int64_t(status.st_mtim.tv_nsec) == record.modified_nanoseconds &&
                   uint64_t(status.st_ino) == record.inode &&
                   int64_t(status.st_ctim.tv_sec) == record.changed_seconds &&
                   int64_t(status.st_ctim.tv_nsec) == record.changed_nanoseconds
               ? 1
               : 0;
}

int hash_installed_file(const char *folder, const char *name, char hex[65], struct stat *status) {
    hex[0] = '\0';
    const char *leaf = nullptr;
    // Each directory below folder is opened without following links. The leaf is then opened in
    // the last one, so the path cannot be redirected on the way.
    const int dir = qorl_open_directory_below(folder, name, 0700, &leaf);
    const int fd = dir >= 0 ? open_regular_file(dir, leaf) : -1;
    if (dir >= 0)
        close(dir);
    if (fd < 0)
        return 0;
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[hash_block]);
    sha256_stream hash;
    // The status comes from the opened descriptor, so it describes the same file whose bytes are
    // hashed.
    bool ok = block != nullptr && fstat(fd, status) == 0 && hash.begin();
    // n starts at 1 only to enter the loop. A read of 0 ends it with ok true, and -1 ends it with
    // ok false.
    for (ssize_t n = 1; ok && n > 0;) {
        n = read(fd, block.get(), hash_block);
        ok = n >= 0 && (n == 0 || hash.add(block.get(), size_t(n)));
    }
    close(fd);
    return ok && hash.finish_hex(hex);
}

int32_t check_installed_files(tavu_file_manifest *manifest, const char *folder,
                              verified_files *verified, installed_check_message say,
                              void *context) {
    // Records of files that are gone are dropped first, so they are neither looked up nor saved.
    verified->forget_missing(folder);
    fixed_text path;
    int32_t dropped = 0;
    for (manifest_entry *e = manifest->head; e != nullptr;) {
        // The next entry is taken before the checks, because drop_entries may free e.
        manifest_entry *next = e->next;
        struct stat status;
        const verified_file *record = verified->find(e->name);
        const bool stat_ok = e->name != nullptr && installed_file_path(folder, e->name, &path) &&
                             lstat(path.text, &status) == 0;
        // A record matching both the file's status and the listed hash needs no hash. This is the
        // only path on which the file is not read.
        if (stat_ok && record != nullptr && verified_files::unchanged(*record, status) &&
            e->hash != nullptr && strcmp(record->hash, e->hash) == 0) {
            e = next;
            continue; // the common case: a stat, no hash
        }
        // The file stays in the manifest. The prune and a later update are left to deal with it.
        if (!stat_ok) { // a missing file is the prune's to drop, and has nothing to say
            e = next;
            continue;
        }
        char hex[65];
        if (hash_installed_file(folder, e->name, hex, &status)) {
            // The hash the file really has is recorded even when it differs from the list, so a
            // later check costs a stat again.
            verified->record(e->name, status, hex);
            if (e->hash != nullptr && strcmp(hex, e->hash) == 0) {
                e = next;
                continue;
            }
        } else {
            // The file could not be hashed, so any record of it is dropped and it is hashed again
            // next time.
            verified->forget(e->name);
        }
        fixed_text line;
        line.assign("Installed file '");
        line.append(e->name != nullptr ? e->name : "");
        line.append("' does not match the list: it is treated as missing.");
        if (say != nullptr)
            say(context, line.text);
        // The name is copied first because drop_entries frees the entry and its name. Every entry
        // with that name is dropped, not only e.
        fixed_text name; // the entry, and its name with it, goes
        name.assign(e->name != nullptr ? e->name : "");
        manifest->drop_entries(
            [](void *n, const manifest_entry *entry) {
                return entry->name != nullptr &&
                       strcmp(entry->name, static_cast<const fixed_text *>(n)->text) == 0;
            },
            &name);
        ++dropped;
        e = next;
    }
    return dropped;
}

int verified_as(const verified_files &verified, const char *folder, const char *name,
                const char *hash) {
    const verified_file *record = verified.find(name);
    fixed_text path;
    struct stat status;
    // The file is checked only by stat against the record. Its bytes are not read, so a file never
    // recorded, or one changed since, gives 0.
    return record != nullptr && hash != nullptr && strcmp(record->hash, hash) == 0 &&
                   installed_file_path(folder, name, &path) && lstat(path.text, &status) == 0 &&
                   verified_files::unchanged(*record, status)
               ? 1
               : 0;
}

int32_t check_installed_list(const char *manifest_path, const char *folder,
                             verified_files *verified, const char *verified_path,
                             installed_check_message say, void *context) {
    fixed_text side;
    // A side path that does not fit only stops the table from being saved. The check still runs.
    const int side_fits = durable_side_path(verified_path, &side);
    // A failed load leaves the table empty, so every file is hashed.
    verified->load(verified_path);
    tavu_file_manifest manifest;
    // The manifest is checked only once it is read, so on failure here the table is left unsaved.
    if (manifest_path == nullptr || manifest.load_file(manifest_path) < 0)
        return 0;
    const int32_t dropped = check_installed_files(&manifest, folder, verified, say, context);
    if (verified->dirty && side_fits)
        verified->save(verified_path, side.text);
    // With nothing dropped, the manifest file is left untouched.
    if (dropped == 0)
        return 0;
    fixed_text list_side;
    // A return of -1 means the damaged entry is still listed on disk, although the table may
    // already be saved.
    return durable_side_path(manifest_path, &list_side) &&
                   manifest.save_file_whole(manifest_path, list_side.text)
               ? dropped
               : -1;
}
