// HTTP downloader: one blocking GET over one connection, body to a file or a callback.
#pragma once

#include "client/fixed_text.h"
#include "http/http_body_sink.h"
#include "http/http_values.h"
#include "http/http_proxy.h"
#include "net/address_lookup.h"
#include "net/tcp_socket.h"
#include "net/tls_client.h"

#include <netinet/in.h>

#include <cstdint>

class qorl_http_data_processor_oline;

// Told the progress in body bytes: received so far, and expected (the response's
// Content-Length, -1 when it has none). Called with (0, expected) before the first bytes
// and after every delivery. A count past INT32_MAX is told as INT32_MAX.
typedef void (*qorl_download_progress_callback)(void *user_data, int32_t received,
                                                int32_t expected);

// How the last download ended, beyond its 1 or 0.
enum download_outcome : int {
    download_complete = 0,
    download_failed = 1,         // refused, broken, too long, unwritable: not worth a retry
    download_unresolved = 2,     // no address for the host: nothing requested
    download_not_connected = 3,  // the connection could not be made
    download_server_error = 4,   // a 5xx answer
    download_redirected = 5,     // a 301, 302, 303, 307 or 308 answer; location holds where
    download_cut = 6,            // the connection ended before the body was whole
    download_stalled = 7,        // a time limit ended it before the body was whole
    download_stale_range = 8,    // a 206 that does not continue the partial file
    download_tls_refused = 9,    // https: the certificate or the handshake was refused, so
                                 // nothing was requested (socket.tls_refusal says why)
    download_too_slow = 10,      // its rate could not finish the body by finish_by_ms
    download_mismatch = 11,      // whole, but its bytes failed the caller's check
    download_lookup_silent = 12, // the host's name was not looked up within the time given
    download_proxy_refused = 13, // its proxy could not be used or refused the way to it
                                 // (proxy_failure says why): nothing was requested
};

// Each outcome's name and what it says of the server, in code order.
struct download_outcome_text {
    download_outcome code;
    const char *name;
    const char *message;
};
inline constexpr download_outcome_text download_outcome_texts[] = {
    {download_complete, "complete", "served the whole body"},
    {download_failed, "failed", "failed"},
    {download_unresolved, "unresolved", "cannot be reached"},
    {download_not_connected, "not_connected", "cannot be reached"},
    {download_server_error, "server_error", "answered with an error"},
    {download_redirected, "redirected", "redirected the request"},
    {download_cut, "cut", "ended the connection early"},
    {download_stalled, "stalled", "stalled"},
    {download_stale_range, "stale_range", "sent a range that does not continue the file"},
    {download_tls_refused, "tls_refused", "was refused over HTTPS"},
    {download_too_slow, "too_slow", "was too slow to finish in time"},
    {download_mismatch, "mismatch", "served bytes that do not match the list"},
    {download_lookup_silent, "lookup_silent", "could not be looked up in time"},
    {download_proxy_refused, "proxy_refused", "cannot be reached through its proxy"},
};

// The outcome's name ("cut") and message ("ended the connection early"); "unknown" for a
// value outside the table.
const char *download_outcome_name(download_outcome code);
const char *download_outcome_message(download_outcome code);
// 1 for the outcomes that say this host could not serve the request at all (no address, no
// connection, a refused TLS handshake, a 5xx answer): another host may.
int download_host_unusable(download_outcome code);

// Use: construct, set_connection, set progress_callback and user_data, one download, destroy.
// Only a 200 response counts as success (or a matching 206 when resuming); no redirect is
// followed here, its Location is kept for the caller. The body goes down a chain of
// http_body_sink links: begin once the head is accepted, then write for each run of bytes
// straight from the receive buffer, then end. The connection and the output file are closed
// whenever download returns.
class qorl_http_downloader {
  public:
    qorl_http_downloader();
    ~qorl_http_downloader();
    qorl_http_downloader(const qorl_http_downloader &) = delete;
    qorl_http_downloader &operator=(const qorl_http_downloader &) = delete;

    // Stores port and the TLS choice and resolves host (dotted IPv4 without a lookup, else an
    // IPv4 name lookup). With verified_tls 1 each connection first runs a verified TLS handshake
    // for host (SNI, TLS 1.2 or later, chain and name checked; see enable_verified_tls),
    // bounded by the stall limit and the deadline, and nothing is sent before it passed; a
    // refusal ends the download as download_tls_refused. 1 when the host resolved; 0
    // otherwise (also for a null host), reported, with the address cleared so that download
    // refuses to connect anywhere.
    int set_connection(const char *host, int port, int verified_tls);
    // The update run's way to a host: as set_connection, but host (a name, or an IPv4 or IPv6
    // address without brackets) is looked up when the download connects, for IPv6 and IPv4
    // addresses in the system's order, within the stall limit and the deadline
    // (download_lookup_silent when no answer came, download_unresolved when there is no
    // address); every address is then tried (qorl_tcp_socket::connect_any) and the first that
    // connects is used. 1, or 0 for a null host or one too long to verify.
    int set_target(const char *host, int port, int verified_tls);

    // Callback form: GET path from host (the Host line's text) over a new connection and
    // hand the body to body (a chain; begun at offset 0 once a 200 head has arrived). Any
    // other answer fails. 1 when the whole body arrived; 0 on any failure (details in the
    // log), also for a null body.
    int download_body(const char *host, const char *path, http_body_sink *body);
    // File form: as above, the body written to file (created or truncated once a 200 head
    // has arrived, continued after a matching 206: see resume_from). first is the chain's
    // first stage, whose links end at file; null (or file) writes the body straight to the
    // file. A resumed file's kept part goes through the stages (kept) when one wants it.
    // 1 on success, 0 on failure (also for a null file).
    int download_file(const char *host, const char *path, http_file_sink *file,
                      http_body_sink *first);
    // File form with no stages: the body written to the file named destination.
    int download(const char *host, const char *path, const char *destination);

