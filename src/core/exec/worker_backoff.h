// How many workers a graph run should use. A run on more threads than the processors that are
// free (other programs, other runs) has its workers descheduled by turns; every round then waits
// for whoever holds a task and lost its processor, and spinning workers take processors from the
// very thread being waited for. The workers measure how much of the time they wanted a processor
// they did not have one (their wall time, less the time they slept of their own accord, less the
// processor time they got). While the system shares processors out evenly among the threads that
// want one, that share tells how many threads want one in all, hence how many processors the
// other programs leave free; runs then use that many workers (half the threads asked for at least:
// on a machine loaded past its processors every thread still adds its share). When the workers get all the time they want, runs try one more worker after a quiet
// spell, waiting longer after each try that failed and not at all after one that held. (The
// executor asks it for the runs of short rounds alone, such as decode steps.) The tasks of a node stay those of the thread
// count asked for, so the results do not change with the workers used.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace lectern::rounds {

class worker_backoff {
public:
    // Run time over which the workers' times add up before a decision.
    static constexpr int64_t kWindowNs = 2 * 1000 * 1000;
    // Share of the wanted time spent without a processor below which the workers count as served.
    static constexpr double kQuietShare = 0.03;
    // Quiet windows before one more worker is tried: after workers were dropped, and at most
    // (the wait doubles after each try that failed; after one that held, the next try comes in
    // the next window).
    static constexpr int kFirstWait = 4;
    static constexpr int kLongestWait = 64;

    // n_threads: the plan's threads; n_cpus: the processors this process may run on.
    worker_backoff(int n_threads, int n_cpus)
        : n_threads_(n_threads), n_cpus_(n_cpus), active_(n_threads), wait_(kFirstWait) {}

    int n_threads() const { return n_threads_; }
    // Workers the next run uses (1 ... n_threads).
    int active() const { return active_; }
    // The fewest workers the back-off goes down to.
    int floor() const { return (n_threads_ + 1) / 2; }

    // After a run on `workers` workers that took elapsed_ns: in all, the workers wanted a processor
    // for wanted_ns and had one for got_ns.
    void record(int workers, int64_t wanted_ns, int64_t got_ns, int64_t elapsed_ns);

private:
    int n_threads_;
    int n_cpus_;
    int active_;
    int wait_;             // quiet windows needed before the next try
    int quiet_ = 0;        // quiet windows in a row
    bool trying_ = false;  // the current count is a try that has not yet had a window
    int window_workers_ = 0;
    int64_t window_ns_ = 0;
    int64_t window_wanted_ns_ = 0;
    int64_t window_got_ns_ = 0;
};

// The back-off of each recent thread count (a process usually runs one or two), for one
// executor's runs; its calls may come from several threads at once.
class backoff_table {
public:
    backoff_table() = default;
    backoff_table(const backoff_table &) = delete;
    backoff_table & operator=(const backoff_table &) = delete;

    // Workers the next run on n_threads should use, at most cap.
    int active(int n_threads, int cap);
    void record(int n_threads, int workers, int64_t wanted_ns, int64_t got_ns, int64_t elapsed_ns);

private:
    static constexpr int kEntries = 8;
    worker_backoff * for_threads(int n_threads);

    pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;
    worker_backoff * entries_[kEntries] = {};
    int next_ = 0;
};

// Processors this process may run on.
int usable_cpus();

}  // namespace lectern::rounds
