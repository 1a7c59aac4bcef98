// The server's list of update files, fetched over HTTP and inflated line by line as it arrives.
#pragma once

#include "client/fixed_text.h"
#include "http/http_downloader.h"
#include "http/http_fetch.h"
#include "updater/delta_patch.h"
#include "updater/file_manifest.h"
#include "updater/update_signature.h"

#include <zlib.h>

#include <cstdint>
#include <memory>

class signed_manifest_check;
class update_run;

// Told the manifest's download progress in compressed bytes: received so far and expected
// (-1 when the server sent no length). context: the owner's progress_context.
typedef void (*remote_manifest_progress_callback)(void *context, int32_t received,
                                                  int32_t expected);

// Bounds on what a server's list may cost: compressed bytes or inflated text beyond the
// first bound, or records beyond the second, refuse the whole list (a list of that size is a broken
// or hostile server, and inflating or keeping it would cost the player minutes and gigabytes).
constexpr int64_t remote_manifest_max_text = int64_t(64) << 20;
constexpr int32_t remote_manifest_max_records = 1000000;

// Use: construct, set progress_context and progress_callback, one fetch, read head/count,
// destroy. Nothing is written to disk; the whole text is never held in memory (only the
// compressed list is, while its signature is checked).
class http_fetch_remote_manifest_data {
  public:
    http_fetch_remote_manifest_data();
    // Frees every record received.
    ~http_fetch_remote_manifest_data();
    http_fetch_remote_manifest_data(const http_fetch_remote_manifest_data &) = delete;
    http_fetch_remote_manifest_data &operator=(const http_fetch_remote_manifest_data &) = delete;

    // GETs path from host on port 80 without SSL and parses the gzip (or zlib) text; host may
    // list mirrors separated by commas, and redirects are followed (qorl_http_fetch).
    // Returns the number of records received, or -1 when the download failed, the data
    // was not a complete compressed stream, or a line was bad (the list is then empty).
    int32_t fetch(const char *host, const char *path);
    // The same from the hosts of run, from host alone when it is not null (a signature file
    // comes from the same place).
    int32_t fetch(http_run &run, const http_host *host, const char *path);
    // Fetches the run's "<remote_directory>/<remote_manifest_name>" from each of its hosts in
    // turn until one serves a list that passes every check: the transfer, the text, and when
    // the run has keys the signature (a signature file that is not the list's fetches the
    // pair once more from that host first), the serial and the expiry against what was
    // accepted before (judge_accepted_list). Each move to the next host is told in a line;
    // the host whose list is used is the one the run asks first from then on. Tells the user
    // through the run's sink, as for a single host: a line saying why when the last host's
    // list passed a bound, then "Error fetching update file '<manifest_name>' from remote
    // server, aborting update." when it fails (or the signature check's own line); for a
    // signed list that passed, "Update file '<name>' signature verified (key K), serial S.",
    // and "Retrieved <n> records from remote server." when it succeeds and the run is verbose;
    // before those, when the last host was refused or its redirect was, that line ("Host
    // 'NAME' refused - certificate expired."). The list and signature bytes give the run's
    // deadline their time only once the list passed. What a signed list leaves to keep is in
    // accepted, for the caller to save (keep_accepted_list) once it takes the list.
    // Returns what fetch returns.
    int32_t fetch_update_list(update_run &run);

    // Frees any records, empties the list and starts a fresh inflate stream (window bits
    // 47: gzip or zlib header). Returns 1, or 0 when zlib could not be initialised.
    int begin_inflate();
    // Ends the inflate stream; safe to call more than once.
    void end_inflate();

    // Consumes inflated text: each line feed ends a line that is parsed into a record and
    // appended. Returns 1, or 0 on a bad line, a record line too long to hold, a record with
    // a negative size, or text or records beyond the bounds above (reported; every record is
    // then freed).
    int accept_text(const unsigned char *bytes, int32_t length);
    // Parses a last line that had no line feed. Returns as accept_text.
    int finish_text();

    // The body's and the progress callbacks; user_data is the fetcher. The data callback
    // inflates one chunk completely through a 64 KiB window and returns 0 to abort on bad data.
    static int download_data_callback(void *user_data, const unsigned char *bytes, int32_t length);
    static void download_progress_callback(void *user_data, int32_t received, int32_t expected);
    // Holds the compressed bytes in signature until the whole list has arrived.
    static int hold_callback(void *user_data, const unsigned char *bytes, int32_t length);

    fixed_text line;       // inflated bytes of the line being collected
    manifest_entry *head;  // records in the server's order (owned)
    manifest_entry **tail; // where the next record is linked
    int32_t count;         // records in the list
    int64_t text_bytes;    // inflated bytes accepted so far
    int line_cut;          // the line being collected was longer than line holds
    int cut_first;         // of a cut line: its first byte past blanks up to a NUL (0), or -1: none
    const char *refusal;   // why the list was refused (a bound passed, a negative size), or null
    fixed_text refusal_text; // the reason, when it names a record
    z_stream stream;         // inflate state
    int stream_open;         // stream initialised and not yet ended
    int stream_ended;        // the compressed stream reached its proper end
    void *progress_context;  // passed back to progress_callback
    remote_manifest_progress_callback progress_callback; // may be null
    // Null: the list is inflated as it arrives. Set: the compressed list is held, its
    // signature checked, and only then is it inflated; comment lines go to it as well.
    // fetch_update_list sets its own when the run has keys.
    signed_manifest_check *signature;
    // Of a signed list fetch_update_list returned: its serial and hash, to keep.
    accepted_list accepted;
    // The patches the list's "# patch" lines offer (of a signed list only once it verified).
    delta_patch_list patches;
    // How the last fetch's transfer failed (its outcome download_complete when it did not).
    http_fetch_failure transfer;

  private:
    class list_attempt; // a host's turn in the run's mirror loop

    void free_records();
    int refuse(const char *report, const char *reason);
    int32_t fetch_from_host(http_run &run, const http_host *host, const char *path);
    void say_failure(const update_run &run, const fixed_text &checked);
    void say_move(const update_run &run, const char *from, const char *path, const char *to,
                  const fixed_text &checked);

    std::unique_ptr<signed_manifest_check> own_signature; // the run's keys, for its list
};
