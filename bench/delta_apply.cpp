// duskmere-delta-apply: applies one patch exactly as the launcher does (the old file mapped,
// the result hashed while written and put on the disk), so the apply can be timed alone.
#include "client/fixed_text.h"
#include "updater/delta_patch.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr,
                "Usage: %s OLD PATCH OUT NEW_SIZE\n"
                "Writes OUT from the installed file OLD and the patch PATCH, which must give\n"
                "NEW_SIZE bytes; prints the result's SHA-256. Exit 0 on success.\n",
                argv[0]);
        return 2;
    }
    char *end = nullptr;
    const long long new_size = strtoll(argv[4], &end, 10);
    if (*argv[4] == '\0' || *end != '\0' || new_size < 0) {
        fprintf(stderr, "bad size '%s'\n", argv[4]);
        return 2;
    }
    const int old = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (old < 0) {
        fprintf(stderr, "cannot read '%s': %s\n", argv[1], strerror(errno));
        return 1;
    }
    char hash[65];
    fixed_text why;
    why.clear();
    const int ok = apply_delta_patch_from(old, argv[2], argv[3], new_size, hash, &why);
    close(old);
    if (!ok) {
        fprintf(stderr, "cannot apply '%s': %s\n", argv[2], why.text);
        return 1;
    }
    printf("%s\n", hash);
    return 0;
}
