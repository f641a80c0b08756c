// Graph planning and threaded execution: task counts and work sizes by the operation table's
// rules, the worker threads and their phase protocol, the offers to a device backend, NUMA
// discovery and pinning.
#include "ggml/compute.h"
#include "core/exec/plan_rules.h"
#include "core/exec/round_engine.h"
#include "core/exec/round_plans.h"
#include "core/exec/spin_wait.h"
#include "core/exec/worker_pool.h"
#include "core/process/numa.h"
#include "ggml/checks.h"
#include "ggml/cpu/ops.h"
#include "ggml/policy.h"
#include "ggml/device_hooks.h"
#include "ggml/fusion.h"
#include "ggml/op_table.h"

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
thread_local lectern::kernels::row_ranges * t_node_ranges = nullptr;

// Weights split by rows over the GPUs live in device memory only: their address is a stand-in that
// must never be read. Such a weight reaches a CPU kernel when no device took its node (no usable
// device, or an operation the device does not run); the run then stops, naming it. Runs of
// products, shared conversions and fused rounds take CPU operands only, so every such node comes
// through the two calls below.
[[noreturn]] void refuse_split_operand(const ggml_tensor * node) {
    static constexpr lectern::core::check_site kSite{lectern::ggml_checks::kPrefix, GGML_ASSERT_FILE};
    fprintf(stderr, "%s: node '%s' (%s) reads '%s', a tensor split by rows over the GPUs: it is in device memory "
            "only and the CPU cannot compute the node\n", "ggml_compute_forward", node->name, ggml_op_name(node->op),
            node->src[0]->name);
    lectern::core::check_fail(kSite, __LINE__, "src0->backend != GGML_BACKEND_GPU_SPLIT");
}

// Before a CPU kernel runs the node: one field of src0.
inline void check_cpu_operands(const ggml_tensor * node) {
    const ggml_tensor * src0 = node->src[0];
    if (__builtin_expect(src0 != nullptr && src0->backend == GGML_BACKEND_GPU_SPLIT, 0)) {
        refuse_split_operand(node);
    }
}

// One phase of one node: the device first, the CPU kernel when it declines.
inline void compute_phase(const ggml_device_hooks * hooks, ggml_compute_params * params, ggml_tensor * node) {
    if (node->op == GGML_OP_NONE) {
        return;
    }
    if (ggml_device_takes(hooks, params, node)) {
        return;
    }
    check_cpu_operands(node);
    ggml_compute_node_cpu(params, node);
}

}  // namespace

std::atomic<int64_t> * ggml_compute_node_counter(void) { return t_node_counter; }
lectern::kernels::row_ranges * ggml_compute_node_ranges(void) { return t_node_ranges; }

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
        stalled_tasks{0}, max_workers{0}, fused_rounds{0}, chained_rounds{0};
};
run_counters g_counters;
std::atomic<bool> g_timing{false};
std::atomic<int> g_stall_ith{-1};
std::atomic<int64_t> g_stall_ns{0};
std::atomic<bool> g_backoff_on{true};
std::atomic<int> g_max_workers{0};

// The worker counts of recent thread counts (a process usually runs one or two).
lectern::rounds::backoff_table g_backoff;

int backoff_workers(int n_threads) {
    return lectern::exec::backoff_workers(g_backoff, n_threads, g_max_workers.load(std::memory_order_relaxed),
                                          g_backoff_on.load(std::memory_order_relaxed));
}

