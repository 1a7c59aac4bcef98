// Test support: one way to open the tests' local listening sockets.
#include "tests/support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

int listen_on_loopback(int port, int backlog, int flags, int *bound_port) {
    return listen_on_address("127.0.0.1", port, backlog, flags, bound_port);
}

int listen_on_address(const char *address, int port, int backlog, int flags, int *bound_port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 lets bind pick a free port.
    a.sin_port = htons(uint16_t(port));
    // inet_pton returns 1 only for a valid dotted IPv4 address.
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1)
        return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Lets a port still in TIME_WAIT be bound again; the result is ignored.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t length = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
        // Closing here means no step's failure leaves a descriptor open.
        close(fd);
        return -1;
    }
    if (bound_port != nullptr)
        *bound_port = ntohs(a.sin_port);
    return fd;
}
