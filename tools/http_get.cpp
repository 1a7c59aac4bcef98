// duskmere-http-get: fetch one file over HTTP with the launcher's own downloader.
#include "client/debug_log.h"
#include "client/fixed_text.h"
#include "http/http_fetch.h"
#include "util/monotonic_clock.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    if (argc < 4 || argc > 5) {
        fprintf(stderr,
                "Usage: %s HOST PATH OUTFILE [PORT]\n"
                "Fetches http://HOST[:PORT]PATH into OUTFILE (port 80 by default), like the\n"
                "launcher: redirects followed, a cut transfer resumed and retried (5 attempts),\n"
                "and a file left cut by an earlier run continued (OUTFILE.note says what it is).\n"
                "HOST may list mirrors separated by commas, and each may be given as\n"
                "https://NAME[:PORT] (verified TLS, port 443 by default) or http://NAME[:PORT].\n"
                "Prints the body bytes received, seconds, MB/s and peak memory; exit 0 on "
                "success.\n",
                argv[0]);
        return 2;
    }
    qorl_client_set_debug_logfile_name("/dev/stderr");
    int port = argc == 5 ? atoi(argv[4]) : 80;
    // The one fetch is a run of its own: its hosts are read once, here.
    http_run run(argv[1], port);
    run.use_proxy_environment();
    qorl_http_fetch fetch;
    fetch.message_callback = [](void *, const char *line) { fprintf(stderr, "%s\n", line); };
    // The note names the URL, so a file cut from another one is not continued.
    fixed_text note, identity;
    note.assign(argv[3]);
    note.append(".note");
    char port_text[16];
    snprintf(port_text, sizeof port_text, ":%d", port);
    // Hosts given with their scheme name their own ports.
    if (strstr(argv[1], "://") != nullptr) {
        identity.assign("url ");
        identity.append(argv[1]);
    } else {
        identity.assign("url http://");
        identity.append(argv[1]);
        identity.append(port_text);
    }
    identity.append(argv[2]);
    if (note.has_room() && identity.has_room()) {
        fetch.note_path = note.text;
        fetch.note_identity = identity.text;
    }
    const int64_t start_ms = monotonic_ms();
    int ok = fetch.fetch(run, argv[2], argv[3]);
    double seconds = double(monotonic_ms() - start_ms) / 1e3;
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    double bytes = double(fetch.bytes_received);
    printf("%s bytes=%.0f seconds=%.3f MB/s=%.1f max_rss_kb=%ld\n", ok ? "ok" : "failed", bytes,
           seconds, seconds > 0 ? bytes / seconds / 1e6 : 0.0, usage.ru_maxrss);
    return ok ? 0 : 1;
}