// A run's state, shared by its workers: the round engine's words (core/exec/round_engine.h) and
// what this executor's rounds run besides their node.
struct compute_state_shared : lectern::exec::round_state {
    ggml_cgraph * cgraph;
    const ggml_cplan * cplan;
    // The device's record for the whole run (null: every node is the CPU's).
    const ggml_device_hooks * hooks;
    // How many nodes from node_n the round runs (a run of products over one input, or 1), and
    // whether they are an activation and the product by it instead; written with the round's
    // description.
    alignas(kCacheLine) std::atomic<int> run_n;
    std::atomic<bool> run_act;
    // The round converts the input of the products from node_n (their COMPUTE round follows).
    std::atomic<bool> run_convert;
    // Rounds of matrix products and time in them, and the rounds that fuse several nodes (written
    // by the worker that ends or opens a round, one at a time).
    int64_t product_rounds, product_ns, fused_rounds;
    // The rounds of this run that fuse several nodes (ggml/fusion.h), and the current round's
    // group (null: the round is not a fused one), written with the round's description.
    const lectern::fusion::plan * fusion;
    std::atomic<const lectern::fusion::group *> fused;
    // The current round's chain (null: the round is not a chained one), written with the round's
    // description.
    std::atomic<const lectern::fusion::chain *> chained;
    int64_t chained_rounds;
    // A fused round's first stage, or the open stage of a chained round before its last: its
    // tasks, claimed before any of the round's own, those that have ended, and when the last of
    // them ended (with timing on: the products start then; in a chain, when the open stage opened).
    alignas(kCacheLine) lectern::rounds::claim_word stage_claims;
    alignas(kCacheLine) std::atomic<int> stage_done;
    std::atomic<int64_t> stage_end_ns;
    // The open stage of a chained round: the round number (high half) and the stage's index.
    alignas(kCacheLine) std::atomic<uint64_t> stage_word;
    // What the calling thread's loop returned: the result of the run.
    int caller_result;
};

using serial_plan = lectern::exec::serial_plan<ggml_cpu_span>;
using prefetch_plan = lectern::exec::prefetch_plan<ggml_cpu_span>;

// What a waiting worker fetches of the rows its task starts on in the next product round or stage.
// Every task owns a range of the rows, so what it fetches is what it reads (unless another task
// takes it from the back): a worker that waits at the end of a round for the slowest task keeps
// the memory busy with the next one's weights, which no earlier node writes.
constexpr size_t kWaitFetchBytes = 192 << 10;

void numa_pin_worker(int ith, int n_threads) { lectern::core::numa_pin_worker(g_state.numa, ith, n_threads); }

void numa_unpin_caller() { lectern::core::numa_unpin_caller(g_state.numa); }

inline bool ask_abort(const ggml_cplan * cplan) {
    return cplan->abort_callback && cplan->abort_callback(cplan->abort_callback_data);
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
        check_cpu_operands(node);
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

// A product of the CPU's whose input conversion (its INIT) is worth a round of its own, shared out
// among the tasks, rather than one worker converting alone while the others wait.
bool splits_conversion(const ggml_device_hooks * hooks, const ggml_tensor * node, int n_tasks) {
    return node->op == GGML_OP_MUL_MAT && ggml_device_declines(hooks, node) &&
           ggml_cpu_mul_mat_init_splits(node, n_tasks);
}

// A node one worker runs alone, every phase as one task; true when the abort check then answers
// true.
bool run_alone(const ggml_device_hooks * hooks, ggml_tensor * node, const ggml_cplan * cplan) {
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
    return ask_abort(cplan);
}

// The nodes of a fused part or chain stage [first, last] are done: their FINALIZE phases.
void finish_nodes(compute_state_shared * shared, int first, int last) {
    for (int k = first; k <= last; ++k) {
        ggml_tensor * node = shared->cgraph->nodes[k];
        if (has_finalize(node->op)) {
            run_finalize(shared->hooks, node, ggml_get_n_tasks(node, shared->n_threads), shared->cplan);
        }
        node->perf_runs++;
    }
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
        shared->reset_work();
        return node_n;
    }
    if (const lectern::fusion::chain * c = node_n != -1 ? shared->chained.load(std::memory_order_relaxed) : nullptr) {
        // The last stage is done (the others were finished as they ended).
        const lectern::fusion::stage & st = c->stages[c->n_stages - 1];
        finish_nodes(shared, st.p.first, st.last);
        shared->chained.store(nullptr, std::memory_order_relaxed);
        node_n = c->last;
    } else if (const lectern::fusion::group * g = node_n != -1 ? shared->fused.load(std::memory_order_relaxed) : nullptr) {
        // Every node of the fused round is done; the views among them compute nothing.
        finish_nodes(shared, g->first, g->last);
        shared->fused.store(nullptr, std::memory_order_relaxed);
        node_n = g->last;
    } else if (node_n != -1) {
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
        if (const lectern::fusion::chain * c = shared->own_tasks ? nullptr : shared->fusion->chain_at(node_n)) {
            // The stages before the last take their tasks by count or mask, whoever comes.
            const lectern::fusion::stage & st = c->stages[0];
            if (st.p.kind == lectern::fusion::part_kind::attention && st.att.q_converted) {
                lectern::fusion::convert_attention_query(st.att, cgraph);
            }
            shared->chained.store(c, std::memory_order_relaxed);
            shared->fused.store(nullptr, std::memory_order_relaxed);
            shared->run_n.store(1, std::memory_order_relaxed);
            shared->run_act.store(false, std::memory_order_relaxed);
            shared->reset_work();
            return node_n;
        }
        if (const lectern::fusion::group * g = shared->fusion->at(node_n)) {
            // Nodes fused into one round: their INIT phases do nothing but the conversion of an
            // attention's query (see fusion.h).
            if (g->b.kind == lectern::fusion::part_kind::attention && g->att.q_converted) {
                lectern::fusion::convert_attention_query(g->att, cgraph);
            }
            shared->fused.store(g, std::memory_order_relaxed);
            shared->run_n.store(g->b.kind == lectern::fusion::part_kind::product_run ? g->b.n : 1,
                                std::memory_order_relaxed);
            shared->run_act.store(false, std::memory_order_relaxed);
            shared->reset_work();
            return node_n;
        }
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
            shared->reset_work();
            return node_n;
        }
        if (run_alone(hooks, node, cplan)) {
            shared->abort_requested.store(true);
            stop = true;
        }
    }
    if (stop) {
        shared->result.store(GGML_EXIT_ABORTED);
    }
    return n_nodes;
}


