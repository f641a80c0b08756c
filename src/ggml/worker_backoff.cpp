// The decisions of worker_backoff (see the header).
#include "ggml/worker_backoff.h"

#include <algorithm>

namespace lectern::rounds {

// Adds each run to a window of run time and, once the window is full, makes one decision and
// starts a new window. A busy window drops one worker, never below one; wait_ quiet windows in a
// row add one, and the following window judges that try.
void worker_backoff::record(int workers, int64_t switches, int64_t elapsed_ns) {
    if (workers < 1 || elapsed_ns <= 0) {
        return;
    }
    window_ns_ += elapsed_ns;
    window_worker_ns_ += double(workers) * double(elapsed_ns);
    window_switches_ += switches;
    if (window_ns_ < kWindowNs) {
        return;
    }
    // Dividing by 1e6 gives worker-milliseconds: 4 workers over 2 ms make 8, so 2 switches are a
    // rate of 0.25, which is busy.
    const double rate = double(window_switches_) / (window_worker_ns_ / 1e6);
    // A lone switch is the system's own housekeeping, not a shortage of processors.
    const bool busy = window_switches_ >= 2 && rate >= kBusyRate;
    if (busy) {
        if (trying_) {
            // A failed try doubles the wait, from 4 to 8 and so on up to 512; a quiet one resets
            // it.
            wait_ = std::min(2 * wait_, kLongestWait);
        }
        active_ = std::max(1, active_ - 1);
        quiet_ = 0;
    } else {
        if (trying_) {
            wait_ = kFirstWait;
        }
        if (active_ < n_threads_ && ++quiet_ >= wait_) {
            ++active_;
            quiet_ = 0;
            trying_ = true;
            window_ns_ = 0;
            window_worker_ns_ = 0;
            window_switches_ = 0;
            return;
        }
    }
    trying_ = false;
    window_ns_ = 0;
    window_worker_ns_ = 0;
    window_switches_ = 0;
}

}  // namespace lectern::rounds
