// The round engine both executors drive: it knows rounds, claims, waits and workers, and asks the
// executor's phase protocol for everything about nodes.
//
// A round goes like this: the worker that ended the round before (worker 0 for the first) does
// the protocol's serial work between rounds alone (advance: finishing the nodes of the round that
// ended, running the nodes nobody else needs to take part in, preparing the next), opens the claim
// word of the next round's tasks and moves the generation on. Every worker that sees the new
// generation takes tasks until none is left; the one whose task is the last to end seals the
// round and does the same for the next. Nobody waits for a worker that has not arrived: its
// tasks are taken by the others (unless every worker takes its own task alone, own_tasks).
//
// A protocol P is a record the engine calls (from the workers, as the comments say):
//   using span = ...;                                   a record of {data, size} to prefetch
//   int advance(int node_n);                            alone, between rounds: node_n the round that
//                                                       ended (-1 before the first); returns the
//                                                       next round's node, n_nodes to end the run
//   round_shape open_round(int node_n, int round);      the worker opening that round: its task
//                                                       count and whether they are claimed by mask
//                                                       (state.mask_claims, or false)
//   void run_task(int node_n, int task, int n_tasks);   any worker, any task of the round
//   bool ask_abort();                                   every worker after its part of a round
//   void round_ended(int node_n);                       the worker that ended the round, before advance
//   void plan_wait(int node_n, int ith, serial_plan<span> *, prefetch_plan<span> *);
//                                                       the others: what to fetch while waiting
//   bool enter_round(int node_n, int round, int ith);   a worker that saw a round, before it
//                                                       claims: false to claim nothing of it
//   void pin(int ith);                                  each worker once, at the start of the run
// and its shared record derives from round_state, which holds the engine's words.
#pragma once

#include <immintrin.h>

#include <atomic>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/check.h"
#include "core/exec/round_claims.h"
#include "core/exec/spin_wait.h"
#include "core/exec/worker_backoff.h"
#include "core/exec/worker_pool.h"
#include "core/kernels/row_ranges.h"

namespace lectern::exec {

constexpr int kCacheLine = 64;

// How a wait for the next round goes on: spinning for a while (a hand-over between rounds takes a
// microsecond or two), then yielding, then sleeping.
constexpr int64_t kSpinNs = 200 * 1000;
constexpr int64_t kYieldNs = 2 * 1000 * 1000;

template <typename Done>
bool spin_then_yield(Done done) {
    return lectern::spin::spin_then_yield(done, kSpinNs, kYieldNs);
}

// Memory a waiting worker fetches a few cache lines at a time between its looks at the round
// word, so it still starts the moment the round does. Span: a record of {data, size}.
// The first kL1Bytes go into the first-level cache, what a plan holds beyond them into the
// second, which holds far more.
template <int kSpans, typename Span>
struct prefetch_spans {
    static constexpr int kMaxSpans = kSpans;
    static constexpr size_t kL1Bytes = 32 << 10;
    Span spans[kMaxSpans];
    int n = 0;
    int cur = 0;
    size_t off = 0;
    size_t fetched = 0;

