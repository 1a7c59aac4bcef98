// Helpers for the HTTP tests: the debug log as evidence, feeding a response body and
// draining a processor's output.
#pragma once

#include "http/http_processor.h"
#include "tests/support/log_capture.h"

#include <cstring>
#include <random>
#include <string>

// Everything the processor has to send now, as one string.
inline std::string drain(qorl_http_data_processor_oline &p) {
    std::string out;
    unsigned char buffer[8192];
    for (;;) {
        int32_t n = p.fetch_outgoing_data(buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(reinterpret_cast<char *>(buffer), size_t(n));
    }
    return out;
}

// A body-sending callback's work: copies what is left of body after sent into buffer (at
// most capacity bytes) and advances sent; -1 once everything has gone.
inline int next_body_piece(const std::string &body, size_t &sent, unsigned char *buffer,
                           int32_t capacity) {
    size_t left = body.size() - sent;
    if (left == 0)
        return -1;
    size_t n = left < size_t(capacity) ? left : size_t(capacity);
    memcpy(buffer, body.data() + sent, n);
    sent += n;
    return int(n);
}

// n bytes of every value, the same for the same seed.
inline std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(gen() & 0xff);
    return s;
}
