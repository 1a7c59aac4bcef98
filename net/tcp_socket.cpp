// TCP socket: non-blocking connect, reads and writes, with an optional SSL client handshake.
#include "net/tcp_socket.h"

#include "client/debug_log.h"
#include "net/address_connect.h"
#include "net/ssl_context.h"
#include "util/monotonic_clock.h"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/time.h>

namespace {

// What wait_descriptor is asked to watch; the error set is always watched, so it has no want bit.
enum : int { want_read = 1, want_write = 2 };
// What wait_descriptor found; several bits can be set at once, and wait_ready hands the mix to its
// callers.
enum : int { ready_read = 1, ready_write = 2, ready_error = 4 };

void report_socket(const char *text, uint32_t category) {
    report_message(text, category, module_sockets);
}

// Every time budget in this file is measured against this clock.
int64_t now_ms() {
    return monotonic_ms();
}

// Time left of a budget that started at start_ms; negative budgets never run out (-1).
int remaining_ms(int64_t start_ms, int timeout_ms) {
    // Example: start 1000 and timeout 500 give 200 at time 1300 and 0 at time 1600. A timeout of 0
    // is spent at once, and callers read 0 as time up.
    if (timeout_ms < 0)
        return -1;
    int64_t left = start_ms + timeout_ms - now_ms();
    return left > 0 ? int(left) : 0;
}

} // namespace

// A new socket is unconnected and without TLS, and connected_index -1 says no address list entry
// has won.
qorl_tcp_socket::qorl_tcp_socket()
    : ssl(nullptr), ssl_enabled(0), peer_address(), state(tcp_state_unconnected), read_error(0),
      last_error(0), tls_refusal(0), connected_index(-1), verify_host(), ssl_want(0) {}

// A socket still open here is reported as misuse and then closed; the SSL object is freed in any
// case.
qorl_tcp_socket::~qorl_tcp_socket() {
    if (socket.descriptor != -1) {
        report_socket("Error in ~qorl_tcp_socket(), socket not closed.", msg_runtime);
        socket.close_socket();
    }
    if (ssl != nullptr)
        SSL_free(ssl);
}

// ssl_enabled is read by ssl_try_connect once the TCP connect finishes; with an empty verify_host
// the shared context is used and no host is checked.
int qorl_tcp_socket::enable_ssl() {
    if (!(state & tcp_state_unconnected)) {
        report_socket("Error in qorl_tcp_socket::enable_ssl(), socket not in unconnected state.",
                      msg_runtime);
        return 0;
    }
    ssl_enabled = 1;
    return 1;
}

// Also clears verify_host and drops the SSL object, so the next connect is plain and records no
// verified-TLS refusal.
int qorl_tcp_socket::disable_ssl() {
    if (!(state & tcp_state_unconnected)) {
        report_socket("Error in qorl_tcp_socket::disable_ssl(), socket not in unconnected state.",
                      msg_runtime);
        return 0;
    }
    ssl_enabled = 0;
    verify_host[0] = '\0';
    if (ssl != nullptr)
        SSL_free(ssl);
    ssl = nullptr;
    return 1;
}

// The host is copied, and snprintf cuts it to fit verify_host; a non-empty verify_host makes
// ssl_try_connect build a verifying session and makes handshake failures set tls_refusal.
int qorl_tcp_socket::enable_verified_tls(const char *host) {
    if (!(state & tcp_state_unconnected)) {
        report_socket("Error in qorl_tcp_socket::enable_verified_tls(), socket not in unconnected "
                      "state.",
                      msg_runtime);
        return 0;
    }
    if (!qorl_tls_usable_host(host)) {
        report_socket("Error in qorl_tcp_socket::enable_verified_tls(), no usable host name.",
                      msg_runtime);
        return 0;
    }
    snprintf(verify_host, sizeof verify_host, "%s", host);
    ssl_enabled = 1;
    return 1;
}

// last_error keeps the cause for the caller. The SSL object is not freed here: the next
// ssl_try_connect replaces it, or the destructor frees it.
void qorl_tcp_socket::fail_and_close(int code) {
    last_error = code;
    state = tcp_state_unconnected;
    socket.close_socket();
}

