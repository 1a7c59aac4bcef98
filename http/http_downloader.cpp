// HTTP downloader: drives a socket and a message processor through one GET, blocking.
#include "http/http_downloader.h"

#include "client/code_table.h"
#include "client/debug_log.h"
#include "http/http_processor.h"
#include "util/stream_io.h"
#include "util/string_utils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

// Requests go out in blocks of the processor's 8192 bytes. Responses come in through a
// larger block: with one system call per block, 8 KiB reads kept a local transfer at
// about 80 % of curl's speed, 64 KiB reads match it.
constexpr int32_t send_block = 8192;
constexpr int32_t receive_block = 65536;

void report(const char *text, uint32_t category) {
    report_message(text, category, module_downloader);
}

int64_t now_ms() {
    return monotonic_ms();
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int32_t int32_count(int64_t value) {
    return int32_t(value < INT32_MAX ? value : INT32_MAX);
}

} // namespace

static_assert(code_table_complete(download_outcome_texts, download_proxy_refused),
              "download_outcome_texts must list every code in order");

const char *download_outcome_name(download_outcome code) {
    return code_table_name(download_outcome_texts, code);
}

const char *download_outcome_message(download_outcome code) {
    return code_table_message(download_outcome_texts, code);
}

int download_host_unusable(download_outcome code) {
    return code == download_unresolved || code == download_not_connected ||
                   code == download_tls_refused || code == download_server_error ||
                   code == download_lookup_silent || code == download_proxy_refused
               ? 1
               : 0;
}

qorl_http_downloader::qorl_http_downloader()
    : verified_tls(0), any_address(0), proxy(nullptr), port(0), sink(nullptr), file(nullptr),
      expected_size(-1), received_size(0), max_body_size(-1), resume_from(0),
      request_headers(nullptr), location_count(0), status_code(0), outcome(download_failed),
      progress_callback(nullptr), user_data(nullptr), keep_cut_body(0), deadline_ms(0),
      finish_by_ms(0), response_complete(0), file_opened(0), head_received(0), interim_responses(0),
      body_begun(0), promised_size(-1) {
    memset(&address, 0, sizeof address);
    tls_host[0] = '\0';
    proxy_failure[0] = '\0';
    resume_validator[0] = '\0';
    validator[0] = '\0';
    location[0] = '\0';
}

qorl_http_downloader::~qorl_http_downloader() = default;

int qorl_http_downloader::is_dotted_ipv4(const char *text) {
    if (text == nullptr)
        return 0;
    int dots = 0, digits = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '.')
            ++dots;
        else if (*p >= '0' && *p <= '9')
            ++digits;
        else
            return 0;
    }
    if (dots != 3 || digits < 4 || digits > 12)
        return 0;
    const char *part = text;
    for (int i = 0; i < 4; ++i) {
        int32_t value = 0;
        if (!parse_int(part, &value) || value > 255)
            return 0;
        if (i < 3)
            part = strchr(part, '.') + 1;
    }
    return 1;
}

int qorl_http_downloader::resolve_host_address(const char *host, struct sockaddr_in *address) {
    if (host == nullptr || address == nullptr)
        return 0;
    network_startup();
    if (is_dotted_ipv4(host)) {
        address->sin_addr.s_addr = inet_addr(host);
        address->sin_family = AF_INET;
        return 1;
    }
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    addrinfo *results = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &results) != 0 || results == nullptr)
        return 0;
    address->sin_addr = reinterpret_cast<sockaddr_in *>(results->ai_addr)->sin_addr;
    address->sin_family = AF_INET;
    freeaddrinfo(results);
    return 1;
}

