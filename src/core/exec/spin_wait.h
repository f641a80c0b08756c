// Waiting between threads that hand work to each other every few microseconds: spin on plain
// reads for a while (sleeping and waking costs far more than such a wait, most of all on a
// virtual machine), then give the processor away between reads so that a machine with more
// threads than free processors still runs the thread being waited for, and finally sleep on a
// futex word until the other side wakes it.
#pragma once

#include <immintrin.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

#include "core/process/clock.h"

namespace lectern::spin {

static_assert(sizeof(std::atomic<int>) == sizeof(int), "futex words are plain ints");

// The monotonic clock in nanoseconds.
inline int64_t clock_ns() { return lectern::core::time_ns(); }

// Sleeps while *word holds expected (or until any wake-up: callers recheck).
inline void futex_wait(std::atomic<int> * word, int expected) {
    syscall(SYS_futex, reinterpret_cast<int *>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

inline void futex_wake_all(std::atomic<int> * word) {
    syscall(SYS_futex, reinterpret_cast<int *>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Spins with pauses until done() holds, for at most spin_ns, then yields between looks until
// yield_ns have passed in all; true when done() holds, false when the caller should sleep.
template <typename Done>
bool spin_then_yield(Done done, int64_t spin_ns, int64_t yield_ns) {
    if (done()) {
        return true;
    }
    const int64_t t0 = clock_ns();
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            _mm_pause();
            if (done()) {
                return true;
            }
        }
        if (clock_ns() - t0 > spin_ns) {
            break;
        }
    }
    while (clock_ns() - t0 <= yield_ns) {
        sched_yield();
        if (done()) {
            return true;
        }
    }
    return done();
}

}  // namespace lectern::spin
