// Fetching over a flaky line and a spread-out service: mirrors, redirects, resume and retry.
#pragma once

#include "client/fixed_text.h"
#include "http/http_downloader.h"
#include "http/http_run.h"
#include "http/http_target.h"
#include "http/http_values.h"

#include <cstdint>

// Why a host was left for the next one, for the console line that says so.
enum http_host_move : int {
    host_move_unreachable,   // no address, no connection
    host_move_silent,        // no answer within the stall limit; detail: its seconds
    host_move_status,        // an error status; detail: "404 for 'NAME'"
    host_move_transfer,      // any other failed transfer; detail: "'NAME' (how it ended)"
    host_move_list_checks,   // a list that failed its checks; detail: why
    host_move_refused,       // an entry or a TLS peer refused before any request; detail: why
    host_move_too_slow,      // too slow to finish by the run's deadline; detail: "'NAME'"
    host_move_mismatch,      // bytes that failed their check; detail: "'NAME'"
    host_move_lookup_silent, // its name was not looked up in time; detail: the seconds
    host_move_proxy,         // its proxy could not be used or refused; detail: why
};
// "Host 'from' ... detail ..., trying 'to'." into line.
void http_host_move_line(http_host_move why, const char *from, const char *detail, const char *to,
                         fixed_text *line);
// The same line for a download of path that ended with outcome and status (0: no answer),
// under a stall limit of stall_ms.
void http_failure_move_line(download_outcome outcome, int status, int stall_ms, const char *from,
                            const char *path, const char *to, fixed_text *line);

// How the last host of a fetch failed: enough to say so when the caller moves on.
struct http_fetch_failure {
    download_outcome outcome;
    int status;        // of the final answer, 0 for none
    int stall_ms;      // the stall limit the fetch kept to
    int move;          // an http_host_move that says it better than the outcome, or -1
    fixed_text detail; // that move's detail
    // The line said in place of a move when no other host follows (a refused host, a refused
    // redirect); empty when the outcome says it all.
    fixed_text line;

    http_fetch_failure() { clear(); }
    void clear();
    // "Host 'from' ..., trying 'to'." for a fetch of path: one line with the real reason.
    void move_line(const char *from, const char *path, const char *to, fixed_text *out) const;
};

// One line for the user, without a line feed.
typedef void (*http_fetch_message)(void *context, const char *line);

// Checks a file that arrived whole before it is taken from the host that served it: 1 to
// take it, 0 when its bytes are wrong (the next host is then asked for it). context: the
// caller's.
typedef int (*http_fetch_check)(void *context);

constexpr int http_fetch_max_redirects = 5;
constexpr int http_fetch_max_attempts = 5;
// How often a download's part is synced and its length noted while bytes arrive: a power loss
// costs at most this much of it.
constexpr int64_t http_note_interval_ms = 2000;

// Reads the text of a partial file's side note (length bytes, a NUL after them): identity's
// lines (null for none), "validator V", then "length N". 1 with *kept = N (above 0, and below
// max_body_size unless that is negative) and V in validator (validator_size bytes, a header
// value); 0 with both empty for a note of another file, without a length or out of its form.
int parse_download_note(const char *text, size_t length, const char *identity,
                        int64_t max_body_size, int64_t *kept, char *validator,
                        size_t validator_size);

// Use: construct, set the fields, one fetch, read the results, destroy. One thread only.
//
// The hosts are the run's (http_run), tried in its order (the one that served the run's last
// fetch first) by its mirror loop: a host that fails in any way
// (no address or connection, no answer, an error status, a broken transfer, a redirect
// refused, a TLS peer refused) passes the request to the next one, with a line that says
// so; the file form first makes its attempts on the host. Past the run's deadline no other
// host is tried, no attempt and no hop starts, and no wait lasts past it. The file form, under a
// run deadline with another host after this one, also
// leaves a host whose pace over the last rate window cannot finish the file by the deadline
// (the part is kept for the next host to continue); and with check_callback set, a host whose
// whole file fails the check: the part goes and the next host is asked (the run no longer
// asks that host first). One line says each move, with its real reason; a host refused or a
// redirect refused says its own line instead only when no other host follows. Each is an entry as
// http_parse_host_entry read it when the run was made: a bare name (plain HTTP on the run's port)
// or "https://name[:port]" / "http://name[:port]"; an entry it refused, and an https host whose
// certificate or handshake is refused (download_tls_refused), fail that host after a line that says
// why, nothing requested, and never fall back to plain HTTP. A redirect (301, 302, 303, 307, 308)
// is followed to its Location, at most 5 hops, each host resolved like the first; from http to
// https is followed, from https to http is refused; another scheme, a loop or a sixth hop fails the
// fetch.
//
// The file form also keeps going on a flaky line: a download cut before the end (closed,
// reset or stalled) that got the file further than before is tried again at once from where
// it stopped (a range request with the server's validator); one that was closed without
// getting it further waits 1, 2, 4, then 8 s first; at most max_attempts in all. No attempt
// follows one that stalled without getting further, nor a first one that received nothing:
// a server that never answers costs one stall limit. A body that ends cleanly short of the
// listed size (max_body_size) counts as cut. A 206 that does not continue the partial file
// (a server that ignores If-Range) discards it, and the next attempt starts the file over. With
// note_path set, the partial file's side note (note_identity, the validator and the length the
// file had on the disk when the note was written) lets a later run resume it as well, from that
// length: the file is synced before each note that vouches for more of it (when an attempt is
// cut, and every http_note_interval_ms while bytes arrive), so bytes a power loss took are never
// resumed from. A note that does not match note_identity or records no length, or a partial file
// shorter than its length or of the full size or more, starts the file over.
class qorl_http_fetch {
  public:
    qorl_http_fetch();
    qorl_http_fetch(const qorl_http_fetch &) = delete;
    qorl_http_fetch &operator=(const qorl_http_fetch &) = delete;