// Used on the read and write paths, which record their own error in read_error or last_error
// before calling it.
void qorl_tcp_socket::close_connection() {
    state = tcp_state_unconnected;
    socket.close_socket();
}

// Takes the earliest error from this thread's OpenSSL error queue and logs it at trace level,
// together with the SSL_get_error code.
void qorl_tcp_socket::report_ssl_error(int code) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    char message[320];
    snprintf(message, sizeof message, "%s - err code %d.", text, code);
    report_socket(message, msg_trace);
}

// Waits for the descriptor. Returns a negative network code, 0 when the time is up, or 1
// with the ready_* bits in *ready. A negative timeout waits without limit.
static int wait_descriptor(int fd, int wanted, int timeout_ms, int *ready) {
    *ready = 0;
    if (fd < 0 || fd >= FD_SETSIZE)
        return net_error_bad_argument; // select cannot watch it without overrunning the set
    fd_set read_set, write_set, error_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&error_set);
    if (wanted & want_read)
        FD_SET(fd, &read_set);
    if (wanted & want_write)
        FD_SET(fd, &write_set);
    FD_SET(fd, &error_set);
    struct timeval limit;
    // Example: 2500 ms gives 2 s and 500000 µs. A negative timeout leaves these fields unused:
    // select gets a null limit and waits until something is ready.
    limit.tv_sec = timeout_ms / 1000;
    limit.tv_usec = (timeout_ms % 1000) * 1000;
    // select needs the highest descriptor plus one; only one descriptor is watched here.
    int result = wait_sockets(fd + 1, (wanted & want_read) ? &read_set : nullptr,
                              (wanted & want_write) ? &write_set : nullptr, &error_set,
                              timeout_ms < 0 ? nullptr : &limit);
    // 0 is the timeout and a negative value a network code; both are passed on with *ready left at
    // 0.
    if (result <= 0)
        return result;
    if ((wanted & want_read) && FD_ISSET(fd, &read_set))
        *ready |= ready_read;
    if ((wanted & want_write) && FD_ISSET(fd, &write_set))
        *ready |= ready_write;
    if (FD_ISSET(fd, &error_set))
        *ready |= ready_error;
    return 1;
}

// Returns a negative code, 0 on timeout, or the ready bits. After a positive select at least one
// watched bit is set, so a ready result can never be mistaken for the timeout.
int qorl_tcp_socket::wait_ready(bool for_read, bool for_write, int timeout_ms) {
    int ready = 0;
    int result = wait_descriptor(socket.descriptor,
                                 (for_read ? want_read : 0) | (for_write ? want_write : 0),
                                 timeout_ms, &ready);
    return result <= 0 ? result : ready;
}

// A writable descriptor only says the TCP connect ended; SO_ERROR says how.
int qorl_tcp_socket::connected_without_error() {
    // A negative result is the network code for why the connect failed, and callers pass it to
    // fail_and_close.
    return qorl_pending_connect_error(socket.descriptor);
}

// A connect on a socket that is connecting or connected changes nothing.
int qorl_tcp_socket::refuse_busy() {
    // Returns 1 with last_error set and leaves the socket, its state and its connection as they
    // are; callers then return -1.
    if (state & (tcp_state_connecting | tcp_state_ssl_handshake)) {
        last_error = net_error_in_progress;
        return 1;
    }
    if (state & tcp_state_connected) {
        last_error = net_error_is_connected;
        return 1;
    }
    return 0;
}