// The graph as the shared planners see it (core/exec/round_plans.h).
struct graph_view {
    using tensor = ggml_tensor;
    static constexpr int kMaxSrc = GGML_MAX_SRC;
    ggml_cgraph * cgraph;
    int n_threads;
    const ggml_device_hooks * hooks;

    tensor * const * nodes() const { return cgraph->nodes; }
    int n_nodes() const { return cgraph->n_nodes; }
    int n_tasks(tensor * node) const { return ggml_get_n_tasks(node, n_threads); }
    bool runs_inline(const tensor * node) const { return ::runs_inline(node); }
    bool is_product(const tensor * node) const { return node->op == GGML_OP_MUL_MAT; }
    bool cpu_takes(tensor * node) const { return ggml_device_declines(hooks, node); }
    int product_run_length(int m, int n_tasks) const {
        return ::product_run_length(hooks, cgraph, m, n_threads, n_tasks);
    }
    int first_rows(int m, int run_n, int ith, int n_tasks, size_t budget, ggml_cpu_span * spans, int max_spans) const {
        return ggml_cpu_mul_mat_first_rows(&cgraph->nodes[m], run_n, ith, n_tasks, budget, spans, max_spans);
    }
    size_t nbytes(const tensor * t) const { return ggml_nbytes(t); }
};

void stall_if_asked(int ith) {
    if (g_stall_ith.load(std::memory_order_relaxed) != ith) return;
    const int64_t ns = g_stall_ns.load(std::memory_order_relaxed);
    if (ns <= 0) return;
    struct timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&ts, nullptr);
}

// Task `task` of a chain's stage.
void run_stage_task(compute_state_shared * shared, const lectern::fusion::stage & st, int task) {
    using lectern::fusion::part_kind;
    ggml_cgraph * cgraph = shared->cgraph;
    const ggml_cplan * cplan = shared->cplan;
    ggml_compute_params params = {GGML_TASK_COMPUTE, task, st.p.n_tasks, cplan->work_size, cplan->work_data};
    switch (st.p.kind) {
    case part_kind::attention:
        lectern::fusion::run_attention_head(st.att, cgraph, task);
        break;
    case part_kind::act_run:
        ggml_cpu_act_mul_run(&params, &cgraph->nodes[st.p.first], st.p.n);
        break;
    case part_kind::product_run:
        if (st.p.n > 1) {
            ggml_cpu_mul_mat_run(&params, &cgraph->nodes[st.p.first], st.p.n);
            break;
        }
        ggml_compute_node_cpu(&params, cgraph->nodes[st.p.first]);
        break;
    case part_kind::node:
        ggml_compute_node_cpu(&params, cgraph->nodes[st.p.first]);
        break;
    }
}