    // Callback form: the body goes down body (a chain; see http_body_sink), begun afresh for
    // each host tried; tried once per host, never resumed. Under the run's deadline its bytes
    // are held for the run (hold_bytes), for the caller to accept or drop. 1 when a host served
    // the whole body, 0 otherwise (also for a null body).
    int fetch_body(http_run &run, const char *path, http_body_sink *body);
    // The callback form from host (one of run's) alone; its failure is said as the last host's.
    int fetch_body_from(http_run &run, const http_host &host, const char *path,
                        http_body_sink *body);
    // File form: the body ends up in file. first is the first of the stages the body passes
    // before it lands there (their links end at file); null sends it straight to the file.
    // Each attempt begins the chain: at 0 when the file starts over, at the kept size when it
    // is resumed (the kept part then goes through the stages first, when one wants it). The
    // attempt's note is written once its head is accepted, before the first body byte.
    // 1 when the file is whole, 0 otherwise (also for a null file).
    int fetch_file(http_run &run, const char *path, http_file_sink *file, http_body_sink *first);
    // File form with no stages, into the file named destination.
    int fetch(http_run &run, const char *path, const char *destination);
    // The same, as a run of this one fetch over hosts (http_run), bare names on port.
    int fetch_body(const char *hosts, const char *path, http_body_sink *body);
    int fetch_file(const char *hosts, const char *path, http_file_sink *file,
                   http_body_sink *first);
    int fetch(const char *hosts, const char *path, const char *destination);

    // The port of a bare host name (an entry without a scheme) in a run of one fetch; 80 by
    // default.
    int port;
    int64_t max_body_size;
    // Told the progress of each download, never going back (see progress_hook); only
    // progress: nothing is written from here.
    qorl_download_progress_callback progress_callback;
    void *user_data;             // passed to progress_callback
    http_transfer_limits limits; // handed to each download whole

    const char *note_path;               // not owned; null keeps no note
    const char *note_identity;           // not owned; what the file is, one or more lines
    int max_attempts;                    // http_fetch_max_attempts
    const int *retry_waits_ms;           // 4 waits before attempts that follow one without news
    http_fetch_message message_callback; // console lines; may be null
    void *message_context;
    // Further request header lines (each ended by CRLF) for every request; null for none.
    const char *request_headers;
    // File form: asked once a host has served the whole file; null takes every file.
    http_fetch_check check_callback;
    void *check_context;

    // Results: how the last attempt ended, body bytes received over every attempt, and the
    // attempts made.
    download_outcome outcome;
    int64_t bytes_received;
    int attempts;
    int last_status;            // of the last download's final answer, 0 for none
    http_fetch_failure failure; // how the last host tried failed

  private:
    class note_stage;     // first in a file chain: the note, and the line of a start over
    class deadline_stage; // first in a callback chain: the run's time grows with the bytes
    class host_attempt;   // a host's turn in the run's mirror loop

    int fetch_attempts(const http_host &host, const char *path);
    int try_again(int64_t start, int64_t *best, int *waits, bool last);
    // The run's hosts in turn (every host when only is null), the fetch's failure said.
    int fetch_from_hosts(http_run &with, const http_host *only, const char *path);
    int fetch_body_through(http_run &with, const http_host *only, const char *path,
                           http_body_sink *chain);
    // One host's turn: 1 when it served (and its file passed the check).
    int try_host(const http_host &host, const http_host *next, const char *path);
    int fetch_following_redirects(const http_host &host, const char *path);
    int attempt_hop(qorl_http_downloader &downloader, const http_target &target);
    int follow_redirect(const qorl_http_downloader &downloader, const http_target &target,
                        const fixed_text *visited, int hop, http_target *next, const char *path);
    void configure(qorl_http_downloader &downloader);
    void message(const char *text);
    // "Host 'NAME' refused - WHY.": nothing was requested from it. At the first hop the
    // line waits until it is known whether another host follows.
    // silent: a TLS peer that never answered the handshake. path: what was asked for.
    void refuse_host(const char *host, const char *why, const char *path, int hop, bool silent);
    int host_failed_before_request(const char *host, const char *said, const char *redirect,
                                   const char *why, const char *path, int hop);
    // "Host 'NAME' cannot be reached: WHY." (its proxy); a move line for the next host.
    void proxy_failed(const char *host, const char *why, const char *path, int hop);
    // Keeps the line said for the host's failure when no other host follows.
    void keep_failure_line(const fixed_text &line);
    // The move line will say "did not deliver 'NAME' (how)" for path.
    void transfer_failed(const char *path, const char *how);
    // The host failed: the move line to next, or its own line when next is null.
    void say_host_failed(const char *host, const char *path, const char *next);
    // The whole file from host passes the check; else it is a failure of that host.
    int passes_check(const http_host &host, const http_host *next);
    int load_note(const char *destination);
    void write_note(int64_t length);
    void discard_partial(const char *destination);
    int run_over();
    static void progress_hook(void *self, int32_t received, int32_t expected);

    http_file_sink *file;   // the file form's file while a fetch runs, else null
    http_body_sink *stages; // its stages before the file; null for none
    http_body_sink *body;   // the callback form's chain while a fetch runs, else null
    http_run *run;          // the run of the fetch under way, else null
    bool host_follows;      // another host is asked when this one fails
    int64_t resume_at;      // bytes of the partial file to keep, 0 for a fresh start
    char resume_validator[512];
    qorl_http_downloader *current; // the download in progress
    int64_t last_received;         // its received_size
    char last_validator[512];      // its validator
    int32_t progress_high;         // the most progress told so far
};