int qorl_http_downloader::set_connection(const char *host, int port_number, int ssl) {
    if (host == nullptr) {
        report("Error in qorl_http_downloader::set_connection(), NULL host name.", msg_usage);
        return 0;
    }
    verified_tls = ssl;
    port = port_number;
    snprintf(tls_host, sizeof tls_host, "%s", host);
    // Without an address nothing may be requested: a zero address would reach this machine.
    memset(&address, 0, sizeof address);
    if (resolve_host_address(host, &address))
        return 1;
    memset(&address, 0, sizeof address);
    fixed_text message;
    message.assign("Error in qorl_http_downloader::set_connection(), unable to resolve host '");
    message.append(host);
    message.append("'.");
    report(message.text, msg_runtime);
    return 0;
}

int qorl_http_downloader::set_target(const char *host, int port_number, int tls) {
    if (host == nullptr || strlen(host) >= sizeof tls_host) {
        report("Error in qorl_http_downloader::set_target(), NULL or too long host name.",
               msg_usage);
        return 0;
    }
    verified_tls = tls;
    port = port_number;
    any_address = 1;
    snprintf(tls_host, sizeof tls_host, "%s", host);
    memset(&address, 0, sizeof address);
    return 1;
}

int qorl_http_downloader::download(const char *host, const char *path, const char *destination) {
    http_file_sink out(destination);
    return download_file(host, path, destination != nullptr ? &out : nullptr, nullptr);
}

int qorl_http_downloader::download_file(const char *host, const char *path, http_file_sink *to_file,
                                        http_body_sink *first) {
    if (host == nullptr) {
        report("Error in qorl_http_downloader::download(), NULL host.", msg_usage);
        return 0;
    }
    if (path == nullptr) {
        report("Error in qorl_http_downloader::download(), NULL path.", msg_usage);
        return 0;
    }
    if (to_file == nullptr) {
        report("Error in qorl_http_downloader::download(), NULL destination file name.", msg_usage);
        return 0;
    }
    file = to_file;
    sink = first != nullptr ? first : to_file;
    const int result = run(host, path);
    file = nullptr;
    sink = nullptr;
    return result;
}

int qorl_http_downloader::download_body(const char *host, const char *path, http_body_sink *body) {
    file = nullptr;
    sink = body;
    const int result = run(host, path);
    sink = nullptr;
    return result;
}

// One download with sink (and file) set: connect, exchange, and leave everything closed.
int qorl_http_downloader::run(const char *host, const char *path) {
    outcome = download_failed;
    status_code = 0;
    validator[0] = '\0';
    location[0] = '\0';
    location_count = 0;
    body_begun = 0;
    if (sink == nullptr || (file != nullptr && file->path.length == 0)) {
        report("Error in qorl_http_downloader::download(), NULL destination file name and NULL "
               "download data callback.",
               msg_usage);
        return 0;
    }
    if (!any_address && address.sin_family != AF_INET) {
        report("Error in qorl_http_downloader::run(), no address for the host, nothing "
               "requested.",
               msg_usage);
        outcome = download_unresolved;
        return 0;
    }
    if (resume_from > 0 && (file == nullptr || !http_is_header_value(resume_validator))) {
        report("Error in qorl_http_downloader::run(), a resumed download needs an output "
               "file and the server's validator.",
               msg_usage);
        return 0;
    }
    if (!connect_socket())
        return 0;
    int result;
    {
        qorl_http_data_processor_oline processor;
        processor.user_data = this;
        processor.on_close_connection = callback_close_connection;
        processor.on_message_received = callback_message_received;
        processor.on_content_complete = callback_content_complete;
        processor.on_content_data_received = callback_content_data_received;
        processor.on_content_body_get_tx_data = callback_content_body_get_tx_data;
        processor.want_close = 1;
        // Only a resumed download asks for a range; a fresh one sends the plain request.
        fixed_text range;
        range.clear();
        if (resume_from > 0) {
            char first[64];
            snprintf(first, sizeof first, "Range: bytes=%" PRId64 "-\r\nIf-Range: ", resume_from);
            range.append(first);
            range.append(resume_validator);
            range.append("\r\n");
        }
        if (request_headers != nullptr)
            range.append(request_headers);
        // A plain request to an http:// proxy carries the proxy's credentials itself.
        if (proxy != nullptr && proxy->kind == proxy_kind_http && !verified_tls)
            http_proxy_authorization(*proxy, &range);
        if (range.length > 0)
            processor.extra_request_headers = range.text;
        result = exchange(processor, host, path);
        memset(range.text, 0, sizeof range.text); // the credentials go no further
    }
    if (result)
        outcome = download_complete;
    // Whatever happened, the owner gets an ended chain, a closed file and a closed connection.
    end_body(outcome == download_cut || outcome == download_stalled || outcome == download_too_slow
                 ? http_body_cut
                 : http_body_failed);
    if (file != nullptr)
        file->close();
    if (socket.state != tcp_state_unconnected || socket.socket.descriptor != -1)
        socket.close_connection();
    return result;
}

