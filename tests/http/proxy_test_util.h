// Test helper for the proxy tests: what comes through an opened tunnel.
#pragma once

#include "http/http_values.h"
#include "net/tcp_socket.h"

#include <string>

// Reads up to n bytes from the socket under test, for at most 3 s: what the tunnel held right
// after the handshake, so a handshake that ate any of it shows.
inline std::string tunnel_bytes(qorl_tcp_socket &socket, size_t n) {
    std::string got;
    const int64_t until = monotonic_ms() + 3000;
    while (got.size() < n && monotonic_ms() < until) {
        char buffer[256];
        const int wanted =
            static_cast<int>(n - got.size() < sizeof buffer ? n - got.size() : sizeof buffer);
        const int r = socket.read_with_timeout(buffer, wanted, 200);
        if (r < 0)
            break;
        got.append(buffer, r);
    }
    return got;
}