    // 1 for a dotted quad of four numbers 0-255 (digits and exactly three dots).
    static int is_dotted_ipv4(const char *text);
    // Fills the family and address of *address; 1 on success, 0 (unchanged) on failure.
    static int resolve_host_address(const char *host, struct sockaddr_in *address);

    int verified_tls; // 1: verified TLS for tls_host
    int any_address;  // set_target: tls_host looked up when connecting
    // set_target only: the proxy the host is reached through (not owned), or null for a direct
    // connection. An http:// proxy opens a CONNECT tunnel for verified TLS (the handshake then
    // runs end to end with tls_host through it) and takes plain requests as they are (the
    // caller gives the path in absolute form); a SOCKS5 proxy opens a tunnel for either.
    const http_proxy *proxy;
    char proxy_failure[proxy_reason_capacity]; // why the proxy failed, without credentials
    char tls_host[tls_host_capacity];          // the name the certificate must carry
    int port;
    struct sockaddr_in address;
    http_body_sink *sink;  // the chain's first link while a download runs; null otherwise
    http_file_sink *file;  // the file form's file while it runs; null otherwise
    int32_t expected_size; // Content-Length of the response (INT32_MAX for more), -1 if none
    int64_t received_size; // body bytes delivered so far
    // A body longer than this fails the download before its excess is delivered
    // (-1: no limit). A Content-Length above it fails the head, before any file is made.
    // In the file form it is the size the file is listed with: a body of no declared length
    // (ended by the close or by its last chunk) that ends before it counts as cut.
    int64_t max_body_size;
    // File form only: with resume_from > 0 the request asks for the bytes from there on
    // ("Range: bytes=N-" and "If-Range: <resume_validator>"), and a 206 whose Content-Range
    // is "bytes N-<total-1>/<total>" (total = max_body_size when that is set) is appended
    // to the first resume_from bytes of the file; a 200 rewrites the file from its start,
    // and any other answer fails. received_size and the progress then count from the
    // file's start.
    int64_t resume_from;
    char resume_validator[512];
    // Further request header lines, each ended by CRLF, sent after any range lines; null
    // for none. Not owned.
    const char *request_headers;
    // After the head: the server's validator (ETag, else Last-Modified, empty when none or
    // too long), and for a redirect where it points and in how many Location lines (a
    // redirect that names more than one place is not to be followed).
    char validator[512];
    char location[2048];
    int location_count;
    int status_code;
    download_outcome outcome;
    qorl_tcp_socket socket;
    qorl_download_progress_callback progress_callback; // may be null
    void *user_data;                                   // passed to progress_callback
    // File form: 1 keeps the bytes of a body cut by a read error or a stall in the file for
    // a resume; 0 (the default) removes a file this download made whose state is unknown.
    // The progress callback has no say in it.
    int keep_cut_body;

    // The waits and rates a download keeps to (see http_transfer_limits).
    http_transfer_limits limits;
    // With deadline_ms > 0 (on the clock of monotonic_ms) no wait lasts past it,
    // and a download still going then fails as stalled. 0 (the default): no deadline. It
    // may be moved on while the download runs (by a stage, say): each wait reads it anew.
    int64_t deadline_ms;
    // With finish_by_ms > 0 a body whose rate over the last full rate window cannot bring
    // it to its end (the size promised, else max_body_size) by then fails as
    // download_too_slow, its bytes kept as for a cut one. 0 (the default): no such check.
    int64_t finish_by_ms;

    // The processor's callbacks; user_data is the downloader.
    static void callback_close_connection(qorl_http_data_processor_oline *processor,
                                          void *user_data);
    static int callback_message_received(qorl_http_data_processor_oline *processor,
                                         void *user_data);
    static int callback_content_complete(qorl_http_data_processor_oline *processor,
                                         void *user_data);
    static int callback_content_data_received(qorl_http_data_processor_oline *processor,
                                              void *user_data, const unsigned char *bytes,
                                              int32_t count);
    static int callback_content_body_get_tx_data(qorl_http_data_processor_oline *processor,
                                                 void *user_data, unsigned char *buffer,
                                                 int32_t capacity);

  private:
    struct timing; // the clocks one exchange keeps to

    int response_complete; // the final response's body is complete
    int file_opened;       // this download created or truncated the file
    int head_received;     // the final response's head has arrived
    int interim_responses; // 1xx responses seen in this download
    int body_begun;        // the chain was begun and not yet ended
    int64_t promised_size; // where the body must end: a 206's total, else the listed size

    int run(const char *host, const char *path);
    int connect_socket();
    int connect_any_address(int connect_wait);
    int through_proxy();
    int look_up(const char *name, qorl_address_list *list);
    int exchange(qorl_http_data_processor_oline &processor, const char *host, const char *path);
    int send_request(qorl_http_data_processor_oline &processor, unsigned char *buffer,
                     timing &clock);
    int receive_response(qorl_http_data_processor_oline &processor, unsigned char *buffer,
                         timing &clock);
    int read_failed(const char *reason);
    int take_head(qorl_http_data_processor_oline *processor);
    int open_body(qorl_http_data_processor_oline *processor);
    int begin_body(int64_t offset);
    void end_body(http_body_verdict verdict);
    int accept_partial_content(qorl_http_data_processor_oline *processor);
    bool cannot_finish(timing &clock);
};
