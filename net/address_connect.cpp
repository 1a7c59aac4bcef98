// Racing connects over a host's addresses: one poll loop of non-blocking attempts, staggered
// in time, bounded by one deadline on the monotonic clock.
#include "net/address_connect.h"

#include "net/socket_primitives.h"

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Microseconds, so that a limit given in milliseconds is never cut short by rounding.
int64_t now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Milliseconds to wait for a span in microseconds, rounded up.
int wait_ms(int64_t span_us) {
    // Rounds up so the wait never ends before the span does: 1001 us gives 2 ms, and a span
    // already past gives 0, which makes poll return at once.
    return span_us > 0 ? int((span_us + 999) / 1000) : 0;
}

// The family's index in families (added when new); -1 when there is no room.
int family_slot(int family, int *families, int *family_count) {
    // Only AF_INET and AF_INET6 reach here, so two slots suffice; any further family gets -1 and
    // its addresses are left out of the order.
    for (int i = 0; i < *family_count; ++i)
        if (families[i] == family)
            return i;
    if (*family_count >= 2)
        return -1;
    families[*family_count] = family;
    return (*family_count)++;
}

// One connect still pending, with the position of its address in the list so the winner can be
// reported.
struct attempt {
    int descriptor;
    int index; // in the caller's list
};

// Starts a connect to entry. Returns 1 connected at once, 0 pending, or a network error code
// (< 0) with the descriptor closed.
int start_attempt(const qorl_address &entry, int port, int *descriptor) {
    *descriptor = socket(entry.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (*descriptor < 0)
        return error_from_errno();
    // The port is set on a copy, so the caller's list entry is left as it was.
    struct sockaddr_storage target;
    memcpy(&target, &entry.address, sizeof target);
    uint16_t network_port = htons(uint16_t(port & 0xffff));
    if (target.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&target)->sin_port = network_port;
    else
        reinterpret_cast<sockaddr_in6 *>(&target)->sin6_port = network_port;
    // The entry's own length is passed, which for IPv4 is shorter than the storage copied.
    if (connect(*descriptor, reinterpret_cast<const sockaddr *>(&target), entry.length) == 0)
        return 1;
    // EINTR is treated like EINPROGRESS: the connect goes on without us, and poll later reports
    // how it ended.
    if (errno == EINPROGRESS || errno == EINTR)
        return 0;
    int code = error_from_errno();
    close(*descriptor);
    *descriptor = -1;
    return code;
}

// How a finished connect ended: 0 connected, else a network error code.

} // namespace

// getsockopt failing gives that errno's code; a nonzero SO_ERROR that maps to net_error_none
// becomes net_error_unknown, so a failed connect never reads as 0.
int qorl_pending_connect_error(int descriptor) {
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
        return error_from_errno();
    if (pending == 0)
        return 0;
    int code = error_from_errno_value(pending);
    return code == net_error_none ? net_error_unknown : code;
}

int qorl_connect_order(const qorl_address_list &list, int *order, int capacity) {
    if (order == nullptr || capacity <= 0)
        return 0;
    // Families take slots in the order they first appear, which makes the first address's family
    // lead every round.
    int families[2] = {0, 0};
    int family_count = 0;
    int by_family[2][address_list_capacity];
    int in_family[2] = {0, 0};
    int count = list.count < address_list_capacity ? list.count : address_list_capacity;
    for (int i = 0; i < count; ++i) {
        int family = list.entries[i].address.ss_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        int slot = family_slot(family, families, &family_count);
        if (slot >= 0)
            by_family[slot][in_family[slot]++] = i;
    }
    int written = 0;
    // Each round takes one address per family: for a list v6, v6, v4 the slots hold [0, 1] and
    // [2], and the order written is 0, 2, 1.
    for (int round = 0; written < capacity; ++round) {
        bool any = false;
        for (int slot = 0; slot < family_count && written < capacity; ++slot) {
            if (round < in_family[slot]) {
                order[written++] = by_family[slot][round];
                any = true;
            }
        }
        if (!any)
            break;
    }
    return written;
}

