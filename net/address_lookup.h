// Host-name look-up: every address of a name, both families, in the system's order, waited
// for within a time limit.
#pragma once

#include <sys/socket.h>

// Addresses kept of one look-up; a name with more records keeps its first ones.
enum : int { address_list_capacity = 64 };

// One address as the socket calls take it (port 0 as looked up).
struct qorl_address {
    struct sockaddr_storage address;
    socklen_t length;
};

// The addresses of one host, in the order the system gave them.
struct qorl_address_list {
    int count;     // entries in use, at most address_list_capacity
    int offered;   // records the system gave, kept or not (count <= offered)
    int gai_error; // getaddrinfo's code when the look-up failed, else 0
    qorl_address entries[address_list_capacity];
};

// Results of qorl_lookup_host.
enum : int {
    lookup_found = 1,        // at least one address
    lookup_no_such_name = 0, // the name has no address (or cannot be a name)
    lookup_timed_out = -1,   // no answer within the time; the look-up goes on unseen
    lookup_failed = -2,      // the resolver failed, or no look-up could be started
};

// Looks host up for IPv6 and IPv4 stream addresses. Address literals ("127.0.0.1", "::1",
// "2001:db8::1"; no brackets) are taken as they are, without asking anyone. A name is
// looked up on a thread of its own, waited for at most timeout_ms (negative: no limit);
// when the time runs out the thread is left to finish alone and its answer is dropped.
// *list is emptied first and holds the addresses on lookup_found.
int qorl_lookup_host(const char *host, int timeout_ms, qorl_address_list *list);
// The constant text of a lookup_* result ("no such name", ...).
const char *qorl_lookup_result_text(int result);
// Writes the address (without port) of entry as text into buffer ("::1", "127.0.0.2");
// "?" when it is of no family known here. Returns buffer.
const char *qorl_address_text(const qorl_address &entry, char *buffer, int size);