    void clear() { n = cur = 0, off = 0, fetched = 0; }
    void step(int lines) {
        for (; lines > 0 && cur < n; --lines) {
            if (fetched < kL1Bytes) {
                _mm_prefetch(spans[cur].data + off, _MM_HINT_T0);
            } else {
                _mm_prefetch(spans[cur].data + off, _MM_HINT_T1);
            }
            fetched += kCacheLine;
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

// What a worker fetches for the worker that ends the round (the records and small inputs of the
// serial nodes it runs next), and what it reads first itself in the next round.
template <typename Span>
using serial_plan = prefetch_spans<48, Span>;
template <typename Span>
using prefetch_plan = prefetch_spans<4, Span>;

// Processor time of the calling thread so far.
inline int64_t thread_cpu_ns() {
    struct timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What one worker hands back at the end of a run, on a cache line of its own: the time it wanted
// a processor (its time in the run less the time it slept waiting for a round), and the processor
// time it got.
// A round's tasks as the protocol opens it.
struct round_shape {
    int n_tasks;
    bool mask;  // claimed by mask (own_tasks holds only then)
};

struct alignas(kCacheLine) worker_report {
    int64_t wanted_ns;
    int64_t got_ns;
    // Time the worker slept inside rounds (a protocol's waits between the stages of one), written
    // by the protocol as it goes.
    int64_t slept_in_rounds_ns;
};

// The engine's words of one run, shared by its workers.
struct round_state {
    int n_nodes;
    int n_threads;  // the plan's: the tasks of every node are those of this count
    int n_workers;  // threads taking part (at most n_threads)
    bool mask_claims;
    // Every worker takes its own task alone: on a machine of several NUMA nodes, where the workers
    // are pinned node by node, so that a task's memory stays on its node (and wherever a protocol
    // promises task ith to worker ith).
    bool own_tasks;
    bool timing;
    worker_report * reports;  // null: the run is not watched
    // The round's description, written before the generation moves on and not again before every
    // task of the round has ended.
    alignas(kCacheLine) std::atomic<int> node_n;
    std::atomic<int> n_tasks;
    std::atomic<bool> round_mask;
    int64_t published_ns;
    // Rounds of this run (written by the worker that opens a round, one at a time).
    int64_t rounds;
    // The round number; workers asleep on it.
    alignas(kCacheLine) std::atomic<int> generation;
    std::atomic<int> sleepers;
    alignas(kCacheLine) lectern::rounds::claim_word claims;
    // Tasks of the round that have ended.
    alignas(kCacheLine) std::atomic<int> done;
    // Set by any worker whose abort check answered true; read between rounds.
    alignas(kCacheLine) std::atomic<bool> abort_requested;
    std::atomic<int> result;
    // Work counter of the node being run (the kernels take chunks from it), on its own cache line
    // so that the tasks taking chunks do not disturb the round's words.
    alignas(kCacheLine) std::atomic<int64_t> node_counter;
    // The owned row ranges of the round's matrix products, reset with the node counter.
    lectern::kernels::row_ranges node_ranges;

    // Before a round (or a chained round's stage) whose kernels take work in chunks.
    void reset_work() {
        node_counter.store(0);
        node_ranges.reset(n_threads);
    }

    void start(int nodes, int threads, int workers, bool own, bool timed) {
        n_nodes = nodes;
        n_threads = threads;
        n_workers = workers;
        mask_claims = lectern::rounds::claim_word::uses_mask(threads);
        own_tasks = own;
        timing = timed;
        reports = nullptr;
        node_n.store(-1);
        n_tasks.store(0);
        round_mask.store(mask_claims);
        published_ns = 0;
        rounds = 0;
        generation.store(0);
        sleepers.store(0);
        done.store(0);
        abort_requested.store(false);
        result.store(0);
        reset_work();
    }
};

namespace engine_detail {

// Waits until the generation moves on from `old` and returns the new one, fetching meanwhile what
// the worker that ends the round reads next (serial) and then what this worker reads first in
// the next round (plan).
template <typename Serial, typename Plan>
int wait_generation(round_state * s, int old, Serial * serial, Plan * plan, int64_t * slept_ns) {
    std::atomic<int> & gen = s->generation;
    int now = old;
    if (spin_then_yield([&gen, old, &now, serial, plan] {
            now = gen.load(std::memory_order_acquire);
            if (now != old) {
                return true;
            }
            if (serial->cur < serial->n) {
                serial->step(4);
            } else {
                plan->step(4);
            }
            return false;
        })) {
        return now;
    }
    const int64_t t0 = slept_ns ? lectern::spin::clock_ns() : 0;
    s->sleepers.fetch_add(1);
    while ((now = gen.load(std::memory_order_acquire)) == old) {
        lectern::spin::futex_wait(&gen, old);
    }
    s->sleepers.fetch_sub(1);
    if (slept_ns) *slept_ns += lectern::spin::clock_ns() - t0;
    return now;
}

// Opens the round advance described and lets the workers at it.
template <typename P>
void publish(round_state * s, P & p, int node_n, int round) {
    s->node_n.store(node_n, std::memory_order_relaxed);
    if (node_n < s->n_nodes) {
        const round_shape shape = p.open_round(node_n, round);
        s->n_tasks.store(shape.n_tasks, std::memory_order_relaxed);
        s->round_mask.store(shape.mask, std::memory_order_relaxed);
        s->done.store(0, std::memory_order_relaxed);
        s->claims.open(static_cast<uint32_t>(round), shape.n_tasks, shape.mask);
        s->rounds++;
        if (s->timing) s->published_ns = lectern::spin::clock_ns();
    }
    s->generation.store(round, std::memory_order_release);
    if (s->sleepers.load() > 0) {
        lectern::spin::futex_wake_all(&s->generation);
    }
}

}  // namespace engine_detail

// Worker ith's part of a run, from the first round to the end; returns the run's result (the
// protocol's, in s->result) and the number of tasks this worker ran in *tasks_run.
template <typename P>
int run_worker(round_state * s, P & p, int ith, int64_t * tasks_run) {
    const int n_nodes = s->n_nodes;
    p.pin(ith);
    const bool report = s->reports != nullptr;
    const int64_t wall0 = report ? lectern::spin::clock_ns() : 0;
    const int64_t cpu0 = report ? thread_cpu_ns() : 0;
    int64_t slept = 0;
    int64_t tasks = 0;

    prefetch_plan<typename P::span> plan;
    serial_plan<typename P::span> serial;
    int seen = 0;
    if (ith == 0) {
        if (p.ask_abort()) {
            s->abort_requested.store(true);
        }
        engine_detail::publish(s, p, p.advance(-1), 1);
    }

    int result;
    for (;;) {
        const int round = engine_detail::wait_generation(s, seen, &serial, &plan, report ? &slept : nullptr);
        seen = round;
        serial.clear();
        plan.clear();
        const int node_n = s->node_n.load(std::memory_order_relaxed);
        if (node_n >= n_nodes) {
            result = s->result.load();
            break;
        }
        const int n_tasks = s->n_tasks.load(std::memory_order_relaxed);
        const bool mask = s->round_mask.load(std::memory_order_relaxed);
        bool last = false;
        for (bool open = p.enter_round(node_n, round, ith); open;) {
            const int task = s->claims.claim(static_cast<uint32_t>(round), ith, mask, n_tasks, s->own_tasks && mask);
            if (task < 0) {
                break;
            }
            p.run_task(node_n, task, n_tasks);
            ++tasks;
            if (s->done.fetch_add(1, std::memory_order_acq_rel) + 1 == n_tasks) {
                last = true;
                break;
            }
        }
        // Every worker asks after its part of a round; the worker that ends the round then ends
        // the run instead of publishing another node.
        if (p.ask_abort()) {
            s->abort_requested.store(true);
        }
        if (last) {
            s->claims.seal(static_cast<uint32_t>(round));
            p.round_ended(node_n);
            engine_detail::publish(s, p, p.advance(node_n), round + 1);
        } else {
            p.plan_wait(node_n, ith, &serial, &plan);
        }
    }
    if (report) {
        s->reports[ith].got_ns = thread_cpu_ns() - cpu0;
        s->reports[ith].wanted_ns = lectern::spin::clock_ns() - wall0 - slept - s->reports[ith].slept_in_rounds_ns;
    }
    *tasks_run = tasks;
    return result;
}

// How many workers a run takes and how they claim: every thread, each its own task, when the
// workers are pinned node by node (NUMA) or the protocol promises task ith to worker ith; every
// thread (up to cap) for a batch, whose long rounds a descheduled worker holds up by one chunk
// alone; otherwise as many as the back-off says (runs of short rounds, such as decode steps), and
// then the run is watched.
struct worker_choice {
    int n_workers;
    bool own_tasks;
    bool watch;
};

inline int capped_workers(int n_threads, int cap) { return cap > 0 && cap < n_threads ? cap : n_threads; }

inline int backoff_workers(lectern::rounds::backoff_table & table, int n_threads, int cap, bool backoff_on) {
    const int n = capped_workers(n_threads, cap);
    if (n <= 1 || !backoff_on) {
        return n;
    }
    return table.active(n_threads, n);
}

// own: the workers should take their own tasks (possible up to claim_word::kMaskTasks threads).
inline worker_choice choose_workers(lectern::rounds::backoff_table & table, int n_threads, bool own, bool batch,
                                    int cap, bool backoff_on) {
    worker_choice c;
    c.own_tasks = own && lectern::rounds::claim_word::uses_mask(n_threads);
    c.n_workers = c.own_tasks || batch ? std::min(n_threads, capped_workers(n_threads, cap))
                                       : backoff_workers(table, n_threads, cap, backoff_on);
    c.watch = !c.own_tasks && !batch && c.n_workers > 1 && backoff_on;
    return c;
}

// The reports of a watched run: on the caller's stack for the common thread counts.
class worker_reports {
public:
    worker_reports(int n_workers, bool on) : n_(n_workers) {
        if (!on) return;
        reports_ = n_workers > kStackWorkers ? new worker_report[static_cast<size_t>(n_workers)] : stack_;
        for (int j = 0; j < n_workers; ++j) reports_[j] = {0, 0, 0};
    }
    ~worker_reports() {
        if (reports_ != stack_) delete[] reports_;
    }
    worker_reports(const worker_reports &) = delete;
    worker_reports & operator=(const worker_reports &) = delete;

    worker_report * get() { return reports_; }

    // Tells the back-off how the run on n_threads went (a watched run only).
    void record(lectern::rounds::backoff_table & table, int n_threads, int64_t elapsed_ns) const {
        if (reports_ == nullptr) return;
        int64_t wanted = 0, got = 0;
        for (int j = 0; j < n_; ++j) wanted += reports_[j].wanted_ns, got += reports_[j].got_ns;
        table.record(n_threads, n_, wanted, got, elapsed_ns);
    }

private:
    static constexpr int kStackWorkers = 64;
    worker_report stack_[kStackWorkers];
    worker_report * reports_ = nullptr;
    int n_;
};

}  // namespace lectern::exec
