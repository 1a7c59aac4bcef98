// Values both HTTP layers use: header value checks, Content-Range and transfer limits.
#pragma once

#include "util/monotonic_clock.h" // every time limit of the downloads is kept on it

#include <cstdint>

// 1 when text is not empty and holds no control character: it may go into a header line.
int http_is_header_value(const char *text);

// Reads 1 to 18 decimal digits at p and moves p past them (a value below 2^62 however it is
// spelled). true with *value set; false for no digit or more than 18.
bool http_read_decimal(const char *&p, int64_t *value);

// Reads a Content-Range value "bytes FIRST-LAST/TOTAL" (unit in any case, decimal digits
// only, FIRST <= LAST < TOTAL, each below 2^62). Returns 1 with the three numbers, 0 for
// any other shape (an unknown total "*" among them).
int http_parse_content_range(const char *text, int64_t *first, int64_t *last, int64_t *total);

// How long one download may wait and how slowly it may move. Each connect, read and write
// wait lasts at most wait_timeout_ms. A download fails like a read error once no byte has
// moved for stall_timeout_ms. The final response's head must also be complete within
// stall_timeout_ms of the request having been sent, after at most max_interim_responses
// interim 1xx responses. A transfer that moves fewer than min_bytes_per_second averaged over
// each rate_window_ms fails as stalled too (0 bytes per second: no such limit).
struct http_transfer_limits {
    int wait_timeout_ms = 5000;
    int stall_timeout_ms = 30000;
    int max_interim_responses = 5;
    int32_t min_bytes_per_second = 1024;
    int rate_window_ms = 60000;
};