namespace {

// The time a wait may take: limit_ms, never past deadline_ms (0: none), at least 1 ms.
int bounded_wait(int limit_ms, int64_t deadline_ms, int64_t now) {
    if (deadline_ms > 0 && deadline_ms - now < limit_ms) {
        const int64_t left = deadline_ms - now;
        return int(left > 1 ? left : 1);
    }
    return limit_ms;
}

} // namespace

int qorl_http_downloader::connect_socket() {
    socket.disable_ssl();
    // A plain connect waits the connect wait; a handshake may take as long as the stall
    // limit. Neither outlasts the deadline.
    int connect_wait = limits.wait_timeout_ms;
    if (verified_tls) {
        connect_wait = limits.stall_timeout_ms;
        // Through a proxy the handshake runs once the tunnel is open.
        if (proxy == nullptr && !socket.enable_verified_tls(tls_host)) {
            socket.tls_refusal = tls_refusal_handshake_failed;
            outcome = download_tls_refused;
            return 0;
        }
    }
    connect_wait = bounded_wait(connect_wait, deadline_ms, now_ms());
    if (any_address) {
        if (connect_any_address(connect_wait))
            return 1;
        if (outcome != download_not_connected)
            return 0;
    } else if (socket.connect_with_timeout(&address, port, connect_wait) > 0) {
        return 1;
    }
    report("Error in qorl_http_downloader::download(), connect failed.", msg_protocol);
    if (socket.state != tcp_state_unconnected)
        socket.close_connection();
    if (verified_tls && socket.tls_refusal != tls_refusal_none) {
        outcome = download_tls_refused;
        return 0;
    }
    outcome = download_not_connected;
    return 0;
}

// The look-up of name (the host, or its proxy), bounded by the stall limit and the deadline:
// 1 with list filled, else 0 with outcome set and the log told.
int qorl_http_downloader::look_up(const char *name, qorl_address_list *list) {
    const int looked_up =
        qorl_lookup_host(name, bounded_wait(limits.stall_timeout_ms, deadline_ms, now_ms()), list);
    if (looked_up == lookup_found)
        return 1;
    // A name without an address is said as set_connection says it.
    fixed_text line;
    line.assign("Error in qorl_http_downloader::look_up(), ");
    line.append(looked_up == lookup_timed_out ? "host '" : "unable to resolve host '");
    line.append(name);
    line.append(looked_up == lookup_timed_out ? "': timed out." : "'.");
    report(line.text, msg_runtime);
    outcome = looked_up == lookup_timed_out ? download_lookup_silent : download_unresolved;
    return 0;
}

// The update run's connect: every address of the host, or of its proxy and then through it.
// 1 connected (and through the proxy's tunnel, and past the handshake); else 0 with outcome
// set (download_not_connected for a connect that failed, as the caller says it).
int qorl_http_downloader::connect_any_address(int connect_wait) {
    auto found = std::make_unique<qorl_address_list>();
    if (proxy == nullptr) {
        if (!look_up(tls_host, found.get()))
            return 0;
        if (socket.connect_any(*found, port, connect_wait) > 0)
            return 1;
        outcome = download_not_connected;
        return 0;
    }
    fixed_text name;
    http_describe_proxy(*proxy, &name);
    if (!look_up(proxy->host, found.get()) ||
        socket.connect_any(*found, proxy->port, connect_wait) <= 0) {
        if (socket.state != tcp_state_unconnected)
            socket.close_connection();
        snprintf(proxy_failure, sizeof proxy_failure, "proxy '%.300s' %s", name.text,
                 outcome == download_lookup_silent ? "could not be looked up in time"
                 : outcome == download_unresolved  ? "has no address"
                                                   : "cannot be reached");
        outcome = download_proxy_refused;
        return 0;
    }
    return through_proxy();
}