// Whether a stage's tasks are claimed by mask (the heads of an attention are counted out: there
// may be more of them than workers).
inline bool stage_mask(const compute_state_shared * shared, const lectern::fusion::stage & st) {
    return shared->mask_claims && st.p.kind != lectern::fusion::part_kind::attention;
}

inline uint32_t stage_tag(int round, int s) {
    return static_cast<uint32_t>(round) * static_cast<uint32_t>(lectern::fusion::chain::kMaxStages) +
           static_cast<uint32_t>(s);
}

inline uint64_t stage_word_of(int round, int s) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(round)) << 32) | static_cast<uint32_t>(s);
}

// Stage s of a chain has ended, in the worker whose task ended it: its nodes' FINALIZE phases, the
// nodes up to the next stage run alone, and the next stage opened.
void close_stage(compute_state_shared * shared, const lectern::fusion::chain * c, int s, int round, int ith) {
    const lectern::fusion::stage & st = c->stages[s];
    if (st.product) {
        shared->product_rounds++;
        if (shared->timing) shared->product_ns += lectern::spin::clock_ns() - shared->stage_end_ns.load(std::memory_order_relaxed);
    }
    finish_nodes(shared, st.p.first, st.last);
    const lectern::fusion::stage & next = c->stages[s + 1];
    // An abort ends the run at the end of the round.
    auto run_serial = [shared, &next] {
        for (int k = next.serial; k < next.p.first; ++k) {
            if (run_alone(shared->hooks, shared->cgraph->nodes[k], shared->cplan)) shared->abort_requested.store(true);
        }
    };
    if (!next.beside) run_serial();
    if (next.p.kind == lectern::fusion::part_kind::attention && next.att.q_converted) {
        lectern::fusion::convert_attention_query(next.att, shared->cgraph);
    }
    shared->reset_work();
    if (s + 1 < c->n_stages - 1) {
        shared->stage_done.store(0, std::memory_order_relaxed);
        shared->stage_claims.open(stage_tag(round, s + 1), next.p.n_tasks, stage_mask(shared, next));
    }
    if (shared->timing) shared->stage_end_ns.store(lectern::spin::clock_ns(), std::memory_order_relaxed);
    shared->stage_word.store(stage_word_of(round, s + 1), std::memory_order_release);
    if (next.beside) {
        // The nodes before the stage, while the others take its tasks: one more share of it.
        stall_if_asked(ith);
        run_serial();
        if (shared->stage_done.fetch_add(1, std::memory_order_acq_rel) + 1 == next.p.n_tasks + 1) {
            close_stage(shared, c, s + 1, round, ith);
        }
    }
}