// Returns 1 when connected (plain, or with TLS done at once) and 0 while the TCP connect or the
// handshake is still pending. On failure it returns -1, or the network code itself for a null peer
// or a failed connect.
int qorl_tcp_socket::start_nonblocking_connect(const struct sockaddr_in *peer, int port) {
    if (refuse_busy())
        return -1;
    if (peer == nullptr) {
        last_error = net_error_bad_argument;
        return net_error_bad_argument;
    }
    // A leftover descriptor is reported and closed so that it does not leak when a new one is
    // made.
    if (socket.descriptor != -1) {
        report_socket("Error in qorl_tcp_socket::start_nonblocking_connect(), socket not closed.",
                      msg_runtime);
        socket.close_socket();
    }
    if (!socket.create_stream(AF_INET, SOCK_STREAM, 0)) {
        report_socket("Error in qorl_tcp_socket::start_nonblocking_connect(), unable to create "
                      "new socket?",
                      msg_resource);
        last_error = net_error_out_of_descriptors;
        return -1;
    }
    // tls_refusal is reset for each connect, so a refusal from an earlier attempt is not reported
    // for this one.
    state = tcp_state_connecting;
    tls_refusal = tls_refusal_none;
    // The port is masked to 16 bits, so 8080 stays 8080 and 70000 becomes 4464; htons then puts it
    // in network order.
    memcpy(&peer_address, peer, sizeof peer_address);
    peer_address.sin_family = AF_INET;
    peer_address.sin_port = htons(uint16_t(port & 0xffff));
    socket.set_nonblocking();

    int result = socket.connect_to(reinterpret_cast<const struct sockaddr *>(&peer_address),
                                   sizeof peer_address);
    // A connect that finished at once, or one already made, goes straight to the TLS step.
    if (result == 0 || result == net_error_is_connected) {
        last_error = 0;
        return ssl_try_connect(0);
    }
    // In progress, would block, interrupted and already all mean the connect is still under way;
    // poll_connect or connect_with_timeout carry it on.
    if (is_transient_error(result) || result == net_error_already) {
        last_error = result;
        return 0;
    }
    // Any other code is final: the socket is closed and the code returned.
    fail_and_close(result);
    return result;
}

// Without TLS the TCP connect is the whole connect. Otherwise it returns 1 when the handshake is
// done, 0 when the handshake must be resumed or no SSL object could be made, and -1 after closing
// the socket.
int qorl_tcp_socket::ssl_try_connect(int blocking, int timeout_ms) {
    if (!ssl_enabled) {
        state = tcp_state_connected;
        return 1;
    }
    const char *failure = nullptr;
    if (state != tcp_state_connecting) {
        failure = "Error in qorl_tcp_socket::ssl_try_connect(), socket not in connecting state.";
    } else if (verify_host[0] != '\0') {
        if (ssl != nullptr)
            SSL_free(ssl);
        // Unlike the context above, a verifying session that cannot be made will not be
        // made by trying again: the connect fails.
        ssl = qorl_tls_client_session(verify_host);
        if (ssl == nullptr)
            failure = "Error in qorl_tcp_socket::ssl_try_connect(), no verifying session.";
        else if (SSL_set_fd(ssl, socket.descriptor) == 0)
            failure = "Error in qorl_tcp_socket::ssl_try_connect(), set_fd failed?";
    } else {
        if (ssl != nullptr)
            SSL_free(ssl);
        // The shared context comes from qorl_ssl_context; a null context takes the same retry path
        // as a failed SSL_new.
        SSL_CTX *context = qorl_ssl_context();
        ssl = context != nullptr ? SSL_new(context) : nullptr;
        if (ssl == nullptr) {
            // The socket stays connecting: the next poll tries again.
            report_socket("Unable to allocate SSL struct in qorl_tcp_socket::ssl_try_connect(), "
                          "did you run qorl_ssl_startup()?",
                          msg_runtime);
            report_ssl_error(0);
            return 0;
        }
        // The cipher list and the descriptor must be set before SSL_connect; a failure at either
        // step closes the connection.
        if (SSL_set_cipher_list(ssl, qorl_ssl_cipher_list()) == 0)
            failure = "Error in qorl_tcp_socket::ssl_try_connect(), unable to set cipher list?";
        else if (SSL_set_fd(ssl, socket.descriptor) == 0)
            failure = "Error in qorl_tcp_socket::ssl_try_connect(), set_fd failed?";
    }
    if (failure != nullptr) {
        report_socket(failure, msg_runtime);
        // Only the verifying path records a refusal; a plain TLS failure leaves tls_refusal at
        // none.
        if (verify_host[0] != '\0')
            tls_refusal = tls_refusal_handshake_failed;
        fail_and_close(net_error_connection_reset);
        return -1;
    }
    // From here on poll_connect sends the socket to ssl_retry_connect instead of the TCP checks.
    state = tcp_state_ssl_handshake;
    // Non-blocking callers get one handshake step. Blocking callers get a loop bounded by
    // timeout_ms, counted from now.
    if (!blocking)
        return ssl_retry_connect();

    return finish_handshake(now_ms(), timeout_ms);
}

