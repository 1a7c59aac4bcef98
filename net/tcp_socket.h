// TCP socket: a non-blocking outgoing connection with an optional SSL client handshake.
#pragma once

#include "net/address_lookup.h"
#include "net/socket_primitives.h"
#include "net/tls_client.h"

#include <cstdint>
#include <netinet/in.h>
#include <openssl/ssl.h>

// Socket states; they are bits, tested with masks (state & tcp_state_connected ...).
enum : int {
    tcp_state_unconnected = 1,
    tcp_state_connecting = 2,
    tcp_state_ssl_handshake = 4,
    tcp_state_connected = 8,
};

// An outgoing TCP connection, always non-blocking underneath. Operations return 1 done,
// 0 not yet, -1 failed, and leave a network error code (socket_primitives.h) in
// read_error (reads) or last_error (everything else). After any -1 on a connected socket
// it is unconnected with its descriptor closed. Used by one thread at a time.
class qorl_tcp_socket {
  public:
    qorl_tcp_socket();
    // Closes a descriptor still open (with a message) and frees the SSL object.
    ~qorl_tcp_socket();
    qorl_tcp_socket(const qorl_tcp_socket &) = delete;
    qorl_tcp_socket &operator=(const qorl_tcp_socket &) = delete;

    // Make the next connect run (or not run) an SSL client handshake with the context of
    // qorl_ssl_startup. Return 1, or 0 with a message when the socket is not unconnected.
    // enable_ssl leaves a verified mode (below) as it is; disable_ssl ends it too.
    int enable_ssl();
    int disable_ssl();
    // Make the next connects run a verifying TLS handshake for host instead (see
    // qorl_tls_client_session: TLS 1.2 or later, SNI, the chain checked against the system's
    // trust store and the name or address against the certificate). The connect then
    // returns 1 only once the certificate passed; a refused handshake fails the connect
    // with last_error -21 (-41 when the time ran out) and the reason in tls_refusal, and
    // nothing is ever sent in plain. A verified peer that closes without a closing alert
    // reads as a failure (read_error -21): the cut may not be the peer's. Returns 1; 0
    // with a message when the socket is not unconnected or qorl_tls_usable_host refuses
    // host.
    int enable_verified_tls(const char *host);

    // Starts connecting to the IPv4 address in *peer (copied whole; family and port are
    // set here, port given in host order). Returns 1 connected (handshake done, if any),
    // 0 still connecting or handshaking, negative on failure (a network error code, or
    // -1; the socket is then unconnected and closed unless it was already busy:
    // -31 while connecting, -43 while connected, nothing changed).
    int start_nonblocking_connect(const struct sockaddr_in *peer, int port);
    // Advances a pending connect or handshake without waiting. Returns 1 connected,
    // 0 not yet, -1 failed (socket closed) or not connecting (-43 connected, -44 unconnected).
    int poll_connect();
    // Polls a pending connect or handshake and returns the state (tcp_state_*).
    int update_state();
    // Connects, including the SSL handshake when enabled, waiting at most timeout_ms in all
    // (negative: no limit). Returns 1 connected; -1 failed (last_error set, socket closed;
    // -41 when the time ran out). 0 is never returned.
    int connect_with_timeout(const struct sockaddr_in *peer, int port, int timeout_ms);
    // As connect_with_timeout, to whichever of the addresses (IPv6 or IPv4) connects first
    // (qorl_connect_first): the handshake, when enabled, runs on the winner within the same
    // timeout_ms. On success connected_index names the address; peer_address holds it when
    // it is IPv4 and is cleared otherwise. On failure last_error is -41 when the time ran
    // out, else the error of the last address tried.
    int connect_any(const qorl_address_list &addresses, int port, int timeout_ms);
    // Runs the verified TLS handshake for host on a socket connected without TLS (a tunnel
    // through a proxy, opened by the caller), within timeout_ms; results as
    // connect_with_timeout, tls_refusal telling why a refused handshake was.
    int start_verified_tls(const char *host, int timeout_ms);

    // Reads up to size bytes. Returns the count (> 0), 0 when nothing is there yet (or
    // buffer null / size <= 0), -1 when the peer closed (read_error 0) or on failure
    // (read_error negative; -44 on a socket that is not connected, which is left as is).
    int nonblocking_read(void *buffer, int size);
    // As nonblocking_read, waiting up to timeout_ms for data (0 when none came).
    int read_with_timeout(void *buffer, int size, int timeout_ms);
    // Writes up to length bytes. Returns the count written (>= 0; partial writes are
    // normal), -1 on failure (last_error; -44 when not connected).
    int nonblocking_write(const void *data, int length);
    // As nonblocking_write, waiting up to timeout_ms for room (0 when none came).
    int write_with_timeout(const void *data, int length, int timeout_ms);
    // Closes the descriptor and makes the socket unconnected. No closing alert is sent.
    void close_connection();

    // Handshake steps used by the connect operations. ssl_try_connect makes the SSL
    // object for a socket in state connecting; with blocking set it drives the handshake
    // to its end, waiting at most timeout_ms (negative: no limit). Both return 1 done,
    // 0 still under way, -1 failed (socket closed, last_error -21, or -41 on timeout).
    int ssl_try_connect(int blocking, int timeout_ms = -1);
    int ssl_retry_connect();

    SSL *ssl;                        // SSL object of the last handshake, or null
    int ssl_enabled;                 // 1: the next connect runs a handshake
    qorl_network_socket socket;      // the descriptor, -1 when closed
    struct sockaddr_in peer_address; // address of the last connect
    int state;                       // tcp_state_*
    int read_error;                  // code of the last failed read; 0: peer closed cleanly
    int last_error;                  // code of the last failed connect, write or check
    // Why the last verified handshake was refused (tls_refusal_* of tls_client.h, its text
    // from qorl_tls_refusal_text); 0 after a verified handshake succeeded, and when the
    // connect failed before the handshake began (last_error tells why).
    int tls_refusal;
    int connected_index; // the address of connect_any that won; -1 before or after a failure
    char verify_host[tls_host_capacity]; // the host of the verified mode; "" when off

  private:
    int ssl_want; // SSL_ERROR_WANT_READ/WRITE of the last retry
    int finish_handshake(int64_t start_ms, int timeout_ms); // 1 done, -1 failed (closed)
    int refuse_busy(); // 1 with last_error set when connecting or connected, else 0
    int finish_connect(int64_t start_ms, int timeout_ms); // after the TCP connect: 1 or -1
    void fail_and_close(int code);                        // last_error = code, state 1, close
    int wait_ready(bool for_read, bool for_write, int timeout_ms); // 1 ready, 0 time up, <0
    int connected_without_error(); // checks SO_ERROR of a finished TCP connect
    void report_ssl_error(int code);
};
