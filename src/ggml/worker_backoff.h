// How many workers a graph run should use. A run asked to use more threads than the processors
// that are free (other programs, other runs) has its workers descheduled by turns; every round
// then waits for whoever holds a task and lost its processor, and spinning workers take processors
// from the very thread being waited for. The workers count how often the system took their
// processor away from them (involuntary context switches); while that stays frequent, runs use
// fewer workers, and after a quiet spell they try one more again, waiting longer after each try
// that failed. The tasks of a node stay those of the thread count asked for, so the results do
// not change with the workers used.
#pragma once

#include <cstdint>

namespace lectern::rounds {

class worker_backoff {
public:
    // Run time over which switches are counted before a decision.
    static constexpr int64_t kWindowNs = 2 * 1000 * 1000;
    // Involuntary switches per worker and millisecond at or above which workers are dropped.
    static constexpr double kBusyRate = 0.05;
    // Quiet windows before one more worker is tried, first and at most.
    static constexpr int kFirstWait = 4;
    static constexpr int kLongestWait = 512;

    explicit worker_backoff(int n_threads) : n_threads_(n_threads), active_(n_threads), wait_(kFirstWait) {}

    int n_threads() const { return n_threads_; }
    // Workers the next run uses (1 ... n_threads).
    int active() const { return active_; }

    // After a run on `workers` workers that took elapsed_ns and in which the workers were switched
    // out `switches` times in all.
    void record(int workers, int64_t switches, int64_t elapsed_ns);

private:
    int n_threads_;
    int active_;
    int wait_;            // quiet windows needed before the next try
    int quiet_ = 0;       // quiet windows in a row
    bool trying_ = false; // the current count is a try that has not yet had a window
    int64_t window_ns_ = 0;
    double window_worker_ns_ = 0;
    int64_t window_switches_ = 0;
};

}  // namespace lectern::rounds
