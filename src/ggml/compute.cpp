// Graph planning and threaded execution: task counts and work sizes by the operation table's
// rules, the worker threads and their phase protocol, the offers to a device backend, NUMA
// discovery and pinning.
#include "ggml/compute.h"
#include "core/exec/round_barrier.h"
#include "core/exec/spin_wait.h"
#include "core/exec/worker_pool.h"
#include "core/process/numa.h"
#include "ggml/checks.h"
#include "ggml/cpu/ops.h"
#include "ggml/cpu/policy.h"
#include "ggml/device_hooks.h"
#include "ggml/op_table.h"
#include "ggml/round_claims.h"
#include "ggml/worker_backoff.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "ggml.h"


namespace {

constexpr int kCacheLine = 64;

// The node counter of the run this thread works in (null outside a run).
thread_local std::atomic<int64_t> * t_node_counter = nullptr;

// One phase of one node: the device first, the CPU kernel when it declines.
inline void compute_phase(const ggml_device_hooks * hooks, ggml_compute_params * params, ggml_tensor * node) {
    if (node->op == GGML_OP_NONE) {
        return;
    }
    if (ggml_device_takes(hooks, params, node)) {
        return;
    }
    ggml_compute_node_cpu(params, node);
}

}  // namespace

std::atomic<int64_t> * ggml_compute_node_counter(void) { return t_node_counter; }