// On a connection to the proxy: the tunnel to the host (CONNECT for verified TLS, SOCKS5 for
// either; a plain request goes to an http:// proxy as it is), then the handshake with the
// host through it, both within the stall limit and the deadline.
int qorl_http_downloader::through_proxy() {
    const int64_t by = now_ms() + bounded_wait(limits.stall_timeout_ms, deadline_ms, now_ms());
    fixed_text why;
    why.clear();
    int opened = 1;
    int answer = 0;
    if (proxy->kind == proxy_kind_http) {
        if (verified_tls)
            opened = http_proxy_connect(socket, *proxy, tls_host, port, by, &answer, &why);
    } else {
        const struct sockaddr *target = nullptr;
        auto found = std::make_unique<qorl_address_list>();
        // socks5:// takes an address: the name is looked up here, socks5h:// leaves it to the
        // proxy.
        if (proxy->kind == proxy_kind_socks5) {
            if (!look_up(tls_host, found.get())) {
                socket.close_connection();
                return 0;
            }
            target = reinterpret_cast<const struct sockaddr *>(&found->entries[0].address);
        }
        opened = http_proxy_socks5(socket, *proxy, tls_host, target, port, by, &answer, &why);
    }
    if (opened != 1) {
        if (socket.state != tcp_state_unconnected)
            socket.close_connection();
        snprintf(proxy_failure, sizeof proxy_failure, "%.399s", why.text);
        outcome = download_proxy_refused;
        return 0;
    }
    if (!verified_tls)
        return 1;
    const int left = int(by - now_ms());
    if (socket.start_verified_tls(tls_host, left > 1 ? left : 1) > 0)
        return 1;
    if (socket.tls_refusal == tls_refusal_none)
        socket.tls_refusal = tls_refusal_handshake_failed;
    outcome = download_tls_refused;
    return 0;
}

// The read error table: what arrived and whether the owner keeps cut bodies decide the
// message, and a file whose state is unknown is removed (only one this download created)
// unless it is kept for a resume.
int qorl_http_downloader::read_failed(const char *reason) {
    if (reason != nullptr)
        report(reason, msg_runtime);
    const bool all = received_size == expected_size;
    if (keep_cut_body) {
        report(all ? "Error in qorl_http_downloader::download(), blocking read failed but all "
                     "data received."
                   : "Error in qorl_http_downloader::download(), blocking read failed, not all "
                     "bytes read.",
               msg_runtime);
    } else if (all) {
        report("Error in qorl_http_downloader::download(), blocking read failed but file seems "
               "ok.  Keeping file.",
               msg_runtime);
    } else {
        report("Error in qorl_http_downloader::download(), blocking read failed, unknown file "
               "state.  Deleting file.",
               msg_runtime);
        if (file != nullptr) {
            file->close();
            if (file_opened)
                unlink(file->path.text);
        }
    }
    return 0;
}

// The clocks one exchange keeps to: no byte for the stall limit, a head not complete in
// time, a window that moved fewer bytes than the minimum rate, and the run's deadline.
struct qorl_http_downloader::timing {
    const http_transfer_limits &limits;
    const int64_t &deadline_ms; // read anew each time: a stage may move it on
    int64_t last_progress;
    // Set once the request is out: the head's deadline and the rate window start there.
    int64_t request_sent = 0;
    int64_t window_start = 0;
    int64_t window_bytes = 0;  // bytes_in at window_start
    int64_t bytes_in = 0;      // response bytes read, head included
    int64_t last_window = -1;  // bytes the last full window moved, -1 before one ended
    bool window_ended = false; // a window ended since the pace was last looked at

