// The decisions of worker_backoff (see the header).
#include "core/exec/worker_backoff.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace lectern::rounds {

void worker_backoff::record(int workers, int64_t wanted_ns, int64_t got_ns, int64_t elapsed_ns) {
    // Dropping runs with no wanted time keeps window_wanted_ns_ above zero, so the division below
    // is defined.
    if (workers < 1 || elapsed_ns <= 0 || wanted_ns <= 0) {
        return;
    }
    window_ns_ += elapsed_ns;
    window_wanted_ns_ += wanted_ns;
    // Capped per run, so a surplus measured in one run cannot hide a shortage in another.
    window_got_ns_ += std::min(got_ns, wanted_ns);
    window_workers_ = std::max(window_workers_, workers);
    if (window_ns_ < kWindowNs) {
        return;
    }
    const double missed = 1.0 - double(window_got_ns_) / double(window_wanted_ns_);
    const int used = window_workers_;
    window_ns_ = window_wanted_ns_ = window_got_ns_ = 0;
    window_workers_ = 0;
    if (missed < kQuietShare) {
        if (trying_) {
            // The try held: the processors may have come free together, so try the next at once.
            wait_ = 1;
            trying_ = false;
        }
        if (active_ < n_threads_ && ++quiet_ >= wait_) {
            ++active_;
            quiet_ = 0;
            trying_ = true;
        }
        return;
    }
    // Shared out evenly, each of the threads that want a processor gets n_cpus / wanting of one.
    const double wanting = double(n_cpus_) / std::max(1.0 - missed, 1e-3);
    // With 8 processors, 8 workers used and a fifth of the wanted time missed, wanting is 8 / 0.8
    // = 10, others is 2 and free_cpus is 6.
    const double others = wanting - double(used);
    const int free_cpus = static_cast<int>(std::lround(double(n_cpus_) - others));
    const int next = std::clamp(free_cpus, floor(), n_threads_);
    // Tested before active_ is lowered. A failed try turns a wait of 4 into 8, up to 64; a wait of
    // 1 left by a try that held goes back to 4.
    if (trying_ && next < active_) {
        wait_ = std::clamp(2 * wait_, kFirstWait, kLongestWait);
    } else if (next < active_) {
        wait_ = kFirstWait;
    }
    trying_ = false;
    quiet_ = 0;
    // A window with missed time can only lower the count or leave it; growth comes from quiet
    // windows alone.
    active_ = std::min(next, active_);
}

int usable_cpus() {
    cpu_set_t set;
    // The affinity mask comes first because it can allow fewer processors than are online.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return CPU_COUNT(&set);
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

// Call with mu_ held and drop the pointer before unlocking: a ninth distinct thread count deletes
// the oldest entry, along with what it had learned.
worker_backoff * backoff_table::for_threads(int n_threads) {
    for (auto * b : entries_) {
        if (b != nullptr && b->n_threads() == n_threads) return b;
    }
    auto *& slot = entries_[next_];
    next_ = (next_ + 1) % kEntries;
    delete slot;
    slot = new worker_backoff(n_threads, usable_cpus());
    return slot;
}

int backoff_table::active(int n_threads, int cap) {
    pthread_mutex_lock(&mu_);
    const int n = std::min(cap, for_threads(n_threads)->active());
    pthread_mutex_unlock(&mu_);
    return n;
}

void backoff_table::record(int n_threads, int workers, int64_t wanted_ns, int64_t got_ns, int64_t elapsed_ns) {
    pthread_mutex_lock(&mu_);
    for_threads(n_threads)->record(workers, wanted_ns, got_ns, elapsed_ns);
    pthread_mutex_unlock(&mu_);
}

}  // namespace lectern::rounds