// The handshake runs to its end here, bounded by the caller's time: a peer that stops
// answering mid-handshake must not hold the thread forever.
int qorl_tcp_socket::finish_handshake(int64_t start_ms, int timeout_ms) {
    for (;;) {
        int result = ssl_retry_connect();
        if (result != 0)
            return result;
        // With a negative timeout left is -1 and the wait has no limit; with 0 left the wait is
        // skipped and counts as a timeout.
        int left = remaining_ms(start_ms, timeout_ms);
        // Waits only in the direction OpenSSL last asked for in ssl_want, for example for
        // readability while the server's reply is still on its way.
        int ready = left == 0 ? 0
                              : wait_ready(ssl_want == SSL_ERROR_WANT_READ,
                                           ssl_want == SSL_ERROR_WANT_WRITE, left);
        if (ready == 0) {
            if (verify_host[0] != '\0')
                tls_refusal = tls_refusal_timed_out;
            fail_and_close(net_error_timeout);
            return -1;
        }
        // A transient wait error, such as an interrupted select, just loops back to another
        // SSL_connect step.
        if (ready < 0 && !is_transient_error(ready)) {
            if (verify_host[0] != '\0')
                tls_refusal = tls_refusal_handshake_failed;
            fail_and_close(ready);
            return -1;
        }
    }
}

int qorl_tcp_socket::ssl_retry_connect() {
    if (ssl == nullptr) {
        report_socket("Error in qorl_tcp_socket::ssl_retry_connect(), NULL ssl context?",
                      msg_runtime);
        fail_and_close(net_error_connection_reset);
        return -1;
    }
    // The thread's error queue is cleared so that SSL_get_error and report_ssl_error see only this
    // call's errors.
    ERR_clear_error();
    int result = SSL_connect(ssl);
    if (result > 0) {
        state = tcp_state_connected;
        return 1;
    }
    // 0 means the handshake was shut down by the protocol; it falls through to the failure path
    // like the other errors.
    if (result == 0) {
        report_socket("Warning in qorl_tcp_socket::ssl_retry_connect(), SSL connect failed due "
                      "to protocol issue.",
                      msg_protocol);
    } else {
        int code = SSL_get_error(ssl, result);
        // The direction is kept for finish_handshake, and the state stays ssl_handshake so that
        // the next poll resumes the handshake.
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            ssl_want = code;
            return 0;
        }
        // The peer closed the TLS connection cleanly during the handshake.
        if (code == SSL_ERROR_ZERO_RETURN) {
            report_socket("Controlled ssl close in qorl_tcp_socket::ssl_retry_connect(), bailing.",
                          msg_protocol);
        } else {
            report_socket("SSL connect failed in qorl_tcp_socket::ssl_retry_connect().",
                          msg_protocol);
            report_ssl_error(code);
        }
    }
    if (verify_host[0] != '\0') {
        // qorl_tls_refusal_of derives the reason for the refusal from the failed session; its text
        // is logged with the host.
        tls_refusal = qorl_tls_refusal_of(ssl);
        char message[320];
        snprintf(message, sizeof message,
                 "Warning in qorl_tcp_socket::ssl_retry_connect(), '%s' refused - %s.", verify_host,
                 qorl_tls_refusal_text(tls_refusal));
        report_socket(message, msg_protocol);
    }
    // A failed handshake cannot be resumed: the connection is closed here.
    fail_and_close(net_error_connection_reset);
    return -1;
}