    timing(const http_transfer_limits &transfer, const int64_t &deadline)
        : limits(transfer), deadline_ms(deadline), last_progress(now_ms()) {}

    void request_out() {
        last_progress = now_ms();
        request_sent = last_progress;
        window_start = last_progress;
    }
    void moved(int64_t bytes) {
        last_progress = now_ms();
        bytes_in += bytes;
    }
    bool stalled() const { return now_ms() - last_progress >= limits.stall_timeout_ms; }
    bool past_deadline() const { return deadline_ms > 0 && now_ms() >= deadline_ms; }

    // How long the next wait may last: up to the nearest limit, at least 1 ms.
    int wait_ms(int head_received) const {
        const int64_t now = now_ms();
        int64_t left = limits.stall_timeout_ms - (now - last_progress);
        if (request_sent != 0 && !head_received) {
            const int64_t head_left = limits.stall_timeout_ms - (now - request_sent);
            if (head_left < left)
                left = head_left;
        }
        if (request_sent != 0 && limits.min_bytes_per_second > 0) {
            const int64_t window_left = limits.rate_window_ms - (now - window_start);
            if (window_left < left)
                left = window_left;
        }
        if (deadline_ms > 0 && deadline_ms - now < left)
            left = deadline_ms - now;
        if (left < 1)
            left = 1;
        return int(left < limits.wait_timeout_ms ? left : limits.wait_timeout_ms);
    }

    // What ends a response that trickles: a head not complete in time, the run's deadline,
    // or a window that moved fewer bytes than the minimum rate asks for. Null when none
    // (a full window then starts the next).
    const char *too_slow(int head_received, int response_complete) {
        const int64_t now = now_ms();
        if (response_complete)
            return nullptr;
        if (!head_received && now - request_sent >= limits.stall_timeout_ms)
            return "Error in qorl_http_downloader::timing::too_slow(), the response head did not "
                   "arrive in time, giving up.";
        if (past_deadline())
            return "Error in qorl_http_downloader::timing::too_slow(), the time limit of the run "
                   "passed, giving up.";
        if (limits.min_bytes_per_second <= 0 || now - window_start < limits.rate_window_ms)
            return nullptr;
        if ((bytes_in - window_bytes) * 1000 <
            int64_t(limits.min_bytes_per_second) * limits.rate_window_ms)
            return "Error in qorl_http_downloader::timing::too_slow(), data arrived too slowly for "
                   "too long, giving up.";
        last_window = bytes_in - window_bytes;
        window_ended = true;
        window_start = now;
        window_bytes = bytes_in;
        return nullptr;
    }
};

// At the pace of the last full rate window, the body would not be whole by finish_by_ms.
bool qorl_http_downloader::cannot_finish(timing &clock) {
    if (!clock.window_ended)
        return false;
    clock.window_ended = false;
    const int64_t end = promised_size > 0 ? promised_size : max_body_size;
    if (finish_by_ms <= 0 || !head_received || response_complete || end <= received_size)
        return false;
    const int64_t left_ms = finish_by_ms - now_ms();
    if (clock.last_window <= 0 || left_ms <= 0)
        return true;
    // Bytes the window's pace moves in the time left; past 2^62 it finishes anyway.
    const int64_t window = clock.limits.rate_window_ms;
    const int64_t can_move = left_ms / window < (int64_t(1) << 62) / clock.last_window / 2
                                 ? clock.last_window * (left_ms / window) +
                                       clock.last_window * (left_ms % window) / window
                                 : int64_t(1) << 62;
    return can_move < end - received_size;
}

