// Test helper: local TCP peers, every wait bounded.
#include "tests/net/local_peers.h"

#include "tests/support/loopback_listener.h"
#include "util/monotonic_clock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

sockaddr_in loopback_address() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int unused_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback_address();
    socklen_t length = sizeof address;
    // Binding to port 0 makes the kernel pick a free port, which getsockname reads back; the
    // socket is closed before returning, so the port is only known to be free at that moment.
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

local_listener::local_listener(int backlog) {
    fd_ = listen_on_loopback(0, backlog, 0, &port_);
}

local_listener::~local_listener() {
    if (fd_ >= 0)
        close(fd_);
}

int local_listener::accept_one(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    // A time-out (0) and an error (-1) from poll both give -1, so accept is only reached once the
    // listener is readable.
    if (poll(&p, 1, timeout_ms) != 1)
        return -1;
    return accept(fd_, nullptr, nullptr);
}

int drain_until_closed(int fd, int timeout_ms, std::string *kept) {
    const int64_t end = monotonic_ms() + timeout_ms;
    int total = 0;
    char buffer[4096];
    // The deadline is checked only between polls of 50 ms, so the call can run up to about 50 ms
    // past timeout_ms.
    while (monotonic_ms() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        ssize_t got = read(fd, buffer, sizeof buffer);
        // 0 is the peer's orderly close and a negative value an error or reset; both end the loop
        // with the total so far.
        if (got <= 0)
            break;
        total += int(got);
        if (kept != nullptr)
            kept->append(buffer, size_t(got));
    }
    return total;
}

void expect_closed(const qorl_tcp_socket &s) {
    EXPECT_EQ(s.state, tcp_state_unconnected);
    EXPECT_EQ(s.socket.descriptor, -1);
}

void reset_and_close(int fd) {
    // Linger on with a time of 0 makes close drop unsent data and send a reset instead of a FIN.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

scripted_peer::scripted_peer(std::function<int(int fd)> script) {
    // listener_ is declared before thread_, so the port is bound before the thread starts.
    thread_ = std::thread([this, script] {
        int fd = listener_.accept_one(5000);
        if (fd < 0)
            return;
        if (script(fd) != -1)
            close(fd);
    });
}

scripted_peer::~scripted_peer() {
    // The join waits for the script, or for accept_one's 5000 ms when no client connected.
    if (thread_.joinable())
        thread_.join();
}
