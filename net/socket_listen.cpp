// Socket primitives of the side that accepts connections, in the server half's library: a
// client that never serves does not carry them.
#include "net/socket_primitives.h"

#include <sys/socket.h>

int qorl_network_socket::bind_to(const struct sockaddr *address, socklen_t length) {
    return bind(descriptor, address, length) == 0 ? 1 : 0;
}

int qorl_network_socket::listen_for_connections() {
    return listen(descriptor, 3) == 0 ? 1 : 0;
}

int qorl_network_socket::accept_connection(qorl_network_socket &accepted, struct sockaddr *address,
                                           socklen_t *length) {
    int fd = accept(descriptor, address, length);
    if (fd < 0)
        return error_from_errno();
    accepted.descriptor = fd;
    return 1;
}
