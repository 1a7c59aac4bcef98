// Socket primitives: thin wrappers that turn errno into the library's network error codes.
#include "net/socket_primitives.h"

#include "client/debug_log.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Codes with a text run from -44 up to -2; error_name calls anything outside this range unknown,
// so a new code needs both bounds and error_texts widened together.
constexpr int first_named_code = -44;
constexpr int last_named_code = -2;

// Texts of codes -2 (index 0) down to -44 (index 42).
constexpr const char *error_texts[last_named_code - first_named_code + 1] = {
    "no error",                               // -2
    "unknown error",                          // -3
    "unknown error",                          // -4
    "unknown error",                          // -5
    "unknown error",                          // -6
    "unknown error",                          // -7
    "unknown error",                          // -8
    "unknown error",                          // -9
    "network socket subsystem uninitialized", // -10
    "bad function argument",                  // -11
    "address/segmentation fault",             // -12
    "out of file descriptors",                // -13
    "oom or buffer space",                    // -14
    "data too big for operation",             // -15
    "address in use",                         // -16
    "unknown error",                          // -17
    "unknown error",                          // -18
    "unknown error",                          // -19
    "broken network pipe",                    // -20
    "connection aborted/reset",               // -21
    "remote host down",                       // -22
    "remote host unreachable",                // -23
    "network down",                           // -24
    "network unreachable",                    // -25
    "network was reset",                      // -26
    "unknown error",                          // -27
    "unknown error",                          // -28
    "unknown error",                          // -29
    "would block",                            // -30
    "in progress",                            // -31
    "interrupted",                            // -32
    "unknown error",                          // -33
    "unknown error",                          // -34
    "unknown error",                          // -35
    "unknown error",                          // -36
    "unknown error",                          // -37
    "unknown error",                          // -38
    "unknown error",                          // -39
    "connection refused",                     // -40
    "timeout",                                // -41
    "already done",                           // -42
    "already is connected",                   // -43
    "is not connected",                       // -44
};

#ifndef ERESTART
#define ERESTART 85 // kernel-internal on Linux, still listed by the C library
#endif

// Bounds the table: error_from_errno_value gives net_error_unknown for any errno at or above it,
// and every errno in errno_mappings must lie below it, since a write past the array during
// constant evaluation makes errno_codes fail to compile.
constexpr int errno_table_size = 116; // Linux errno values 0 ... 115

// One errno and the network code it becomes; several errnos may share one code.
struct errno_mapping {
    int errno_value;
    int code;
};

// Entries are applied in order, so a later entry for the same errno wins; EAGAIN and EWOULDBLOCK
// are the same number on Linux, which does no harm because both give would_block. Any errno not
// listed stays net_error_unknown.
constexpr errno_mapping errno_mappings[] = {
    {0, net_error_none},
    {EBADF, net_error_bad_argument},
    {EINVAL, net_error_bad_argument},
    {EBADFD, net_error_bad_argument},
    {ENOTSOCK, net_error_bad_argument},
    {EFAULT, net_error_fault},
    {ENFILE, net_error_out_of_descriptors},
    {EMFILE, net_error_out_of_descriptors},
    {ENOMEM, net_error_no_memory},
    {ENOBUFS, net_error_no_memory},
    {EMSGSIZE, net_error_too_big},
    {EADDRINUSE, net_error_address_in_use},
    {EPIPE, net_error_broken_pipe},
    {ESHUTDOWN, net_error_broken_pipe},
    {ECONNABORTED, net_error_connection_reset},
    {ECONNRESET, net_error_connection_reset},
    {EHOSTDOWN, net_error_host_down},
    {EHOSTUNREACH, net_error_host_unreachable},
    {ENETDOWN, net_error_network_down},
    {ENETUNREACH, net_error_network_unreachable},
    {ENETRESET, net_error_network_reset},
    {EAGAIN, net_error_would_block},
    {EWOULDBLOCK, net_error_would_block},
    {ERESTART, net_error_would_block},
    {EINPROGRESS, net_error_in_progress},
    {EINTR, net_error_interrupted},
    {ECONNREFUSED, net_error_refused},
    {ETIMEDOUT, net_error_timeout},
    {EALREADY, net_error_already},
    {EISCONN, net_error_is_connected},
    {ENOTCONN, net_error_not_connected},
};

// Wrapped in a struct so a constexpr function can return the whole array by value; each code is
// narrowed to signed char, so codes must fit in -128 to 127.
struct errno_table {
    signed char codes[errno_table_size];
};

// Fills every slot with net_error_unknown first, then overwrites the listed errnos; it runs at
// compile time through errno_codes, so a lookup costs one array index.
constexpr errno_table build_errno_table() {
    errno_table table{};
    for (int i = 0; i < errno_table_size; ++i)
        table.codes[i] = net_error_unknown;
    for (const errno_mapping &m : errno_mappings)
        table.codes[m.errno_value] = static_cast<signed char>(m.code);
    return table;
}

