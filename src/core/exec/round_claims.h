// Which tasks of a round are taken. A round is one node (or one joined run of nodes) split into
// n_tasks tasks; the split is the node's, fixed before the round starts, so whichever worker takes a
// task computes the same thing in the same order. Workers take tasks until none is left: a worker
// that comes late finds nothing and moves on, and a worker the system has descheduled holds up the
// round only by the task it was running, never by one it had not started.
//
// One 64-bit word holds the round number (high half) and the claims of that round (low half). A
// worker that still believes in an earlier round fails its claim, whatever it read about the
// node: a claim succeeds only while its round is open, and the round's description is not
// rewritten before every one of its tasks has ended.
#pragma once

#include <atomic>
#include <cstdint>

namespace lectern::rounds {

class claim_word {
public:
    // Up to this many tasks the low half is a mask of taken tasks, and worker ith takes task ith
    // first (the one whose first rows it fetched while it waited); beyond it the low half counts
    // the tasks taken so far.
    static constexpr int kMaskTasks = 32;

    static bool uses_mask(int n_threads) { return n_threads <= kMaskTasks; }

    // Opens `round` with n_tasks tasks (at least 1); mask: uses_mask of the run's thread count.
    // Written before the round is published.
    void open(uint32_t round, int n_tasks, bool mask) {
        uint32_t low = 0;
        if (mask) {
            // Tasks past n_tasks count as taken.
            low = n_tasks >= kMaskTasks ? 0u : ~((1u << n_tasks) - 1u);
        }
        word_.store(pack(round, low), std::memory_order_relaxed);
    }

    // Closes `round` once its last task has ended: nothing of it can be taken after this, however
    // many tasks a late worker believes it has.
    void seal(uint32_t round) { word_.store(pack(round, kSealed), std::memory_order_relaxed); }

    // Takes a task of `round` for worker ith, which read n_tasks for it: the task index, or -1 when
    // every task is taken or the round is over. own: with the mask, task ith or none.
    int claim(uint32_t round, int ith, bool mask, int n_tasks, bool own = false) {
        uint64_t v = word_.load(std::memory_order_relaxed);
        for (;;) {
            if (static_cast<uint32_t>(v >> 32) != round) {
                return -1;
            }
            const uint32_t low = static_cast<uint32_t>(v);
            int task;
            if (mask) {
                if (low == kSealed) return -1;
                if (own && (ith >= kMaskTasks || ((low >> ith) & 1u))) return -1;
                task = ith < kMaskTasks && !((low >> ith) & 1u) ? ith : __builtin_ctz(~low);
                if (word_.compare_exchange_weak(v, v | (uint64_t(1) << task), std::memory_order_acq_rel)) {
                    return task;
                }
            } else {
                if (low >= static_cast<uint32_t>(n_tasks)) return -1;
                task = static_cast<int>(low);
                if (word_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) {
                    return task;
                }
            }
        }
    }

private:
    static constexpr uint32_t kSealed = ~0u;
    static uint64_t pack(uint32_t round, uint32_t low) { return (uint64_t(round) << 32) | low; }

    std::atomic<uint64_t> word_{0};
};

}  // namespace lectern::rounds