int qorl_http_downloader::exchange(qorl_http_data_processor_oline &processor, const char *host,
                                   const char *path) {
    response_complete = 0;
    file_opened = 0;
    head_received = 0;
    interim_responses = 0;
    promised_size = -1;
    expected_size = -1;
    received_size = 0;
    if (!processor.start_http_GET(host, path)) {
        report("Error in qorl_http_downloader::download(), unable to start HTTP GET?", msg_runtime);
        return 0;
    }
    // One buffer carries the request out and the response in; body bytes go from it
    // straight down the chain.
    std::unique_ptr<unsigned char[]> block(new unsigned char[receive_block]);
    timing clock(limits, deadline_ms);
    if (!send_request(processor, block.get(), clock))
        return 0;
    clock.request_out();
    return receive_response(processor, block.get(), clock);
}

int qorl_http_downloader::send_request(qorl_http_data_processor_oline &processor,
                                       unsigned char *buffer, timing &clock) {
    while (socket.update_state() & tcp_state_connected) {
        int32_t n = processor.fetch_outgoing_data(buffer, send_block);
        if (n == 0)
            break;
        if (n < 0) {
            report("Error in qorl_http_downloader::download(), blocking write failed.",
                   msg_runtime);
            return 0;
        }
        for (int32_t sent = 0; sent < n;) {
            int w =
                socket.write_with_timeout(buffer + sent, n - sent, clock.wait_ms(head_received));
            if (w < 0 || (w == 0 && (clock.stalled() || clock.past_deadline()))) {
                report("Error in qorl_http_downloader::download(), blocking write failed.",
                       msg_runtime);
                // A request that could not be sent in time stalled: a resumed part is kept.
                if (w == 0)
                    outcome = download_stalled;
                return 0;
            }
            if (w > 0) {
                sent += w;
                clock.moved(0);
            }
        }
    }
    return 1;
}

int qorl_http_downloader::receive_response(qorl_http_data_processor_oline &processor,
                                           unsigned char *buffer, timing &clock) {
    for (;;) {
        if (socket.update_state() == tcp_state_unconnected) {
            if (response_complete)
                return 1;
            report(
                "Error in qorl_http_downloader::receive_response(), connection closed before the "
                "response was complete.",
                msg_runtime);
            outcome = download_cut;
            return 0;
        }
        // Data already waiting is taken without a wait; only an empty socket waits.
        int r = socket.nonblocking_read(buffer, receive_block);
        if (r == 0)
            r = socket.read_with_timeout(buffer, receive_block, clock.wait_ms(head_received));
        if (r > 0) {
            clock.moved(r);
            int processed = processor.process_incoming_data(buffer, r);
            // Bytes after a complete response (which closed the connection) are not
            // the download's concern.
            if (processed < 0 && response_complete)
                return 1;
            if (processed < 0) {
                report("Error in qorl_http_downloader::download(), http data fetch failed.",
                       msg_runtime);
                return 0;
            }
            if (processed == 0)
                return 1;
            if (const char *slow = clock.too_slow(head_received, response_complete)) {
                socket.close_connection();
                outcome = download_stalled;
                return read_failed(slow);
            }
            if (cannot_finish(clock)) {
                socket.close_connection();
                outcome = download_too_slow;
                return read_failed(
                    "Error in qorl_http_downloader::receive_response(), at its pace the "
                    "body cannot be whole in time, giving up.");
            }
            continue;
        }
        if (r == 0) {
            const char *failure = clock.stalled()
                                      ? "Error in qorl_http_downloader::receive_response(), "
                                        "no data arrived for too long, giving up."
                                      : clock.too_slow(head_received, response_complete);
            if (failure == nullptr)
                continue;
            socket.close_connection();
            outcome = download_stalled;
            return read_failed(failure);
        }
        if (socket.read_error != 0) {
            outcome = download_cut;
            return read_failed(nullptr);
        }
        // The peer closed cleanly: that ends a body delimited by the close, and nothing else.
        processor.note_connection_closed();
        if (response_complete)
            return 1;
        report(
            "Error in qorl_http_downloader::receive_response(), connection closed before all data "
            "arrived.",
            msg_runtime);
        outcome = download_cut;
        return 0;
    }
}

