// Executor machinery that does not know a phase protocol: rounds of work handed out by worker 0
// and ended by an arrival barrier, spinning, then yielding, then sleeping while a worker waits,
// and memory fetched ahead while it does. The v3 executor drives the barrier; the prefetch spans
// serve the current executor's claimed rounds as well.
//
// The barrier that ends a round: every worker records on a cache line of its own that it has
// finished the round's work, and worker 0 collects the records, does the serial work between
// nodes and publishes the next round. Arriving costs a worker one store, and worker 0 reads the
// records in parallel, where a shared counter would pass one cache line through every processor
// in turn.
//
// The functions take the executor's own shared record S, which holds (at places of its choosing,
// so each executor keeps the words it publishes together on one cache line):
//   int n_threads;
//   arrival_flag * arrived;          one per worker: the number of rounds it has finished
//   std::atomic<int> generation;     the round number, moved on by worker 0 to start a round
//   std::atomic<int> sleepers;       workers asleep on the generation word
//   std::atomic<int> master_asleep;  worker 0 asleep waiting for arrivals ...
//   std::atomic<int> master_word;    ... on this word
#pragma once

#include <immintrin.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/exec/spin_wait.h"

namespace lectern::exec {

constexpr int kCacheLine = 64;

struct alignas(kCacheLine) arrival_flag {
    std::atomic<int> round;
};

// How a wait at a barrier goes on: spinning for a while (a hand-over between nodes takes a
// microsecond or two), then yielding, then sleeping.
constexpr int64_t kSpinNs = 200 * 1000;
constexpr int64_t kYieldNs = 2 * 1000 * 1000;

template <typename Done>
bool spin_then_yield(Done done) {
    return lectern::spin::spin_then_yield(done, kSpinNs, kYieldNs);
}

// Memory a waiting worker fetches a few cache lines at a time between its looks at the round
// word, so it still starts the moment the round does. Span: a record of {data, size}.
template <int kSpans, typename Span>
struct prefetch_spans {
    static constexpr int kMaxSpans = kSpans;
    Span spans[kMaxSpans];
    int n = 0;
    int cur = 0;
    size_t off = 0;

    void clear() { n = cur = 0, off = 0; }
    void step(int lines) {
        for (; lines > 0 && cur < n; --lines) {
            _mm_prefetch(spans[cur].data + off, _MM_HINT_T0);
            off += kCacheLine;
            if (off >= spans[cur].size) {
                ++cur;
                off = 0;
            }
        }
    }
    bool add(const void * p, size_t size) {
        if (n == kMaxSpans) return false;
        spans[n++] = {static_cast<const char *>(p), size};
        return true;
    }
};

// A worker other than 0: waits until the round moves on from `old`, fetching what plan holds
// meanwhile.
template <typename S, typename Plan>
void wait_generation(S * shared, int old, Plan * plan) {
    std::atomic<int> & gen = shared->generation;
    if (spin_then_yield([&gen, old, plan] {
            if (gen.load(std::memory_order_acquire) != old) {
                return true;
            }
            plan->step(4);
            return false;
        })) {
        return;
    }
    shared->sleepers.fetch_add(1);
    while (gen.load() == old) {
        lectern::spin::futex_wait(&gen, old);
    }
    shared->sleepers.fetch_sub(1);
}

template <typename S>
inline void advance_generation(S * shared, int next) {
    shared->generation.store(next);
    if (shared->sleepers.load() > 0) {
        lectern::spin::futex_wake_all(&shared->generation);
    }
}

// A worker other than 0 has finished `rounds` rounds.
template <typename S>
inline void arrive(S * shared, int ith, int rounds) {
    shared->arrived[ith].round.store(rounds);
    if (shared->master_asleep.load()) {
        shared->master_word.fetch_add(1);
        lectern::spin::futex_wake_all(&shared->master_word);
    }
}

// Worker 0: waits until every other worker has finished `rounds` rounds, fetching what plan
// holds meanwhile.
template <typename S, typename Plan>
void collect_arrivals(S * shared, int rounds, Plan * plan) {
    const int n = shared->n_threads;
    int next = 1;  // workers below this one have arrived
    auto all_in = [shared, rounds, n, &next, plan] {
        while (next < n && shared->arrived[next].round.load(std::memory_order_acquire) == rounds) {
            ++next;
        }
        if (next == n) {
            return true;
        }
        plan->step(4);
        return false;
    };
    if (spin_then_yield(all_in)) {
        return;
    }
    for (;;) {
        const int word = shared->master_word.load();
        shared->master_asleep.store(1);
        if (all_in()) {
            break;
        }
        lectern::spin::futex_wait(&shared->master_word, word);
    }
    shared->master_asleep.store(0);
}

// The arrival records of one run: on the caller's stack for the common thread counts, on the heap
// beyond, every record at round 0.
class arrival_records {
public:
    explicit arrival_records(int n_threads) : flags_(stack_) {
        if (n_threads > kStackWorkers) {
            flags_ = new arrival_flag[static_cast<size_t>(n_threads)];
        }
        for (int j = 0; j < n_threads; ++j) {
            flags_[j].round.store(0);
        }
    }
    ~arrival_records() {
        if (flags_ != stack_) {
            delete[] flags_;
        }
    }
    arrival_records(const arrival_records &) = delete;
    arrival_records & operator=(const arrival_records &) = delete;

    arrival_flag * get() { return flags_; }

private:
    static constexpr int kStackWorkers = 64;
    arrival_flag stack_[kStackWorkers];
    arrival_flag * flags_;
};

}  // namespace lectern::exec
