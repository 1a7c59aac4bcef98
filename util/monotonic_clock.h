// The one clock that time limits, deadlines and measured durations are kept on.
#pragma once

#include <cstdint>

// Milliseconds on the monotonic clock (never set back, counts from an arbitrary start).
int64_t monotonic_ms();