void qorl_http_downloader::callback_close_connection(qorl_http_data_processor_oline *,
                                                     void *user_data) {
    static_cast<qorl_http_downloader *>(user_data)->socket.close_connection();
}

int qorl_http_downloader::callback_message_received(qorl_http_data_processor_oline *processor,
                                                    void *user_data) {
    auto *self = static_cast<qorl_http_downloader *>(user_data);
    if (self->sink == nullptr) {
        report("Error in qorl_http_downloader::callback_message_received(), NULL destination "
               "file name and NULL download data callback.",
               msg_usage);
        return 0;
    }
    // An interim response (100 Continue) only announces the real one; a server that
    // sends them without end would hold the download forever.
    if (processor->status_code >= 100 && processor->status_code <= 199) {
        if (++self->interim_responses <= self->limits.max_interim_responses)
            return 1;
        report("Error in qorl_http_downloader::callback_message_received(), too many interim "
               "responses.",
               msg_runtime);
        return 0;
    }
    return self->take_head(processor) && self->open_body(processor);
}

// The final head: what it says is kept for the caller, and what it announces is checked
// before any body byte is taken. 1 when a body may follow.
int qorl_http_downloader::take_head(qorl_http_data_processor_oline *processor) {
    head_received = 1;
    received_size = 0;
    expected_size = int32_count(processor->content_length);
    status_code = processor->status_code;
    // A strong or weak ETag names one version; without one the date must do. One that
    // could not go back in a header line counts as none.
    snprintf(validator, sizeof validator, "%s",
             processor->etag[0] != '\0' ? processor->etag : processor->last_modified);
    if (!http_is_header_value(validator))
        validator[0] = '\0';
    // Neither is downloaded here; the caller may follow the one or ask another host.
    if (is_redirect(processor->status_code)) {
        snprintf(location, sizeof location, "%s", processor->location);
        location_count = processor->location_count;
        outcome = download_redirected;
        return 0; // not a failure of this download's own: the caller says what follows
    }
    if (processor->status_code >= 500 && processor->status_code <= 599)
        outcome = download_server_error;
    if (max_body_size >= 0 && processor->status_code == 200 &&
        processor->content_length > max_body_size) {
        report("Error in qorl_http_downloader::take_head(), the response is "
               "larger than expected.  Aborting download.",
               msg_runtime);
        return 0;
    }
    return 1;
}

// Where the body goes: the chain is begun for a 200, and in the file form the file is
// made first (or continued for a 206 to a resumed request). Any other answer fails.
int qorl_http_downloader::open_body(qorl_http_data_processor_oline *processor) {
    if (file == nullptr) {
        if (processor->status_code == 200)
            return begin_body(0);
        report("Warning in qorl_http_downloader::callback_message_received(), download failed "
               "in callback mode.",
               msg_runtime);
        return 0;
    }
    if (processor->status_code == 206 && resume_from > 0)
        return accept_partial_content(processor);
    fixed_text message;
    message.clear();
    if (processor->status_code == 200) {
        promised_size = max_body_size;
        if (file->create()) {
            file_opened = 1;
            // The file starts over: whatever watches its bytes starts over too.
            return begin_body(0);
        }
        message.append("Warning in qorl_http_downloader::callback_message_received(), unable to "
                       "open output file '");
    } else {
        message.append("Warning in qorl_http_downloader::callback_message_received(), download "
                       "failed for file '");
    }
    message.append(file->path.text);
    message.append("'.  Aborting download.");
    report(message.text, msg_runtime);
    return 0;
}

int qorl_http_downloader::begin_body(int64_t offset) {
    body_begun = 1;
    return sink->begin(offset);
}

// Each link hears how the body ended once; a complete body has been ended already.
void qorl_http_downloader::end_body(http_body_verdict verdict) {
    if (!body_begun)
        return;
    body_begun = 0;
    sink->end(verdict);
}