// The stages of a chained round before its last, in whichever workers come to them: the tasks of
// the open stage, then a wait for the next to open (fetching meanwhile the first rows this worker
// would read in it); true once the last stage is open, false when the round ended meanwhile.
bool run_stages(compute_state_shared * shared, const lectern::fusion::chain * c, int round, int ith) {
    const int last = c->n_stages - 1;
    for (;;) {
        const uint64_t w = shared->stage_word.load(std::memory_order_acquire);
        if (static_cast<uint32_t>(w >> 32) != static_cast<uint32_t>(round)) return false;
        const int s = static_cast<int>(static_cast<uint32_t>(w));
        if (s >= last) return true;
        const lectern::fusion::stage & st = c->stages[s];
        const bool mask = stage_mask(shared, st);
        bool closed = false;
        for (bool first = true;; first = false) {
            const int task = shared->stage_claims.claim(stage_tag(round, s), ith, mask, st.p.n_tasks);
            if (task < 0) break;
            if (first) stall_if_asked(ith);
            run_stage_task(shared, st, task);
            if (shared->stage_done.fetch_add(1, std::memory_order_acq_rel) + 1 == st.p.n_tasks + (st.beside ? 1 : 0)) {
                close_stage(shared, c, s, round, ith);
                closed = true;
                break;
            }
        }
        if (closed) continue;
        // What the worker ending the stage runs alone next, then this worker's first rows.
        serial_plan serial;
        lectern::exec::plan_serial_nodes(graph_view{shared->cgraph, shared->n_threads, shared->hooks}, st.p.first,
                                         st.last - st.p.first + 1, &serial);
        prefetch_plan plan;
        const lectern::fusion::stage & next = c->stages[s + 1];
        if (next.p.kind == lectern::fusion::part_kind::product_run && ith < next.p.n_tasks) {
            plan.n = ggml_cpu_mul_mat_first_rows(&shared->cgraph->nodes[next.p.first], next.p.n, ith, next.p.n_tasks,
                                                 kWaitFetchBytes, plan.spans, prefetch_plan::kMaxSpans);
        }
        auto moved = [shared, w, &serial, &plan] {
            if (shared->stage_word.load(std::memory_order_acquire) != w) return true;
            if (serial.cur < serial.n) {
                serial.step(4);
            } else {
                plan.step(4);
            }
            return false;
        };
        // As for the next round: spin, then yield; past that (a worker with one of the stage's
        // tasks is descheduled) look again every tenth of a millisecond, leaving the processor to it.
        if (lectern::exec::spin_then_yield(moved)) continue;
        const struct timespec pause = {0, 100 * 1000};
        const int64_t t0 = shared->reports != nullptr ? lectern::spin::clock_ns() : 0;
        while (!moved()) nanosleep(&pause, nullptr);
        // Time asleep is no processor time wanted (the back-off weighs wanted against got).
        if (shared->reports != nullptr) shared->reports[ith].slept_in_rounds_ns += lectern::spin::clock_ns() - t0;
    }
}

