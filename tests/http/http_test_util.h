// Helpers for the HTTP tests: the debug log as evidence, and draining a processor's output.
#pragma once

#include "http/http_processor.h"
#include "tests/support/log_capture.h"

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
