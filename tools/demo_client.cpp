// A stand-in game client: says that it was started, by which name and with what, marks the
// start as good for the launcher's crash detection, then ends.
#include "client/no_follow.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#ifndef DEMO_CLIENT_VERSION
#define DEMO_CLIENT_VERSION "korvix_v0.00"
#endif

// The launcher writes the image's name to $HOME/.Duskmere/bootname.txt before it starts the
// image; a name still there at the next launch means that start failed. A client that got
// this far has started well, so it empties the file (a missing file stays missing). Like the
// launcher, it never writes through a link planted there, nor waits on a pipe.
static void mark_good_start() {
    const char *home = getenv("HOME");
    if (home == nullptr || home[0] == '\0')
        return;
    const std::string path = std::string(home) + "/.Duskmere/bootname.txt";
    const int fd = open_regular_for_writing(path.c_str(), O_WRONLY | O_TRUNC, 0);
    if (fd >= 0)
        close(fd);
    else if (errno != ENOENT)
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