// Returns 1 once connected, 0 while still pending, and -1 with last_error set when the socket is
// not connecting or the connect failed. It never blocks: the TCP check waits 0 ms and the
// handshake takes one step.
int qorl_tcp_socket::poll_connect() {
    if (state & tcp_state_connected) {
        last_error = net_error_is_connected;
        return -1;
    }
    if (state & tcp_state_ssl_handshake)
        return ssl_retry_connect();
    if (state & tcp_state_unconnected) {
        last_error = net_error_not_connected;
        return -1;
    }
    // A zero timeout makes this a poll, and 0 back means the socket is not yet writable.
    int ready = wait_ready(false, true, 0);
    if (ready < 0) {
        last_error = ready;
        if (is_transient_error(ready))
            return 0;
        fail_and_close(ready);
        return -1;
    }
    if (ready == 0)
        return 0;
    // An exceptional condition on the descriptor ends the attempt as a reset.
    if (ready & ready_error) {
        fail_and_close(net_error_connection_reset);
        return -1;
    }
    // No write bit means the connect has not finished yet, so keep waiting.
    if (!(ready & ready_write))
        return 0;
    int refused = connected_without_error();
    if (refused < 0) {
        fail_and_close(refused);
        return -1;
    }
    // The TCP connect succeeded; TLS, if enabled, starts with one non-blocking step.
    return ssl_try_connect(0);
}

// Moves a pending connect on by one poll and returns the state bits, so callers can test
// tcp_state_connected on the result.
int qorl_tcp_socket::update_state() {
    if (state & (tcp_state_connecting | tcp_state_ssl_handshake))
        poll_connect();
    return state;
}

// Returns only 1 or -1. One budget of timeout_ms covers both the TCP connect and the handshake.
int qorl_tcp_socket::connect_with_timeout(const struct sockaddr_in *peer, int port,
                                          int timeout_ms) {
    int64_t start = now_ms();
    int result = start_nonblocking_connect(peer, port);
    if (result == 1)
        return 1;
    if (result < 0)
        return -1;
    // A state still connecting after a 0 result means the TCP connect is pending or no SSL object
    // could be made yet; both go on to the wait below.
    if (state == tcp_state_ssl_handshake) {
        // The TCP connect finished at once and the handshake is under way: finish it.
        return finish_handshake(start, timeout_ms) > 0 ? 1 : -1;
    }
    int ready;
    // Interrupted or would-block waits are retried with what is left of the budget; when nothing
    // is left the loop exits as a timeout.
    do {
        int left = remaining_ms(start, timeout_ms);
        ready = left == 0 ? 0 : wait_ready(false, true, left);
        if (ready < 0)
            last_error = ready;
    } while (ready < 0 && is_transient_error(ready));
    if (ready < 0) {
        fail_and_close(ready);
        return -1;
    }
    if (ready == 0) {
        fail_and_close(net_error_timeout);
        return -1;
    }
    // An error bit, or a ready result without the write bit, ends the attempt as a reset.
    if ((ready & ready_error) || !(ready & ready_write)) {
        fail_and_close(net_error_connection_reset);
        return -1;
    }
    int refused = connected_without_error();
    if (refused < 0) {
        fail_and_close(refused);
        return -1;
    }
    // TLS gets only the rest of the budget: with 5000 ms and a TCP connect that took 1200 ms, the
    // handshake has 3800 ms.
    return finish_connect(start, timeout_ms);
}

// Returns only 1 or -1; the socket must be connecting, with its TCP connect finished.
int qorl_tcp_socket::finish_connect(int64_t start_ms, int timeout_ms) {
    int result = ssl_try_connect(1, remaining_ms(start_ms, timeout_ms));
    if (result == 0) {
        // No SSL object could be made: the connect cannot finish.
        fail_and_close(net_error_connection_reset);
        return -1;
    }
    return result > 0 ? 1 : -1;
}