namespace {

inline bool has_init(ggml_op op) { return lectern::ops::op_table[op].init; }
inline bool has_finalize(ggml_op op) { return lectern::ops::op_table[op].finalize; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Planning

int ggml_get_n_tasks(struct ggml_tensor * node, int n_threads) {
    using lectern::ops::task_rule;
    if (!lectern::ops::is_op(node->op)) {
        if (node->op != GGML_OP_COUNT) {
            fprintf(stderr, "%s: op not implemented: ", "ggml_get_n_tasks");
            fprintf(stderr, "%d\n", static_cast<int>(node->op));
        }
        GGML_ASSERT(false);
        return 1;
    }
    return lectern::exec::tasks_by_rule<lectern::cpu::ggml_policy>(lectern::ops::op_table[node->op].tasks, node,
                                                                     n_threads);
}

struct ggml_cplan ggml_graph_plan(const struct ggml_cgraph * cgraph, int n_threads) {
    if (n_threads <= 0) {
        n_threads = GGML_DEFAULT_N_THREADS;
    }
    size_t work_size = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        ggml_tensor * node = cgraph->nodes[i];
        const int n_tasks = ggml_get_n_tasks(node, n_threads);
        const lectern::ops::work_size_fn work = lectern::ops::op_table[node->op].work_size;
        const size_t cur = work != nullptr ? work(node, n_tasks) : 0;
        if (cur > work_size) {
            work_size = cur;
        }
    }
    if (work_size > 0) {
        work_size += static_cast<size_t>(kCacheLine) * static_cast<size_t>(n_threads - 1);
    }
    ggml_cplan plan;
    std::memset(&plan, 0, sizeof plan);
    plan.work_size = work_size;
    plan.work_data = nullptr;
    plan.n_threads = n_threads;
    plan.abort_callback = nullptr;
    plan.abort_callback_data = nullptr;
    return plan;
}

// ---------------------------------------------------------------------------------------------
// Execution

namespace {

// Process-wide counters and settings (see compute.h).
struct run_counters {
    std::atomic<int64_t> runs{0}, rounds{0}, product_rounds{0}, tasks{0}, run_ns{0}, product_ns{0},
        stalled_tasks{0}, max_workers{0};
};
run_counters g_counters;
std::atomic<bool> g_timing{false};
std::atomic<int> g_stall_ith{-1};
std::atomic<int64_t> g_stall_ns{0};
std::atomic<bool> g_backoff_on{true};
std::atomic<int> g_max_workers{0};

// The worker counts of recent thread counts (a process usually runs one or two).
pthread_mutex_t g_backoff_mu = PTHREAD_MUTEX_INITIALIZER;
constexpr int kBackoffEntries = 8;
lectern::rounds::worker_backoff * g_backoff[kBackoffEntries];
int g_backoff_next = 0;

// Processors this process may run on.
int usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return CPU_COUNT(&set);
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

lectern::rounds::worker_backoff * backoff_for(int n_threads) {
    for (auto * b : g_backoff) {
        if (b != nullptr && b->n_threads() == n_threads) return b;
    }
    auto *& slot = g_backoff[g_backoff_next];
    g_backoff_next = (g_backoff_next + 1) % kBackoffEntries;
    delete slot;
    slot = new lectern::rounds::worker_backoff(n_threads, usable_cpus());
    return slot;
}

int cap_workers(int n_threads) {
    const int cap = g_max_workers.load(std::memory_order_relaxed);
    return cap > 0 && cap < n_threads ? cap : n_threads;
}

// A graph whose first matrix product multiplies many columns (a prompt's batch): its rounds are
// long, a descheduled worker holds up one chunk of one while the others go on with the rest, and
// every thread adds its share of processor time, so such a run uses all its threads whatever the
// back-off says. Short rounds (a decode step's) are the ones a descheduled worker holds up.
bool is_batch(const ggml_cgraph * cgraph) {
    constexpr int kLook = 16;
    constexpr int64_t kBatchColumns = 16;
    for (int i = 0; i < cgraph->n_nodes && i < kLook; ++i) {
        const ggml_tensor * node = cgraph->nodes[i];
        if (node->op == GGML_OP_MUL_MAT) {
            const ggml_tensor * b = node->src[1];
            return b->ne[1] * b->ne[2] * b->ne[3] >= kBatchColumns;
        }
    }
    return false;
}

int backoff_workers(int n_threads) {
    int n = cap_workers(n_threads);
    if (n <= 1 || !g_backoff_on.load(std::memory_order_relaxed)) {
        return n;
    }
    pthread_mutex_lock(&g_backoff_mu);
    n = std::min(n, backoff_for(n_threads)->active());
    pthread_mutex_unlock(&g_backoff_mu);
    return n;
}

void backoff_record(int n_threads, int workers, int64_t wanted_ns, int64_t got_ns, int64_t elapsed_ns) {
    pthread_mutex_lock(&g_backoff_mu);
    backoff_for(n_threads)->record(workers, wanted_ns, got_ns, elapsed_ns);
    pthread_mutex_unlock(&g_backoff_mu);
}

// Processor time of the calling thread so far.
int64_t thread_cpu_ns() {
    struct timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What one worker hands back at the end of a run, on a cache line of its own: the time it wanted
// a processor (its time in the run less the time it slept waiting for a round), and the processor
// time it got.
struct alignas(kCacheLine) worker_report {
    int64_t wanted_ns;
    int64_t got_ns;
};

// A run's state, shared by its workers. A round goes like this: the worker that ended the round
// before (worker 0 for the first) runs the nodes between rounds alone, describes the next round
// (node_n, run_n, run_act, n_tasks), opens its claim word, and moves the generation on. Every
// worker that sees the new generation takes tasks until none is left; the one whose task is the
// last to end seals the round and does the same for the next. Nobody waits for a worker that has
// not arrived: its tasks are taken by the others.
struct compute_state_shared {
    ggml_cgraph * cgraph;
    const ggml_cplan * cplan;
    int n_threads;  // the plan's: the tasks of every node are those of this count
    int n_workers;  // threads taking part (at most n_threads)
    bool mask_claims;
    // Every worker takes its own task alone: on a machine of several NUMA nodes, where the workers
    // are pinned node by node, so that a task's memory stays on its node.
    bool own_tasks;
    bool timing;
    // The device's record for the whole run (null: every node is the CPU's).
    const ggml_device_hooks * hooks;
    worker_report * reports;
    // The round's description, written before the generation moves on and not again before every
    // task of the round has ended.
    alignas(kCacheLine) std::atomic<int> node_n;
    // How many nodes from node_n the round runs (a run of products over one input, or 1), and
    // whether they are an activation and the product by it instead.
    std::atomic<int> run_n;
    std::atomic<bool> run_act;
    // The round converts the input of the products from node_n (their COMPUTE round follows).
    std::atomic<bool> run_convert;
    std::atomic<int> n_tasks;
    int64_t published_ns;
    // Rounds of this run and those of matrix products, time in product rounds (written by the
    // worker that ends a round, one at a time).
    int64_t rounds, product_rounds, product_ns;
    // The round number; workers asleep on it.
    alignas(kCacheLine) std::atomic<int> generation;
    std::atomic<int> sleepers;
    alignas(kCacheLine) lectern::rounds::claim_word claims;
    // Tasks of the round that have ended.
    alignas(kCacheLine) std::atomic<int> done;
    // Set by any worker whose abort check answered true; read between rounds.
    alignas(kCacheLine) std::atomic<bool> abort_requested;
    std::atomic<int> result;
    // Work counter of the node being run (see ggml_compute_node_counter), on its own cache line
    // so that the tasks taking chunks do not disturb the round's words.
    alignas(kCacheLine) std::atomic<int64_t> node_counter;
    // What the calling thread's loop returned: the result of the run.
    int caller_result;
};

struct compute_state {
    int ith;
    compute_state_shared * shared;
};

// How a wait for the next round goes on: spinning for a while (a hand-over between rounds takes a
// microsecond or two), then yielding, then sleeping.
constexpr int64_t kSpinNs = 200 * 1000;
constexpr int64_t kYieldNs = 2 * 1000 * 1000;

template <typename Done>
bool spin_then_yield(Done done) {
    return lectern::spin::spin_then_yield(done, kSpinNs, kYieldNs);
}

using lectern::spin::futex_wait;
using lectern::spin::futex_wake_all;

// Memory a waiting worker fetches a few cache lines at a time between its looks at the round word.
using prefetch_plan = lectern::exec::prefetch_spans<4, ggml_cpu_span>;

using serial_plan = lectern::exec::prefetch_spans<48, ggml_cpu_span>;

// Waits until the generation moves on from `old` and returns the new one, fetching meanwhile what
// the worker that ends the round reads next (serial) and then what this worker reads first in
// the next round (plan).
int wait_generation(compute_state_shared * shared, int old, serial_plan * serial, prefetch_plan * plan,
                    int64_t * slept_ns) {
    std::atomic<int> & gen = shared->generation;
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
    shared->sleepers.fetch_add(1);
    while ((now = gen.load(std::memory_order_acquire)) == old) {
        futex_wait(&gen, old);
    }
    shared->sleepers.fetch_sub(1);
    if (slept_ns) *slept_ns += lectern::spin::clock_ns() - t0;
    return now;
}

void numa_pin_worker(int ith, int n_threads) { lectern::core::numa_pin_worker(g_state.numa, ith, n_threads); }

void numa_unpin_caller() { lectern::core::numa_unpin_caller(g_state.numa); }

inline bool ask_abort(const ggml_cplan * cplan) {
    return cplan->abort_callback && cplan->abort_callback(cplan->abort_callback_data);
}

int graph_worker_loop_run(compute_state * state);

// Publishes the run's node counter to the kernels this worker calls, for the length of the run.
int graph_worker_loop(compute_state * state) {
    std::atomic<int64_t> * outer = t_node_counter;
    t_node_counter = &state->shared->node_counter;
    const int result = graph_worker_loop_run(state);
    t_node_counter = outer;
    return result;
}

using lectern::exec::kInlineElements;

bool runs_inline(const ggml_tensor * node) {
    return lectern::exec::runs_inline<lectern::cpu::ggml_policy>(lectern::ops::op_table[node->op].inlined, node);
}

// INIT of a node for every task, in task order, before any COMPUTE starts. The CPU kernels do
// their INIT work in the first task alone (converting or clearing a shared buffer), so worker 0
// runs the phase before it publishes the node and the others start straight at COMPUTE; the
// device is still offered the phase of every task.
void run_init_tasks(const ggml_device_hooks * hooks, ggml_tensor * node, int n_tasks, const ggml_cplan * cplan) {
    if (!has_init(node->op)) {
        return;
    }
    ggml_compute_params params = {GGML_TASK_INIT, 0, n_tasks, cplan->work_size, cplan->work_data};
    for (int t = 0; t < n_tasks; ++t) {
        params.ith = t;
        if (ggml_device_takes(hooks, &params, node) || t != 0) {
            continue;
        }
        ggml_compute_node_cpu(&params, node);
    }
}

void run_finalize(const ggml_device_hooks * hooks, ggml_tensor * node, int n_tasks, const ggml_cplan * cplan) {
    if (has_finalize(node->op)) {
        ggml_compute_params params = {GGML_TASK_FINALIZE, 0, n_tasks, cplan->work_size, cplan->work_data};
        compute_phase(hooks, &params, node);
    }
}

// Matrix products over one input that follow one another in the graph (the attention's Q, K
// and V, a gated block's gate and up) share one round: the tasks take rows from all of them
// without a barrier in between. Only products the device declines join a run: a run is the
// CPU's, and the device is offered none of its phases.
int product_run_length(const ggml_device_hooks * hooks, ggml_cgraph * cgraph, int node_n, int n_threads, int n_tasks) {
    ggml_tensor * node = cgraph->nodes[node_n];
    if (node->op != GGML_OP_MUL_MAT || !ggml_device_declines(hooks, node)) {
        return 1;
    }
    constexpr int kLongest = 8;
    int n = 1;
    while (n < kLongest && node_n + n < cgraph->n_nodes &&
           ggml_get_n_tasks(cgraph->nodes[node_n + n], n_threads) == n_tasks &&
           ggml_device_declines(hooks, cgraph->nodes[node_n + n])) {
        ++n;
    }
    return ggml_cpu_mul_mat_run_length(&cgraph->nodes[node_n], n);
}

// A table activation over a long row and the product by it that follows (a gated block's
// act(gate) * up): alone, worker 0 would run them one after the other, looking up thousands of
// table entries; as one round, the tasks take slices of the elements and do both. 2 when
// node_n starts such a pair, else 0. Only when the device declines both.
int activation_run_length(const ggml_device_hooks * hooks, ggml_cgraph * cgraph, int node_n) {
    ggml_tensor * node = cgraph->nodes[node_n];
    if (node->op != GGML_OP_UNARY || ggml_nelements(node) <= kInlineElements || node_n + 1 >= cgraph->n_nodes ||
        !ggml_device_declines(hooks, node) || !ggml_device_declines(hooks, cgraph->nodes[node_n + 1])) {
        return 0;
    }
    return ggml_cpu_act_mul_run_length(&cgraph->nodes[node_n], 2);
}

// A worker that has finished its part of a round fetches, while it waits, the first rows it will
// read in the next round when that round is a matrix product of the CPU's (task ith, which it
// takes first when it is still there): one worker runs the serial nodes in between, and the
// memory would sit idle meanwhile.
void plan_next_products(compute_state_shared * shared, int from, int ith, prefetch_plan * plan) {
    // About what one processor fetches while worker 0 runs the serial nodes between two rounds
    // of a decode step; more did not help.
    constexpr size_t kBudget = 32 << 10;
    plan->clear();
    ggml_cgraph * cgraph = shared->cgraph;
    const int n_threads = shared->n_threads;
    const ggml_device_hooks * hooks = shared->hooks;
    constexpr int kLookAhead = 32;
    for (int m = from; m < cgraph->n_nodes && m < from + kLookAhead; ++m) {
        ggml_tensor * node = cgraph->nodes[m];
        const int n_tasks = ggml_get_n_tasks(node, n_threads);
        if (n_tasks == 1 || runs_inline(node)) {
            continue;
        }
        if (node->op == GGML_OP_MUL_MAT && ith < n_tasks && ggml_device_declines(hooks, node)) {
            plan->n = ggml_cpu_mul_mat_first_rows(&cgraph->nodes[m],
                                                  product_run_length(hooks, cgraph, m, n_threads, n_tasks), ith,
                                                  n_tasks, kBudget, plan->spans, prefetch_plan::kMaxSpans);
        }
        return;
    }
}

// A worker waiting for the others at the end of a round fetches what the worker that ends it reads
// next: the records of the nodes it then runs alone up to the next round's node (a decode step's
// tensors are out of the caches once the weights have streamed through), and the data of their
// small inputs that this round does not write, such as a norm's weights. Into the shared cache,
// whoever runs them.

bool written_by(const ggml_tensor * t, ggml_tensor * const * run, int run_n) {
    for (int k = 0; k < run_n; ++k) {
        if (t == run[k] || (t->view_src != nullptr && t->view_src == run[k])) return true;
    }
    return false;
}

void plan_serial_nodes(compute_state_shared * shared, int node_n, int run_n, serial_plan * plan) {
    constexpr size_t kSmallInput = 16 << 10;
    constexpr int kLookAhead = 24;
    plan->clear();
    ggml_cgraph * cgraph = shared->cgraph;
    ggml_tensor * const * run = &cgraph->nodes[node_n];
    for (int m = node_n + run_n; m < cgraph->n_nodes && m < node_n + run_n + kLookAhead; ++m) {
        ggml_tensor * node = cgraph->nodes[m];
        if (!plan->add(node, sizeof(ggml_tensor))) return;
        const bool serial = ggml_get_n_tasks(node, shared->n_threads) == 1 || runs_inline(node);
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            const ggml_tensor * src = node->src[j];
            if (src == nullptr) continue;
            if (!plan->add(src, sizeof(ggml_tensor))) return;
            if (serial && src->data != nullptr && ggml_nbytes(src) <= kSmallInput && !written_by(src, run, run_n) &&
                !plan->add(src->data, ggml_nbytes(src))) {
                return;
            }
        }
        if (!serial) return;
    }
}

// A product of the CPU's whose input conversion (its INIT) is worth a round of its own, shared out
// among the tasks, rather than one worker converting alone while the others wait.
bool splits_conversion(const ggml_device_hooks * hooks, const ggml_tensor * node, int n_tasks) {
    return node->op == GGML_OP_MUL_MAT && ggml_device_declines(hooks, node) &&
           ggml_cpu_mul_mat_init_splits(node, n_tasks);
}

// Between rounds, in the worker that ended the round (worker 0 before the first): finishes the
// nodes of the round that ended, runs the single-task and tiny nodes that follow, describes the
// next round, and returns its node (n_nodes at the end or on abort).
int advance(compute_state_shared * shared, int node_n) {
    ggml_cgraph * cgraph = shared->cgraph;
    const ggml_cplan * cplan = shared->cplan;
    const ggml_device_hooks * hooks = shared->hooks;
    const int n_threads = shared->n_threads;
    const int n_nodes = cgraph->n_nodes;
    if (node_n != -1 && shared->run_convert.load(std::memory_order_relaxed)) {
        // The input of the products is converted: their COMPUTE round comes next.
        shared->run_convert.store(false, std::memory_order_relaxed);
        shared->node_counter.store(0);
        return node_n;
    }
    if (node_n != -1) {
        const int run_n = shared->run_n.load(std::memory_order_relaxed);
        for (int k = 0; k < run_n; ++k) {
            ggml_tensor * node = cgraph->nodes[node_n + k];
            run_finalize(hooks, node, ggml_get_n_tasks(node, n_threads), cplan);
            node->perf_runs++;
        }
        node_n += run_n - 1;
    }
    bool stop = shared->abort_requested.load();
    while (!stop && ++node_n < n_nodes) {
        ggml_tensor * node = cgraph->nodes[node_n];
        const int n_tasks = ggml_get_n_tasks(node, n_threads);
        const int act_n = n_tasks != 1 ? activation_run_length(hooks, cgraph, node_n) : 0;
        shared->run_act.store(act_n > 0, std::memory_order_relaxed);
        if (act_n > 0) {
            shared->run_n.store(act_n, std::memory_order_relaxed);
            return node_n;
        }
        if (n_tasks != 1 && !runs_inline(node)) {
            // Published to every worker, its INIT already done, or with its input to convert first
            // in a round of its own.
            const int run_n = product_run_length(hooks, cgraph, node_n, n_threads, n_tasks);
            shared->run_n.store(run_n, std::memory_order_relaxed);
            if (splits_conversion(hooks, node, n_tasks)) {
                shared->run_convert.store(true, std::memory_order_relaxed);
                return node_n;
            }
            if (run_n > 1) {
                ggml_compute_params params = {GGML_TASK_INIT, 0, n_tasks, cplan->work_size, cplan->work_data};
                ggml_cpu_mul_mat_run(&params, &cgraph->nodes[node_n], run_n);
            } else {
                run_init_tasks(hooks, node, n_tasks, cplan);
            }
            shared->node_counter.store(0);
            return node_n;
        }
        ggml_compute_params params = {GGML_TASK_INIT, 0, 1, cplan->work_size, cplan->work_data};
        if (has_init(node->op)) {
            compute_phase(hooks, &params, node);
        }
        params.type = GGML_TASK_COMPUTE;
        compute_phase(hooks, &params, node);
        if (has_finalize(node->op)) {
            params.type = GGML_TASK_FINALIZE;
            compute_phase(hooks, &params, node);
        }
        node->perf_runs++;
        if (ask_abort(cplan)) {
            shared->abort_requested.store(true);
            stop = true;
        }
    }
    if (stop) {
        shared->result.store(GGML_EXIT_ABORTED);
    }
    return n_nodes;
}

// Opens the round described by advance and lets the workers at it.
void publish(compute_state_shared * shared, int node_n, int round) {
    shared->node_n.store(node_n, std::memory_order_relaxed);
    if (node_n < shared->cgraph->n_nodes) {
        const int n_tasks = ggml_get_n_tasks(shared->cgraph->nodes[node_n], shared->n_threads);
        shared->n_tasks.store(n_tasks, std::memory_order_relaxed);
        shared->done.store(0, std::memory_order_relaxed);
        shared->claims.open(static_cast<uint32_t>(round), n_tasks, shared->mask_claims);
        shared->rounds++;
        if (shared->timing) shared->published_ns = lectern::spin::clock_ns();
    }
    shared->generation.store(round, std::memory_order_release);
    if (shared->sleepers.load() > 0) {
        futex_wake_all(&shared->generation);
    }
}

// Runs task `task` of the round.
void run_task(compute_state_shared * shared, int node_n, int task, int n_tasks) {
    ggml_cgraph * cgraph = shared->cgraph;
    const ggml_cplan * cplan = shared->cplan;
    ggml_compute_params params = {GGML_TASK_COMPUTE, task, n_tasks, cplan->work_size, cplan->work_data};
    const int run_n = shared->run_n.load(std::memory_order_relaxed);
    if (shared->run_convert.load(std::memory_order_relaxed)) {
        params.type = GGML_TASK_INIT;
        ggml_cpu_mul_mat_init_part(&params, cgraph->nodes[node_n]);
    } else if (shared->run_act.load(std::memory_order_relaxed)) {
        ggml_cpu_act_mul_run(&params, &cgraph->nodes[node_n], run_n);
    } else if (run_n > 1) {
        ggml_cpu_mul_mat_run(&params, &cgraph->nodes[node_n], run_n);
    } else {
        compute_phase(shared->hooks, &params, cgraph->nodes[node_n]);
    }
}

void stall_if_asked(int ith) {
    if (g_stall_ith.load(std::memory_order_relaxed) != ith) return;
    const int64_t ns = g_stall_ns.load(std::memory_order_relaxed);
    if (ns <= 0) return;
    struct timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&ts, nullptr);
}

int graph_worker_loop_run(compute_state * state) {
    compute_state_shared * shared = state->shared;
    ggml_cgraph * cgraph = shared->cgraph;
    const ggml_cplan * cplan = shared->cplan;
    const int ith = state->ith;
    const int n_nodes = cgraph->n_nodes;
    const bool stats = shared->timing;

    numa_pin_worker(ith, shared->n_workers);
    const bool report = shared->reports != nullptr;
    const int64_t wall0 = report ? lectern::spin::clock_ns() : 0;
    const int64_t cpu0 = report ? thread_cpu_ns() : 0;
    int64_t slept = 0;
    int64_t tasks = 0;

    prefetch_plan plan;
    serial_plan serial;
    int seen = 0;
    if (ith == 0) {
        if (ask_abort(cplan)) {
            shared->abort_requested.store(true);
        }
        publish(shared, advance(shared, -1), 1);
    }

    int result;
    for (;;) {
        const int round = wait_generation(shared, seen, &serial, &plan, report ? &slept : nullptr);
        seen = round;
        serial.clear();
        plan.clear();
        const int node_n = shared->node_n.load(std::memory_order_relaxed);
        if (node_n >= n_nodes) {
            result = shared->result.load();
            break;
        }
        stall_if_asked(ith);
        const int n_tasks = shared->n_tasks.load(std::memory_order_relaxed);
        bool last = false;
        for (;;) {
            const int task = shared->claims.claim(static_cast<uint32_t>(round), ith, shared->mask_claims, n_tasks,
                                                     shared->own_tasks);
            if (task < 0) {
                break;
            }
            run_task(shared, node_n, task, n_tasks);
            ++tasks;
            if (shared->done.fetch_add(1, std::memory_order_acq_rel) + 1 == n_tasks) {
                last = true;
                break;
            }
        }
        // Every worker asks after its part of a round; the worker that ends the round then ends
        // the run instead of publishing another node.
        if (ask_abort(cplan)) {
            shared->abort_requested.store(true);
        }
        if (last) {
            shared->claims.seal(static_cast<uint32_t>(round));
            if (cgraph->nodes[node_n]->op == GGML_OP_MUL_MAT && !shared->run_convert.load(std::memory_order_relaxed)) {
                shared->product_rounds++;
                if (stats) shared->product_ns += lectern::spin::clock_ns() - shared->published_ns;
            }
            publish(shared, advance(shared, node_n), round + 1);
        } else {
            const int run_n = shared->run_n.load(std::memory_order_relaxed);
            if (shared->run_convert.load(std::memory_order_relaxed)) {
                // The same products come next.
                plan_next_products(shared, node_n, ith, &plan);
            } else {
                plan_serial_nodes(shared, node_n, run_n, &serial);
                plan_next_products(shared, node_n + run_n, ith, &plan);
            }
        }
    }
    if (report) {
        shared->reports[ith].got_ns = thread_cpu_ns() - cpu0;
        shared->reports[ith].wanted_ns = lectern::spin::clock_ns() - wall0 - slept;
    }
    if (ith == g_stall_ith.load(std::memory_order_relaxed)) {
        g_counters.stalled_tasks.fetch_add(tasks, std::memory_order_relaxed);
    }
    g_counters.tasks.fetch_add(tasks, std::memory_order_relaxed);
    return result;
}

void graph_worker_job(void * arg, int ith) {
    compute_state_shared * shared = static_cast<compute_state_shared *>(arg);
    compute_state state;
    state.ith = ith;
    state.shared = shared;
    const int result = graph_worker_loop(&state);
    if (ith == 0) {
        shared->caller_result = result;
    }
}

}  // namespace

