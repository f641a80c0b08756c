// The clocks every tensor-library generation offers: wall time from the monotonic clock, and the
// processor time of the C library's clock() as "cycles".
#pragma once

#include <cstdint>
#include <ctime>

namespace lectern::core {

inline int64_t time_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t time_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + static_cast<int64_t>(ts.tv_nsec) / 1000000;
}

inline int64_t time_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + static_cast<int64_t>(ts.tv_nsec) / 1000;
}

inline int64_t cycles() { return static_cast<int64_t>(clock()); }

// clock() counts CLOCKS_PER_SEC (one million) ticks a second.
inline int64_t cycles_per_ms() { return CLOCKS_PER_SEC / 1000; }

}  // namespace lectern::core
