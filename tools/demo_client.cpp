// A stand-in game client: says that it was started, by which name and with what, marks the
// start as good for the launcher's crash detection, then ends.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#ifndef DEMO_CLIENT_VERSION
#define DEMO_CLIENT_VERSION "korvix_v0.00"
#endif

// The launcher writes the image's name to $HOME/.Duskmere/bootname.txt before it starts the
// image; a name still there at the next launch means that start failed. A client that got
// this far has started well, so it empties the file (a missing file stays missing).
static void mark_good_start() {
    const char *home = getenv("HOME");
    if (home == nullptr || home[0] == '\0')
        return;
    const std::string path = std::string(home) + "/.Duskmere/bootname.txt";
    if (truncate(path.c_str(), 0) != 0 && access(path.c_str(), F_OK) == 0)
        fprintf(stderr, "Could not empty '%s'.\n", path.c_str());
}

int main(int argc, char **argv) {
    printf("Duskmere client %s started as '%s' with:", DEMO_CLIENT_VERSION,
           argc > 0 ? argv[0] : "");
    for (int i = 1; i < argc; ++i)
        printf(" %s", argv[i]);
    printf("\n");
    mark_good_start();
    return 0;
}