void ggml_compute_counters_get(struct ggml_compute_counters * out) {
    out->runs = g_counters.runs.load();
    out->rounds = g_counters.rounds.load();
    out->product_rounds = g_counters.product_rounds.load();
    out->tasks = g_counters.tasks.load();
    out->run_ns = g_counters.run_ns.load();
    out->product_ns = g_counters.product_ns.load();
    out->stalled_tasks = g_counters.stalled_tasks.load();
    out->max_workers = g_counters.max_workers.load();
}

void ggml_compute_counters_reset(void) {
    for (auto * c : {&g_counters.runs, &g_counters.rounds, &g_counters.product_rounds, &g_counters.tasks,
                     &g_counters.run_ns, &g_counters.product_ns, &g_counters.stalled_tasks,
                     &g_counters.max_workers}) {
        c->store(0);
    }
}

void ggml_compute_set_timing(bool on) { g_timing.store(on); }

void ggml_compute_set_stall(int ith, int64_t ns) {
    g_stall_ns.store(ns);
    g_stall_ith.store(ns > 0 ? ith : -1);
}

bool ggml_compute_set_backoff(bool on) { return g_backoff_on.exchange(on); }

void ggml_compute_set_max_workers(int n) { g_max_workers.store(n > 0 ? n : 0); }

