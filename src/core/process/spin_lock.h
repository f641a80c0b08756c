// The process-wide lock each tensor-library generation serialises context creation and release
// with: an atomic counter that a second taker backs off from, yielding, until it is the only one.
// It never blocks in the kernel and needs no construction (a zero counter is unlocked).
#pragma once

#include <sched.h>

#include <atomic>

namespace lectern::core {

struct spin_lock {
    std::atomic<int> count{0};

    void lock() {
        int before = count.fetch_add(1, std::memory_order_seq_cst);
        while (before > 0) {
            // Someone else is inside: step back and retry.
            count.fetch_sub(1, std::memory_order_seq_cst);
            sched_yield();
            before = count.fetch_add(1, std::memory_order_seq_cst);
        }
    }
    void unlock() { count.fetch_sub(1, std::memory_order_seq_cst); }
};

}  // namespace lectern::core