// Runs task `task` of the round.
void run_task(compute_state_shared * shared, int node_n, int task, int n_tasks) {
    ggml_cgraph * cgraph = shared->cgraph;
    const ggml_cplan * cplan = shared->cplan;
    ggml_compute_params params = {GGML_TASK_COMPUTE, task, n_tasks, cplan->work_size, cplan->work_data};
    const int run_n = shared->run_n.load(std::memory_order_relaxed);
    if (const lectern::fusion::chain * c = shared->chained.load(std::memory_order_relaxed)) {
        run_stage_task(shared, c->stages[c->n_stages - 1], task);
    } else if (const lectern::fusion::group * g = shared->fused.load(std::memory_order_relaxed)) {
        if (g->b.kind == lectern::fusion::part_kind::attention) {
            lectern::fusion::run_attention_head(g->att, cgraph, task);
        } else if (run_n > 1) {
            ggml_cpu_mul_mat_run(&params, &cgraph->nodes[g->b.first], run_n);
        } else {
            ggml_compute_node_cpu(&params, cgraph->nodes[g->b.first]);
        }
    } else if (shared->run_convert.load(std::memory_order_relaxed)) {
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

// The first stage of a fused round, in whichever workers come to it: its tasks, then a wait until
// every one of them has ended; false when the round ended meanwhile (this worker came late).
bool run_first_stage(compute_state_shared * shared, const lectern::fusion::group * g, int round, int ith) {
    ggml_cgraph * cgraph = shared->cgraph;
    const ggml_cplan * cplan = shared->cplan;
    const lectern::fusion::part & a = g->a;
    for (;;) {
        const int task = shared->stage_claims.claim(static_cast<uint32_t>(round), ith, false, a.n_tasks);
        if (task < 0) break;
        ggml_compute_params params = {GGML_TASK_COMPUTE, task, a.n_tasks, cplan->work_size, cplan->work_data};
        if (a.kind == lectern::fusion::part_kind::act_run) {
            ggml_cpu_act_mul_run(&params, &cgraph->nodes[a.first], a.n);
        } else {
            ggml_compute_node_cpu(&params, cgraph->nodes[a.first]);
        }
        if (shared->stage_done.fetch_add(1, std::memory_order_acq_rel) + 1 == a.n_tasks && shared->timing) {
            shared->stage_end_ns.store(lectern::spin::clock_ns(), std::memory_order_relaxed);
        }
    }
    bool ours = true;
    auto ended = [shared, &a, round, &ours] {
        if (shared->stage_done.load(std::memory_order_acquire) >= a.n_tasks) return true;
        ours = shared->generation.load(std::memory_order_acquire) == round;
        return !ours;
    };
    // As for the next round: spin, then yield; past that (a worker with one of the stage's tasks
    // is descheduled) look again every tenth of a millisecond, leaving the processor to it.
    if (lectern::exec::spin_then_yield(ended)) return ours;
    const struct timespec pause = {0, 100 * 1000};
    while (!ended()) nanosleep(&pause, nullptr);
    return ours;
}



// This executor's phase protocol, as the round engine drives it.
struct protocol {
    using span = ggml_cpu_span;
    compute_state_shared * shared;
    graph_view view;

    int advance(int node_n) { return ::advance(shared, node_n); }
    lectern::exec::round_shape open_round(int node_n, int round) {
        if (const lectern::fusion::chain * c = shared->chained.load(std::memory_order_relaxed)) {
            shared->stage_done.store(0, std::memory_order_relaxed);
            shared->stage_claims.open(stage_tag(round, 0), c->stages[0].p.n_tasks, stage_mask(shared, c->stages[0]));
            shared->stage_word.store(stage_word_of(round, 0), std::memory_order_relaxed);
            if (shared->timing) shared->stage_end_ns.store(lectern::spin::clock_ns(), std::memory_order_relaxed);
            shared->fused_rounds += c->n_groups;
            shared->chained_rounds++;
            const lectern::fusion::stage & st = c->stages[c->n_stages - 1];
            return {st.p.n_tasks, stage_mask(shared, st)};
        }
        const lectern::fusion::group * g = shared->fused.load(std::memory_order_relaxed);
        if (g == nullptr) {
            return {ggml_get_n_tasks(shared->cgraph->nodes[node_n], shared->n_threads), shared->mask_claims};
        }
        if (g->staged) {
            shared->stage_done.store(0, std::memory_order_relaxed);
            shared->stage_claims.open(static_cast<uint32_t>(round), g->a.n_tasks, false);
        }
        shared->fused_rounds++;
        // The heads of an attention are counted out (there may be more of them than workers).
        return {g->b.n_tasks, shared->mask_claims && g->b.kind != lectern::fusion::part_kind::attention};
    }
    void run_task(int node_n, int task, int n_tasks) { ::run_task(shared, node_n, task, n_tasks); }
    bool ask_abort() { return ::ask_abort(shared->cplan); }
    void round_ended(int node_n) {
        if (const lectern::fusion::chain * c = shared->chained.load(std::memory_order_relaxed)) {
            if (c->stages[c->n_stages - 1].product) {
                shared->product_rounds++;
                if (shared->timing) {
                    shared->product_ns += lectern::spin::clock_ns() - shared->stage_end_ns.load(std::memory_order_relaxed);
                }
            }
            return;
        }
        const lectern::fusion::group * g = shared->fused.load(std::memory_order_relaxed);
        if (g != nullptr ||
            (shared->cgraph->nodes[node_n]->op == GGML_OP_MUL_MAT && !shared->run_convert.load(std::memory_order_relaxed))) {
            shared->product_rounds++;
            // A fused round's first stage is not product time.
            const int64_t start = g != nullptr && g->staged ? shared->stage_end_ns.load(std::memory_order_relaxed)
                                                            : shared->published_ns;
            if (shared->timing) shared->product_ns += lectern::spin::clock_ns() - start;
        }
    }
    // The products a worker fetches the first rows of while it waits: those of the round from
    // node `from` on, or of the fused round starting there (an attention has no rows known ahead).
    void plan_next(int from, int ith, prefetch_plan * plan) {
        for (int m = from; m < shared->cgraph->n_nodes; ++m) {
            if (const lectern::fusion::chain * c = shared->own_tasks ? nullptr : shared->fusion->chain_at(m)) {
                plan->clear();
                if (c->stages[0].p.kind == lectern::fusion::part_kind::product_run) {
                    lectern::exec::plan_next_products(view, c->stages[0].p.first, ith, plan, kWaitFetchBytes);
                }
                return;
            }
            if (const lectern::fusion::group * g = shared->fusion->at(m)) {
                plan->clear();
                if (g->b.kind == lectern::fusion::part_kind::product_run) {
                    lectern::exec::plan_next_products(view, g->b.first, ith, plan, kWaitFetchBytes);
                }
                return;
            }
            ggml_tensor * node = shared->cgraph->nodes[m];
            if (ggml_get_n_tasks(node, shared->n_threads) != 1 && !::runs_inline(node)) break;
        }
        lectern::exec::plan_next_products(view, from, ith, plan, kWaitFetchBytes);
    }
    void plan_wait(int node_n, int ith, serial_plan * serial, prefetch_plan * plan) {
        const int run_n = shared->run_n.load(std::memory_order_relaxed);
        if (const lectern::fusion::chain * c = shared->chained.load(std::memory_order_relaxed)) {
            lectern::exec::plan_serial_nodes(view, node_n, c->last - node_n + 1, serial);
            plan_next(c->last + 1, ith, plan);
        } else if (const lectern::fusion::group * g = shared->fused.load(std::memory_order_relaxed)) {
            lectern::exec::plan_serial_nodes(view, node_n, g->last - node_n + 1, serial);
            plan_next(g->last + 1, ith, plan);
        } else if (shared->run_convert.load(std::memory_order_relaxed)) {
            // The same products come next.
            lectern::exec::plan_next_products(view, node_n, ith, plan, kWaitFetchBytes);
        } else {
            lectern::exec::plan_serial_nodes(view, node_n, run_n, serial);
            plan_next(node_n + run_n, ith, plan);
        }
    }
    bool enter_round(int, int round, int ith) {
        if (const lectern::fusion::chain * c = shared->chained.load(std::memory_order_relaxed)) {
            return run_stages(shared, c, round, ith);
        }
        stall_if_asked(ith);
        const lectern::fusion::group * g = shared->fused.load(std::memory_order_relaxed);
        return g == nullptr || !g->staged || run_first_stage(shared, g, round, ith);
    }
    void pin(int ith) { numa_pin_worker(ith, shared->n_workers); }
};

// One worker's run. The run's node counter is published to the kernels it calls for the length of
// the run.
void graph_worker_job(void * arg, int ith) {
    compute_state_shared * shared = static_cast<compute_state_shared *>(arg);
    std::atomic<int64_t> * outer = t_node_counter;
    t_node_counter = &shared->node_counter;
    lectern::kernels::row_ranges * outer_ranges = t_node_ranges;
    t_node_ranges = &shared->node_ranges;
    protocol p{shared, {shared->cgraph, shared->n_threads, shared->hooks}};
    int64_t tasks = 0;
    const int result = lectern::exec::run_worker(shared, p, ith, &tasks);
    t_node_counter = outer;
    t_node_ranges = outer_ranges;
    if (ith == g_stall_ith.load(std::memory_order_relaxed)) {
        g_counters.stalled_tasks.fetch_add(tasks, std::memory_order_relaxed);
    }
    g_counters.tasks.fetch_add(tasks, std::memory_order_relaxed);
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
    out->fused_rounds = g_counters.fused_rounds.load();
    out->chained_rounds = g_counters.chained_rounds.load();
}

void ggml_compute_counters_reset(void) {
    for (auto * c : {&g_counters.runs, &g_counters.rounds, &g_counters.product_rounds, &g_counters.tasks,
                     &g_counters.run_ns, &g_counters.product_ns, &g_counters.stalled_tasks,
                     &g_counters.max_workers, &g_counters.fused_rounds, &g_counters.chained_rounds}) {
        c->store(0);
    }
}

void ggml_compute_set_timing(bool on) { g_timing.store(on); }

void ggml_compute_set_stall(int ith, int64_t ns) {
    g_stall_ns.store(ns);
    g_stall_ith.store(ns > 0 ? ith : -1);
}

bool ggml_compute_set_backoff(bool on) { return g_backoff_on.exchange(on); }

bool ggml_compute_set_fusion(bool on) { return lectern::fusion::set_enabled(on); }
bool ggml_compute_set_chaining(bool on) { return lectern::fusion::set_chaining(on); }

void ggml_compute_set_max_workers(int n) { g_max_workers.store(n > 0 ? n : 0); }

int ggml_compute_backoff_workers(int n_threads) { return backoff_workers(n_threads); }


int ggml_graph_compute(struct ggml_cgraph * cgraph, struct ggml_cplan * cplan) {
    GGML_ASSERT(cplan);
    GGML_ASSERT(cplan->n_threads > 0);
    if (cplan->work_size > 0) {
        GGML_ASSERT(cplan->work_data);
    }

    const int n_threads = cplan->n_threads;
    const graph_view view = {cgraph, n_threads, ggml_get_device_hooks()};
    // With the workers pinned node by node, each takes its own task, so every one of them takes part.
    const lectern::exec::worker_choice choice = lectern::exec::choose_workers(
        g_backoff, n_threads, ggml_is_numa(), lectern::exec::is_batch(view),
        g_max_workers.load(std::memory_order_relaxed), g_backoff_on.load(std::memory_order_relaxed));
    const int n_workers = choice.n_workers;
    const bool timing = g_timing.load(std::memory_order_relaxed);
    const int64_t t0 = choice.watch || timing ? lectern::spin::clock_ns() : 0;

    compute_state_shared shared;
    shared.start(cgraph->n_nodes, n_threads, n_workers, choice.own_tasks, timing);
    shared.cgraph = cgraph;
    shared.cplan = cplan;
    shared.hooks = view.hooks;
    shared.run_n.store(1);
    shared.run_act.store(false);
    shared.run_convert.store(false);
    shared.product_rounds = shared.product_ns = shared.fused_rounds = shared.chained_rounds = 0;
    shared.chained.store(nullptr);
    shared.stage_word.store(0);
    // Which nodes share a round, from the graph's shape and what the device declines.
    static thread_local lectern::fusion::plan fusion;
    const lectern::fusion::executor_rules rules = {view.hooks, n_threads, runs_inline, product_run_length,
                                                   activation_run_length};
    fusion.build(rules, cgraph);
    shared.fusion = &fusion;
    shared.fused.store(nullptr);
    shared.stage_done.store(0);
    shared.stage_end_ns.store(0);
    shared.result.store(GGML_EXIT_SUCCESS);
    shared.caller_result = GGML_EXIT_SUCCESS;
    lectern::exec::worker_reports reports(n_workers, choice.watch);
    shared.reports = reports.get();

    // Worker 0 is the calling thread; the others come from the parked workers.
    static constexpr lectern::core::check_site kSite{lectern::ggml_checks::kPrefix, GGML_ASSERT_FILE};
    lectern::pool::run(n_workers, graph_worker_job, &shared, kSite);

    const int64_t elapsed = t0 != 0 ? lectern::spin::clock_ns() - t0 : 0;
    reports.record(g_backoff, n_threads, elapsed);
    g_counters.runs.fetch_add(1, std::memory_order_relaxed);
    for (int64_t m = g_counters.max_workers.load(std::memory_order_relaxed);
         m < n_workers && !g_counters.max_workers.compare_exchange_weak(m, n_workers);) {
    }
    g_counters.rounds.fetch_add(shared.rounds, std::memory_order_relaxed);
    g_counters.product_rounds.fetch_add(shared.product_rounds, std::memory_order_relaxed);
    g_counters.fused_rounds.fetch_add(shared.fused_rounds, std::memory_order_relaxed);
    g_counters.chained_rounds.fetch_add(shared.chained_rounds, std::memory_order_relaxed);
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