int ggml_compute_backoff_workers(int n_threads) { return backoff_workers(n_threads); }

int ggml_graph_compute(struct ggml_cgraph * cgraph, struct ggml_cplan * cplan) {
    GGML_ASSERT(cplan);
    GGML_ASSERT(cplan->n_threads > 0);
    if (cplan->work_size > 0) {
        GGML_ASSERT(cplan->work_data);
    }

    const int n_threads = cplan->n_threads;
    // With the workers pinned node by node, each takes its own task, so every one of them takes part.
    const bool own_tasks = ggml_is_numa() && lectern::rounds::claim_word::uses_mask(n_threads);
    const bool batch = is_batch(cgraph);
    const int n_workers = own_tasks || batch ? std::min(n_threads, cap_workers(n_threads)) : backoff_workers(n_threads);
    const bool watch = !own_tasks && !batch && n_workers > 1 && g_backoff_on.load(std::memory_order_relaxed);
    const bool timing = g_timing.load(std::memory_order_relaxed);
    const int64_t t0 = watch || timing ? lectern::spin::clock_ns() : 0;

    compute_state_shared shared;
    shared.cgraph = cgraph;
    shared.cplan = cplan;
    shared.n_threads = n_threads;
    shared.n_workers = n_workers;
    shared.mask_claims = lectern::rounds::claim_word::uses_mask(n_threads);
    shared.own_tasks = own_tasks;
    shared.timing = timing;
    shared.hooks = ggml_get_device_hooks();
    shared.node_n.store(-1);
    shared.run_n.store(1);
    shared.run_act.store(false);
    shared.run_convert.store(false);
    shared.n_tasks.store(0);
    shared.published_ns = 0;
    shared.rounds = shared.product_rounds = shared.product_ns = 0;
    shared.generation.store(0);
    shared.sleepers.store(0);
    shared.done.store(0);
    shared.abort_requested.store(false);
    shared.result.store(GGML_EXIT_SUCCESS);
    shared.node_counter.store(0);
    shared.caller_result = GGML_EXIT_SUCCESS;

    // Reports on this stack for the common thread counts.
    constexpr int kStackWorkers = 64;
    worker_report stack_reports[kStackWorkers];
    worker_report * reports = nullptr;
    if (watch) {
        reports = n_workers > kStackWorkers ? new worker_report[static_cast<size_t>(n_workers)] : stack_reports;
        for (int j = 0; j < n_workers; ++j) reports[j] = {0, 0};
    }
    shared.reports = reports;

    // Worker 0 is the calling thread; the others come from the parked workers.
    static constexpr lectern::core::check_site kSite{lectern::ggml_checks::kPrefix, GGML_ASSERT_FILE};
    lectern::pool::run(n_workers, graph_worker_job, &shared, kSite);

    const int64_t elapsed = t0 != 0 ? lectern::spin::clock_ns() - t0 : 0;
    if (watch) {
        int64_t wanted = 0, got = 0;
        for (int j = 0; j < n_workers; ++j) wanted += reports[j].wanted_ns, got += reports[j].got_ns;
        backoff_record(n_threads, n_workers, wanted, got, elapsed);
        if (reports != stack_reports) delete[] reports;
    }
    g_counters.runs.fetch_add(1, std::memory_order_relaxed);
    for (int64_t m = g_counters.max_workers.load(std::memory_order_relaxed);
         m < n_workers && !g_counters.max_workers.compare_exchange_weak(m, n_workers);) {
    }
    g_counters.rounds.fetch_add(shared.rounds, std::memory_order_relaxed);
    g_counters.product_rounds.fetch_add(shared.product_rounds, std::memory_order_relaxed);
    if (timing) {
        g_counters.run_ns.fetch_add(elapsed, std::memory_order_relaxed);
        g_counters.product_ns.fetch_add(shared.product_ns, std::memory_order_relaxed);
    }

    numa_unpin_caller();

    cgraph->perf_runs++;
    return shared.caller_result;
}

void ggml_graph_compute_with_ctx(struct ggml_context * ctx, struct ggml_cgraph * cgraph, int n_threads) {
    ggml_cplan cplan = ggml_graph_plan(cgraph, n_threads);
    ggml_object * obj = ggml_new_object(ctx, GGML_OBJECT_WORK_BUFFER, cplan.work_size);
    if (!obj) {
        return;
    }
    cplan.work_data = static_cast<uint8_t *>(ggml_get_mem_buffer(ctx)) + obj->offs;
    ggml_graph_compute(cgraph, &cplan);
}

// ---------------------------------------------------------------------------------------------
// NUMA

void ggml_numa_clear(void) {
    std::memset(&g_state.numa, 0, sizeof g_state.numa);
}

void ggml_numa_init_at(const char * sysfs_root, const char * balancing_path) {
    lectern::core::numa_discover(g_state.numa, "ggml_", sysfs_root, balancing_path);
}

void ggml_numa_init(void) {
    ggml_numa_init_at("/sys/devices/system", "/proc/sys/kernel/numa_balancing");
}

bool ggml_is_numa(void) {
    return lectern::core::numa_is_numa(g_state.numa);
}
