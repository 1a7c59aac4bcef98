// Fuzz target: one "# patch" line of the server's list, and the lookup and path built from it.
#include "fuzz/fuzz_support.h"
#include "updater/delta_patch.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_log();
    std::vector<char> line = fuzz_c_string(data, size);
    delta_patch_list list;
    const int kept = list.read_line(line.data());
    FUZZ_CHECK(kept == 0 || kept == 1);
    FUZZ_CHECK(list.count() == kept);
    if (!kept)
        return 0;
    // A kept patch has two hashes of 64 lowercase hex digits, a size that fits the downloader
    // and a printable name; its server path holds nothing but the hashes.
    const delta_patch *patch = list.at(0);
    for (const char *hash : {patch->new_hash, patch->old_hash}) {
        FUZZ_CHECK(strlen(hash) == 64);
        FUZZ_CHECK(strspn(hash, "0123456789abcdef") == 64);
    }
    FUZZ_CHECK(patch->size >= 1 && patch->size <= 0x7fffffff);
    FUZZ_CHECK(patch->name != nullptr && patch->name[0] != '\0');
    for (const char *c = patch->name; *c != '\0'; ++c)
        FUZZ_CHECK(static_cast<unsigned char>(*c) >= 32 && *c != 127);
    FUZZ_CHECK(list.find(patch->name, patch->new_hash, patch->old_hash) == patch);
    fixed_text path;
    patch_remote_name(*patch, &path);
    FUZZ_CHECK(path.length == 8 + 64 + 1 + 64 + 4);
    FUZZ_CHECK(strstr(path.text, "..") == nullptr);
    return 0;
}
