// The owned row ranges of a round's matrix products (see take_ranges in mul_mat.h): the words
// the executor keeps for a round and resets before it, the kernels' split reads and claims.
#pragma once

#include <atomic>
#include <cstdint>

namespace lectern::kernels {

// Rows of a round shared out ahead: task i owns a contiguous range of them and walks it from the
// front, so its chunks follow on one another (its tiles keep fetching ahead across them, and the
// memory prefetchers keep one stream); a task out of rows takes chunks from the back of another's
// range, so a task the system stops holds up the others by the chunk it is in, no more. One word
// per task, each on a cache line of its own: the owner's claims stay in its cache until someone
// takes from it. The executor marks every word unset before each round (reset); whoever first
// reads a word in the round sets it to its task's range, which every task works out alike.
struct row_ranges {
    static constexpr int kMaxTasks = 64;
    struct alignas(64) slot {
        std::atomic<uint64_t> word;
    };
    slot slots[kMaxTasks];

    static constexpr uint64_t kUnset = uint64_t(1) << 63;
    // Rows are counted in 31 bits (front) and 32 bits (back).
    static constexpr int64_t kMaxRows = int64_t(1) << 31;
    static uint64_t pack(int64_t front, int64_t back) { return uint64_t(front) << 32 | uint64_t(back); }
    static int64_t front(uint64_t w) { return int64_t(w >> 32); }
    static int64_t back(uint64_t w) { return int64_t(w & 0xffffffffu); }

    // The words of tasks [0, n) unset (the round's tasks are at most n).
    void reset(int n) {
        n_reset = n < kMaxTasks ? n : kMaxTasks;
        for (int i = 0; i < n_reset; ++i) slots[i].word.store(kUnset, std::memory_order_relaxed);
    }
    row_ranges() { reset(kMaxTasks); }
    row_ranges(const row_ranges &) = delete;
    row_ranges & operator=(const row_ranges &) = delete;

    // Whether len rows over nth tasks can be split this way at all, and with this round's words.
    static bool fits(int64_t len, int nth) { return nth > 1 && nth <= kMaxTasks && len < kMaxRows; }
    bool usable(int64_t len, int nth) const { return fits(len, nth) && nth <= n_reset; }

    int n_reset = 0;
};

}  // namespace lectern::kernels