int qorl_connect_first(const qorl_address_list &list, int port, int timeout_ms,
                       qorl_race_outcome *outcome, int delay_ms) {
    qorl_race_outcome local;
    qorl_race_outcome &out = outcome != nullptr ? *outcome : local;
    out.descriptor = -1;
    out.winner = -1;
    out.attempts = 0;
    // Stays bad_argument when no address is ever tried.
    out.last_error = net_error_bad_argument;

    int order[address_list_capacity];
    const int total = qorl_connect_order(list, order, address_list_capacity);
    // The port is checked only after the order is built; a bad port returns with no attempt
    // started.
    if (port <= 0 || port > 65535)
        return race_all_failed;

    const int64_t start = now_us();
    const int64_t limit_us = int64_t(timeout_ms) * 1000;
    const int64_t delay_us = int64_t(delay_ms) * 1000;
    attempt pending[address_list_capacity];
    int pending_count = 0;
    int next = 0; // position in order of the next address to try
    int64_t last_started = start;
    bool start_now = true; // the first attempt, or one just failed

    for (;;) {
        const int64_t now = now_us();
        if (pending_count == 0 && next >= total)
            break; // every address failed
        if (timeout_ms >= 0 && now - start >= limit_us) {
            out.last_error = net_error_timeout;
            break;
        }
        // A new attempt starts for the first address, right after a failure, or once delay_ms has
        // passed since the last start.
        if (next < total && (start_now || now - last_started >= delay_us)) {
            const int index = order[next++];
            int descriptor = -1;
            const int started = start_attempt(list.entries[index], port, &descriptor);
            ++out.attempts;
            last_started = now;
            start_now = false;
            if (started == 1) {
                out.descriptor = descriptor;
                out.winner = index;
                break;
            }
            if (started < 0) {
                out.last_error = started;
                // The next address starts at once, without polling first.
                start_now = true;
                continue;
            }
            pending[pending_count++] = {descriptor, index};
        }

        // Sleep until the deadline, cut short by the next staggered start: with timeout 1000,
        // delay 250 and 100 ms gone, 900 becomes 150.
        int wait = timeout_ms >= 0 ? wait_ms(start + limit_us - now) : -1;
        if (next < total) {
            const int step = wait_ms(last_started + delay_us - now);
            if (wait < 0 || step < wait)
                wait = step;
        }

        struct pollfd watched[address_list_capacity];
        for (int i = 0; i < pending_count; ++i)
            watched[i] = {pending[i].descriptor, POLLOUT, 0};
        // With no attempt pending, poll watches nothing and only sleeps until the next start or
        // the deadline.
        const int ready = poll(watched, nfds_t(pending_count), wait);
        if (ready < 0 && errno != EINTR) {
            out.last_error = error_from_errno();
            break;
        }
        // A poll that timed out or was interrupted loops back to check the deadline and start the
        // next address.
        if (ready <= 0)
            continue;
        // Look at the finished attempts; the first that connected wins.
        int kept = 0;
        for (int i = 0; i < pending_count; ++i) {
            // Once a winner is found, the rest are kept in pending so the close after the loop
            // covers them.
            if (out.descriptor < 0 && watched[i].revents != 0) {
                const int result = qorl_pending_connect_error(pending[i].descriptor);
                if (result == 0) {
                    out.descriptor = pending[i].descriptor;
                    out.winner = pending[i].index;
                    // The winner is not kept in pending, so the loop's final close never touches
                    // it.
                    continue;
                }
                out.last_error = result;
                start_now = true;
                close(pending[i].descriptor);
                continue;
            }
            pending[kept++] = pending[i];
        }
        pending_count = kept;
        if (out.descriptor >= 0)
            break;
    }

    for (int i = 0; i < pending_count; ++i)
        close(pending[i].descriptor);
    if (out.descriptor >= 0)
        return race_connected;
    // A time-out is known only from last_error, set at the deadline check.
    if (out.last_error == net_error_timeout)
        return race_timed_out;
    // With no usable address at all, the result says the list itself was unusable rather than
    // naming a connect error.
    if (out.attempts == 0 && total == 0)
        out.last_error = net_error_bad_argument;
    return race_all_failed;
}