// Connects to the address that qorl_connect_first reports for the list, then runs TLS on it within
// the same timeout_ms.
int qorl_tcp_socket::connect_any(const qorl_address_list &addresses, int port, int timeout_ms) {
    int64_t start = now_ms();
    // Reset before anything else so that it is -1 on every failure path; it is set again only at
    // the end.
    connected_index = -1;
    if (refuse_busy())
        return -1;
    if (socket.descriptor != -1) {
        report_socket("Error in qorl_tcp_socket::connect_any(), socket not closed.", msg_runtime);
        socket.close_socket();
    }
    tls_refusal = tls_refusal_none;
    qorl_race_outcome outcome;
    // Only on race_connected does this socket take over outcome.descriptor, and winner then
    // indexes addresses.entries.
    if (qorl_connect_first(addresses, port, timeout_ms, &outcome) != race_connected) {
        last_error = outcome.last_error;
        return -1;
    }
    socket.descriptor = outcome.descriptor;
    // Set to connecting because ssl_try_connect, called through finish_connect, requires that
    // state.
    state = tcp_state_connecting;
    last_error = 0;
    const qorl_address &won = addresses.entries[outcome.winner];
    // peer_address holds only IPv4: for an IPv6 winner it stays zeroed, and connected_index tells
    // which entry was used.
    memset(&peer_address, 0, sizeof peer_address);
    if (won.address.ss_family == AF_INET) {
        memcpy(&peer_address, &won.address, sizeof peer_address);
        peer_address.sin_port = htons(uint16_t(port & 0xffff));
    }
    if (finish_connect(start, timeout_ms) < 0)
        return -1;
    connected_index = outcome.winner;
    return 1;
}

int qorl_tcp_socket::start_verified_tls(const char *host, int timeout_ms) {
    const int64_t start = now_ms();
    tls_refusal = tls_refusal_none;
    // The upgrade needs a plain connection with no SSL object yet; any other case records a
    // handshake refusal and closes the connection.
    if (state != tcp_state_connected || ssl != nullptr || !qorl_tls_usable_host(host)) {
        report_socket("Error in qorl_tcp_socket::start_verified_tls(), socket not connected "
                      "in plain, or no usable host name.",
                      msg_runtime);
        tls_refusal = tls_refusal_handshake_failed;
        fail_and_close(net_error_connection_reset);
        return -1;
    }
    snprintf(verify_host, sizeof verify_host, "%s", host);
    ssl_enabled = 1;
    // Set back to connecting only so that ssl_try_connect accepts it; the handshake runs over the
    // existing descriptor.
    state = tcp_state_connecting;
    return finish_connect(start, timeout_ms);
}

// Returns the bytes read, 0 when nothing can be read yet, or -1 after closing. read_error is 0
// after an orderly end of stream and a network code otherwise.
int qorl_tcp_socket::nonblocking_read(void *buffer, int size) {
    if (!(state & tcp_state_connected)) {
        read_error = net_error_not_connected;
        return -1;
    }
    if (buffer == nullptr || size <= 0)
        return 0;
    if (ssl != nullptr) {
        ERR_clear_error();
        // errno is zeroed before SSL_read and saved right after it so that SSL_ERROR_SYSCALL can
        // be told apart: errno still 0 means the peer closed without a TLS close notice, and that
        // is treated as an orderly end.
        errno = 0;
        int got = SSL_read(ssl, buffer, size);
        int saved_errno = errno;
        if (got > 0) {
            // One call gives at most one record (16 KiB): records already read ahead fill
            // the rest of the caller's buffer without another pass through the caller.
            auto *bytes = static_cast<unsigned char *>(buffer);
            while (got < size && SSL_has_pending(ssl) == 1) {
                const int more = SSL_read(ssl, bytes + got, size - got);
                if (more <= 0)
                    break; // anything wrong shows on the next read
                got += more;
            }
            return got;
        }
        // Both wants mean try again later, and the connection stays open.
        int code = SSL_get_error(ssl, got);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)
            return 0;
        if (code == SSL_ERROR_ZERO_RETURN ||
            (code == SSL_ERROR_SYSCALL && error_from_errno_value(saved_errno) == net_error_none)) {
            read_error = 0;
        } else {
            report_socket("Unexpected ssl close in qorl_tcp_socket::nonblocking_read().",
                          msg_trace);
            read_error = net_error_connection_reset;
            report_ssl_error(code);
        }
        close_connection();
        return -1;
    }
    int got = socket.read_bytes(buffer, size);
    if (got > 0)
        return got;
    // A plain read of 0 bytes is the peer's orderly close.
    if (got == 0) {
        read_error = 0;
        close_connection();
        return -1;
    }
    // read_error keeps the code even when it is transient and 0 is returned.
    read_error = got;
    if (is_transient_error(got))
        return 0;
    close_connection();
    return -1;
}