// A 206 to a resumed request: only the exact rest of the listed file, of the version the
// partial bytes belong to, is appended. A server that honours the range but not If-Range
// would otherwise join two versions; one that names no version is taken at its word.
int qorl_http_downloader::accept_partial_content(qorl_http_data_processor_oline *processor) {
    int64_t first = 0, last = 0, total = 0;
    if (!http_parse_content_range(processor->content_range, &first, &last, &total) ||
        first != resume_from || last + 1 != total ||
        (max_body_size >= 0 && total != max_body_size) ||
        (processor->content_length >= 0 && processor->content_length != last + 1 - first) ||
        (validator[0] != '\0' && strcmp(validator, resume_validator) != 0)) {
        report("Error in qorl_http_downloader::accept_partial_content(), the partial content "
               "is not the rest of the file.  Aborting download.",
               msg_runtime);
        outcome = download_stale_range;
        return 0;
    }
    // The stages before the file see its kept part once, before the body: a hash of the
    // file covers every byte of it, and nothing is read back when no stage looks.
    if (!file->resume(resume_from) || !begin_body(resume_from) ||
        (sink != file && sink->wants_kept() && !file->replay(sink))) {
        report("Warning in qorl_http_downloader::accept_partial_content(), unable to "
               "continue the partial file.  Aborting download.",
               msg_runtime);
        return 0;
    }
    file_opened = 1;
    promised_size = total;
    received_size = resume_from;
    expected_size = int32_count(total);
    if (progress_callback != nullptr)
        progress_callback(user_data, int32_count(received_size), expected_size);
    return 1;
}

int qorl_http_downloader::callback_content_complete(qorl_http_data_processor_oline *processor,
                                                    void *user_data) {
    auto *self = static_cast<qorl_http_downloader *>(user_data);
    if (processor->status_code >= 100 && processor->status_code <= 199)
        return 1;
    // A body of no declared length ends where the connection or its last chunk ends it: short
    // of the size listed or promised by a 206, that end is a cut, and the part is kept.
    if (processor->content_length < 0 && self->received_size < self->promised_size) {
        report("Error in qorl_http_downloader::callback_content_complete(), the body ended before "
               "the promised "
               "size.",
               msg_runtime);
        self->outcome = download_cut;
        return 0;
    }
    if (self->body_begun) {
        self->body_begun = 0;
        if (!self->sink->end(http_body_complete))
            return 0;
    }
    self->response_complete = 1;
    return 1;
}

int qorl_http_downloader::callback_content_data_received(qorl_http_data_processor_oline *,
                                                         void *user_data,
                                                         const unsigned char *bytes,
                                                         int32_t count) {
    auto *self = static_cast<qorl_http_downloader *>(user_data);
    if (count <= 0)
        return 0;
    if (self->max_body_size >= 0 && count > self->max_body_size - self->received_size) {
        report("Error in qorl_http_downloader::callback_content_data_received(), more data "
               "than expected.  Aborting download.",
               msg_runtime);
        return 0;
    }
    if (self->received_size == 0 && self->progress_callback != nullptr)
        self->progress_callback(self->user_data, 0, self->expected_size);
    if (self->sink == nullptr) {
        report("Warning in qorl_http_downloader::callback_content_data_received(), attempt to "
               "download data via callback, only no callback set.",
               msg_runtime);
        return 0;
    }
    const int go_on = self->sink->write(bytes, count);
    // A file chain that stopped took nothing more; bytes the callback form refused were
    // still handed over, and count.
    if (!go_on && self->file != nullptr)
        return 0;
    self->received_size += count;
    if (self->progress_callback != nullptr)
        self->progress_callback(self->user_data, int32_count(self->received_size),
                                self->expected_size);
    return go_on;
}

int qorl_http_downloader::callback_content_body_get_tx_data(qorl_http_data_processor_oline *,
                                                            void *, unsigned char *, int32_t) {
    report("Error in qorl_http_downloader::callback_content_body_get_tx_data(), this callback "
           "should never be invoked.",
           msg_usage);
    return -1;
}
