// Fuzz target: the side file of verified installed files, and the lines written back from it.
#include "fuzz/fuzz_support.h"
#include "updater/installed_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The records of a table written as the side file holds them.
std::string written_lines(const verified_files &table) {
    char *buffer = nullptr;
    size_t length = 0;
    FILE *stream = open_memstream(&buffer, &length);
    if (stream == nullptr)
        return std::string();
    for (int32_t i = 0; i < table.count(); ++i)
        write_verified_line(stream, table.at(i));
    fclose(stream);
    std::string lines(buffer, length);
    free(buffer);
    return lines;
}

bool same_record(const verified_file &a, const verified_file &b) {
    return strcmp(a.name, b.name) == 0 && a.size == b.size &&
           a.modified_seconds == b.modified_seconds &&
           a.modified_nanoseconds == b.modified_nanoseconds && a.inode == b.inode &&
           a.changed_seconds == b.changed_seconds &&
           a.changed_nanoseconds == b.changed_nanoseconds && strcmp(a.hash, b.hash) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_log();
    if (size >= size_t(verified_files_max_bytes))
        return 0;
    std::vector<char> text = fuzz_c_string(data, size);
    verified_files table;
    const int read = table.parse(text.data(), int32_t(size));
    FUZZ_CHECK(read == 0 || read == 1);
    if (!read)
        return 0;
    // Each record has a hash of 64 lowercase hex digits, a printable name of its own and times
    // of a real clock; only an older launcher's record lacks the change time, whole.
    for (int32_t i = 0; i < table.count(); ++i) {
        const verified_file &r = table.at(i);
        FUZZ_CHECK(strlen(r.hash) == 64);
        FUZZ_CHECK(strspn(r.hash, "0123456789abcdef") == 64);
        FUZZ_CHECK(r.name != nullptr && r.name[0] != '\0');
        for (const char *c = r.name; *c != '\0'; ++c)
            FUZZ_CHECK(static_cast<unsigned char>(*c) >= 32 && *c != 127);
        FUZZ_CHECK(table.find(r.name) == &r);
        FUZZ_CHECK(r.size >= 0 && r.modified_seconds >= 0);
        FUZZ_CHECK(r.modified_nanoseconds >= 0 && r.modified_nanoseconds <= 999999999);
        FUZZ_CHECK((r.changed_seconds < 0) == (r.changed_nanoseconds < 0));
        FUZZ_CHECK(r.changed_seconds >= -1 && r.changed_nanoseconds <= 999999999);
    }
    // The records written back read back the same, but for the older launcher's, which are
    // left out; and writing those again gives the same lines.
    const std::string lines = written_lines(table);
    std::vector<char> again_text =
        fuzz_c_string(reinterpret_cast<const uint8_t *>(lines.data()), lines.size());
    verified_files again;
    FUZZ_CHECK(again.parse(again_text.data(), int32_t(lines.size())) == 1);
    int32_t next = 0;
    for (int32_t i = 0; i < table.count(); ++i) {
        if (table.at(i).changed_seconds < 0)
            continue;
        FUZZ_CHECK(next < again.count());
        FUZZ_CHECK(same_record(table.at(i), again.at(next)));
        ++next;
    }
    FUZZ_CHECK(next == again.count());
    FUZZ_CHECK_SAME(written_lines(again), lines);
    return 0;
}