// Returns like nonblocking_read but may wait up to timeout_ms for data; a negative timeout waits
// without limit.
int qorl_tcp_socket::read_with_timeout(void *buffer, int size, int timeout_ms) {
    if (!(state & tcp_state_connected)) {
        read_error = net_error_not_connected;
        return -1;
    }
    if (buffer == nullptr || size <= 0)
        return 0;
    // A readable descriptor may carry no data for the caller (TLS session tickets, a
    // partial record): keep waiting until data comes or the time is up.
    int64_t start = now_ms();
    for (;;) {
        if (ssl != nullptr) {
            // Bytes already decrypted inside OpenSSL do not make the descriptor readable.
            int got = nonblocking_read(buffer, size);
            if (got != 0)
                return got;
        }
        // With no time left the wait is 0 ms, a poll that returns 0 when nothing is ready.
        int ready = wait_ready(true, false, remaining_ms(start, timeout_ms));
        if (ready == 0)
            return 0;
        if (ready < 0) {
            if (is_transient_error(ready))
                return 0;
            read_error = ready;
            close_connection();
            return -1;
        }
        if (ready & ready_error) {
            read_error = net_error_connection_reset;
            close_connection();
            return -1;
        }
        // On TLS a readable descriptor is read at the top of the loop instead, through OpenSSL.
        if (ssl == nullptr && (ready & ready_read)) {
            int got = nonblocking_read(buffer, size);
            if (got != 0)
                return got;
        }
        if (remaining_ms(start, timeout_ms) == 0)
            return 0;
    }
}

// Returns the bytes accepted, which on a plain socket may be fewer than length, 0 when the write
// must be retried, or -1 after closing. Errors go to last_error, not read_error.
int qorl_tcp_socket::nonblocking_write(const void *data, int length) {
    if (!(state & tcp_state_connected)) {
        last_error = net_error_not_connected;
        return -1;
    }
    if (data == nullptr || length <= 0)
        return 0;
    if (ssl != nullptr) {
        ERR_clear_error();
        int put = SSL_write(ssl, data, length);
        if (put > 0)
            return put;
        int code = SSL_get_error(ssl, put);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)
            return 0;
        if (code == SSL_ERROR_ZERO_RETURN) {
            last_error = 0;
            report_socket("Clean SSL shutdown in qorl_tcp_socket::nonblocking_write().", msg_trace);
        } else {
            last_error = net_error_connection_reset;
            report_socket("Unexpected ssl close in qorl_tcp_socket::nonblocking_write().",
                          msg_trace);
        }
        close_connection();
        return -1;
    }
    int put = socket.write_bytes(data, length);
    if (put >= 0)
        return put;
    last_error = put;
    if (is_transient_error(put))
        return 0;
    close_connection();
    return -1;
}

int qorl_tcp_socket::write_with_timeout(const void *data, int length, int timeout_ms) {
    if (!(state & tcp_state_connected)) {
        last_error = net_error_not_connected;
        return -1;
    }
    if (data == nullptr || length <= 0)
        return 0;
    // One wait and one write attempt: to send everything, the caller must loop on a short or zero
    // result.
    int ready = wait_ready(false, true, timeout_ms);
    if (ready == 0)
        return 0;
    if (ready < 0) {
        if (is_transient_error(ready))
            return 0;
        fail_and_close(ready);
        return -1;
    }
    if (ready & ready_error) {
        fail_and_close(net_error_connection_reset);
        return -1;
    }
    if (ready & ready_write)
        return nonblocking_write(data, length);
    return 0;
}
