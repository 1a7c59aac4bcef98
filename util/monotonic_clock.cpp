// The monotonic clock in milliseconds.
#include "util/monotonic_clock.h"

#include <ctime>

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
