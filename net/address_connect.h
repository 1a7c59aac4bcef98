// Connecting to a host with several addresses: attempts raced in the manner of Happy
// Eyeballs, the first connection made wins.
#pragma once

#include "net/address_lookup.h"

// Time after which the next address is tried while the last attempt is still pending.
enum : int { connect_attempt_delay_ms = 250 };

// Results of qorl_connect_first.
enum : int {
    race_connected = 1,
    race_all_failed = -1, // every address refused, was unreachable or failed otherwise
    race_timed_out = -2,  // the time ran out with attempts pending or addresses untried
};

struct qorl_race_outcome {
    int descriptor; // the connected socket (non-blocking), or -1
    int winner;     // index in the list given of the address connected to, or -1
    int attempts;   // connects started
    int last_error; // network error code of the last failed attempt (-41 when time ran out)
};

// How a non-blocking connect on descriptor ended once it is writeable: 0 connected, else the
// network error code (SO_ERROR).
int qorl_pending_connect_error(int descriptor);

// Writes into order the indexes of list in the order they are tried: families alternate,
// starting with the family of the first address, each family's addresses in their own
// order. Returns how many were written (at most capacity).
int qorl_connect_order(const qorl_address_list &list, int *order, int capacity);

// Connects to port on the addresses of list: the first attempt starts at once, the next
// one delay_ms after the last one began or as soon as an attempt fails; the first
// connection made wins and every other attempt is closed. Waits at most timeout_ms in all
// (negative: no limit). Returns a race_* result; *outcome tells the rest. The winner's
// descriptor belongs to the caller.
int qorl_connect_first(const qorl_address_list &list, int port, int timeout_ms,
                       qorl_race_outcome *outcome, int delay_ms = connect_attempt_delay_ms);