constexpr errno_table errno_codes = build_errno_table();

// These checks run at compile time and stop the build if the table comes out wrong.
static_assert(errno_codes.codes[0] == net_error_none, "errno 0 is no error");
static_assert(errno_codes.codes[EAGAIN] == net_error_would_block, "EAGAIN would block");

} // namespace

// Negative or too large values, such as 200, give net_error_unknown instead of reading past the
// table.
int error_from_errno_value(int errno_value) {
    if (errno_value < 0 || errno_value >= errno_table_size)
        return net_error_unknown;
    return errno_codes.codes[errno_value];
}

// Reads errno at call time, so it must come right after the failing call, before anything else can
// overwrite errno.
int error_from_errno() {
    return error_from_errno_value(errno);
}

// The index counts down from -2: code -30 gives index -2 - (-30) = 28, "would block". Codes
// outside -44 to -2, positive ones included, give "unknown error".
const char *error_name(int code) {
    if (code < first_named_code || code > last_named_code)
        return "unknown error";
    return error_texts[last_named_code - code];
}

// These codes mean "try again later" rather than a broken socket, so callers keep the connection
// open on them.
int is_transient_error(int code) {
    return (code == net_error_would_block || code == net_error_in_progress ||
            code == net_error_interrupted || code == net_error_none)
               ? 1
               : 0;
}

// Does nothing: POSIX sockets need no start-up call.
void network_startup() {}

// Passes select's ready count (0 when the timeout ran out) straight through and turns a failure
// into a negative network code; count must be the highest descriptor plus one.
int wait_sockets(int count, fd_set *read_set, fd_set *write_set, fd_set *error_set,
                 struct timeval *timeout) {
    int ready = select(count, read_set, write_set, error_set, timeout);
    return ready < 0 ? error_from_errno() : ready;
}

// Returns 1 or 0, not a network code; on failure descriptor holds -1 and errno tells why.
int qorl_network_socket::create_stream(int family, int type, int protocol) {
    descriptor = socket(family, type, protocol);
    return descriptor != -1 ? 1 : 0;
}

// Unlike the other wrappers, success is 0 and failure a negative network code; on a non-blocking
// socket an unfinished connect comes back as net_error_in_progress.
int qorl_network_socket::connect_to(const struct sockaddr *address, socklen_t length) {
    int result = connect(descriptor, address, length);
    return result == 0 ? 0 : error_from_errno();
}

// Gives -1 when there is no descriptor, otherwise shutdown's own 0 or -1 rather than a network
// code; the descriptor stays open until close_socket.
int qorl_network_socket::shutdown_both() {
    if (descriptor == -1)
        return -1;
    return shutdown(descriptor, SHUT_RDWR);
}

// Lets a later bind reuse a local address still held by old connections, so it must come before
// bind_to; returns 1 or 0.
int qorl_network_socket::set_reuse_address() {
    int on = 1;
    return setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 1 : 0;
}

// Setting descriptor to -1 after closing makes a second call harmless and lets other code test for
// an open socket.
void qorl_network_socket::close_socket() {
    if (descriptor != -1) {
        close(descriptor);
        descriptor = -1;
    }
}

// Returns the byte count (0 at end of stream) or a negative network code, such as
// net_error_would_block on a non-blocking socket with nothing to read.
int qorl_network_socket::read_bytes(void *buffer, int size) {
    if (size < 0)
        return net_error_bad_argument; // would turn into a huge count
    ssize_t got = read(descriptor, buffer, size_t(size));
    return got < 0 ? error_from_errno() : int(got);
}

// A negative length is refused before the cast to size_t, which would make it huge. Returns the
// bytes written, possibly fewer than length, or a negative code.
int qorl_network_socket::write_bytes(const void *data, int length) {
    if (length < 0)
        return net_error_bad_argument;
    ssize_t put = write(descriptor, data, size_t(length));
    return put < 0 ? error_from_errno() : int(put);
}

// Reads the flags first and clears only O_NONBLOCK, keeping the other file status flags; returns 1
// or 0 and reports a failure.
int qorl_network_socket::set_blocking() {
    int flags = fcntl(descriptor, F_GETFL);
    if (flags == -1 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        report_message(
            "Error in qorl_network_socket::set_blocking(), setting blocking mode failed.",
            msg_runtime, module_sockets);
        return 0;
    }
    return 1;
}

// Same read-modify-write as set_blocking, but setting O_NONBLOCK so reads, writes and connects
// return would-block or in-progress codes instead of waiting.
int qorl_network_socket::set_nonblocking() {
    int flags = fcntl(descriptor, F_GETFL);
    if (flags == -1 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == -1) {
        report_message(
            "Error in qorl_network_socket::set_nonblocking(), setting nonblocking mode failed.",
            msg_runtime, module_sockets);
        return 0;
    }
    return 1;
}
