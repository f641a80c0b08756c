// Graph planning and threaded execution of v3 graphs: task counts and work sizes by the operation
// table's rules, and the v3 phase protocol driven by the round engine the current executor drives
// too (core/exec/round_engine.h: parked workers, rounds whose tasks any worker claims and whose
// last task ends them, spin-then-yield waits, prefetching while waiting, the worker back-off).
//
// The protocol, per node: the device is offered every phase first, by every task that runs it;
// INIT runs once, as task 0, before any COMPUTE task; the COMPUTE tasks run in parallel;
// FINALIZE runs once, as task 0, after every COMPUTE task has returned; a node of one task runs
// all its phases on the worker that ended the round before, without waking the others. Each
// completed node counts one run.
//
// When the device may take a node (a v3 CUDA device, a test hook), COMPUTE task ith runs on
// worker ith (up to claim_word::kMaskTasks threads) and every thread takes part. When it may take
// nothing, nobody can tell how the CPU's share of a node is cut: any worker takes any task, runs
// use the workers the back-off leaves them, and the worker between rounds may also run small
// nodes of several tasks alone and join products over one input or an activation and the product
// by it into one round, as the current executor does, and run one token's attention as one round
// of tasks of whole heads (attention_round.h); the bytes are those of the plain split.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/exec/plan_rules.h"
#include "core/exec/round_engine.h"
#include "core/exec/round_plans.h"
#include "core/exec/worker_backoff.h"
#include "core/exec/worker_pool.h"
#include "core/process/numa.h"
#include "ggml_v3-cuda.h"
#include "otherarch/ggml_v3/attention_round.h"
#include "otherarch/ggml_v3/cpu/ops.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"
#include "otherarch/ggml_v3/op_table.h"
#include "otherarch/ggml_v3/policy.h"

using lectern::v3::op_table;
using lectern::v3::policy;

namespace {

using lectern::exec::kCacheLine;

thread_local std::atomic<int64_t> * t_node_counter = nullptr;
thread_local lectern::kernels::row_ranges * t_node_ranges = nullptr;

}  // namespace

std::atomic<int64_t> * ggml_v3_compute_node_counter(void) { return t_node_counter; }
lectern::kernels::row_ranges * ggml_v3_compute_node_ranges(void) { return t_node_ranges; }

// ---------------------------------------------------------------------------------------------
// Planning

int ggml_v3_get_n_tasks(struct ggml_v3_tensor * node, int n_threads) {
    const unsigned op = static_cast<unsigned>(node->op);
    if (op >= GGML_V3_OP_COUNT) {
        if (op != GGML_V3_OP_COUNT) {
            fprintf(stderr, "%s: op not implemented: ", "ggml_v3_get_n_tasks");
            fprintf(stderr, "%d\n", static_cast<int>(node->op));
        }
        GGML_V3_ASSERT(false);
    }
    return lectern::exec::tasks_by_rule<policy>(op_table[op].tasks, node, n_threads);
}

struct ggml_v3_cplan ggml_v3_graph_plan(const struct ggml_v3_cgraph * cgraph, int n_threads) {
    if (n_threads <= 0) {
        n_threads = GGML_V3_DEFAULT_N_THREADS;
    }
    size_t work_size = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        ggml_v3_tensor * node = cgraph->nodes[i];
        const int n_tasks = ggml_v3_get_n_tasks(node, n_threads);
        const lectern::v3::work_size_fn work = op_table[node->op].work_size;
        const size_t cur = work != nullptr ? work(node, n_tasks) : 0;
        if (cur > work_size) {
            work_size = cur;
        }
    }
    if (work_size > 0) {
        work_size += static_cast<size_t>(kCacheLine * (n_threads - 1));
    }
    ggml_v3_cplan plan;
    std::memset(&plan, 0, sizeof plan);
    plan.work_size = work_size;
    plan.n_threads = n_threads;
    return plan;
}

// ---------------------------------------------------------------------------------------------
// Execution

namespace {

// The back-off of this generation's runs (see core/exec/worker_backoff.h).
lectern::rounds::backoff_table g_backoff;

// The graph as the shared planners see it (core/exec/round_plans.h), and what decides how the
// executor may cut and join its nodes.
struct graph_view {
    using tensor = ggml_v3_tensor;
    static constexpr int kMaxSrc = GGML_V3_MAX_SRC;
    ggml_v3_cgraph * cgraph;
    int n_threads;
    // Whether the device may take no node at all (see the top of this file).
    bool cpu_only;

    tensor * const * nodes() const { return cgraph->nodes; }
    int n_nodes() const { return cgraph->n_nodes; }
    int n_tasks(tensor * node) const { return ggml_v3_get_n_tasks(node, n_threads); }
    bool runs_inline(const tensor * node) const {
        return cpu_only && lectern::exec::runs_inline<policy>(op_table[node->op].inlined, node);
    }
    bool is_product(const tensor * node) const { return node->op == GGML_V3_OP_MUL_MAT; }
    bool cpu_takes(tensor *) const { return cpu_only; }
    int product_run_length(int node_n, int n_tasks) const {
        if (!cpu_only || cgraph->nodes[node_n]->op != GGML_V3_OP_MUL_MAT) {
            return 1;
        }
        constexpr int kLongest = 8;
        int n = 1;
        while (n < kLongest && node_n + n < cgraph->n_nodes &&
               ggml_v3_get_n_tasks(cgraph->nodes[node_n + n], n_threads) == n_tasks) {
            ++n;
        }
        return ggml_v3_mul_mat_run_length(&cgraph->nodes[node_n], n);
    }
    int activation_run_length(int node_n) const {
        ggml_v3_tensor * node = cgraph->nodes[node_n];
        if (!cpu_only || node->op != GGML_V3_OP_UNARY ||
            lectern::exec::node_elements(node) <= lectern::exec::kInlineElements || node_n + 1 >= cgraph->n_nodes) {
            return 0;
        }
        return ggml_v3_act_mul_run_length(&cgraph->nodes[node_n], 2);
    }
    int first_rows(int m, int run_n, int ith, int n_tasks, size_t budget, ggml_v3_span * spans, int max_spans) const {
        return ggml_v3_mul_mat_first_rows(&cgraph->nodes[m], run_n, ith, n_tasks, budget, spans, max_spans);
    }
    size_t nbytes(const tensor * t) const { return ggml_v3_nbytes(t); }
};

// A run's state, shared by its workers: the round engine's words and this generation's.
struct compute_state_shared : lectern::exec::round_state {
    graph_view view;
    ggml_v3_cgraph * cgraph;
    const ggml_v3_cplan * cplan;
    // Timing of the node being run: not collected in this generation, kept at 0.
    int64_t perf_node_start_cycles;
    int64_t perf_node_start_time_us;
    // How many nodes from node_n the round runs and whether they are an activation and the
    // product by it; written with the round's description.
    alignas(kCacheLine) std::atomic<int> run_n;
    std::atomic<bool> run_act;
    // The round converts the input of the product at node_n, shared out among its tasks; the
    // product's COMPUTE is the next round.
    std::atomic<bool> run_convert;
    // The round is one token's attention (att), from node_n to att.last.
    std::atomic<bool> run_att;
    lectern::v3::attention_round att;
    int caller_result;
};

using serial_plan = lectern::exec::serial_plan<ggml_v3_span>;
using prefetch_plan = lectern::exec::prefetch_plan<ggml_v3_span>;

inline bool has_init(ggml_v3_op op) { return GGML_V3_OP_HAS_INIT[op]; }
inline bool has_finalize(ggml_v3_op op) { return GGML_V3_OP_HAS_FINALIZE[op]; }

// One phase of a node: the device first, the CPU kernel for a call it declines.
inline void run_phase(ggml_v3_compute_params * params, ggml_v3_tensor * node) {
    if (node->op == GGML_V3_OP_NONE) {
        return;
    }
    if (ggml_v3_offer_to_device(params, node)) {
        return;
    }
    ggml_v3_compute_forward(params, node);
}

inline bool ask_abort(const ggml_v3_cplan * cplan) {
    return cplan->abort_callback && cplan->abort_callback(cplan->abort_callback_data);
}

// A node the worker between rounds runs alone: every phase, as one task, and its run counted.
void run_all_phases(ggml_v3_compute_params * params, ggml_v3_tensor * node) {
    params->nth = 1;
    if (has_init(node->op)) {
        params->type = GGML_V3_TASK_INIT;
        run_phase(params, node);
    }
    params->type = GGML_V3_TASK_COMPUTE;
    run_phase(params, node);
    if (has_finalize(node->op)) {
        params->type = GGML_V3_TASK_FINALIZE;
        run_phase(params, node);
    }
    node->perf_runs++;
}

// Whether the worker between rounds runs node alone (a run the device may take nothing in).
bool runs_alone(ggml_v3_tensor * node, int n_threads) {
    return ggml_v3_get_n_tasks(node, n_threads) == 1 ||
           lectern::exec::runs_inline<policy>(op_table[node->op].inlined, node);
}

// Between rounds, in the worker that ended the round (worker 0 before the first), alone: FINALIZE
// of the nodes of the round that ended, then the nodes of one task (and, CPU only, the small ones)
// with all their phases, then INIT of the next node of several tasks, which it returns (n_nodes at
// the end or once the run is aborted).
int advance(compute_state_shared * shared, int node_n) {
    ggml_v3_cgraph * cgraph = shared->cgraph;
    const ggml_v3_cplan * cplan = shared->cplan;
    const graph_view & view = shared->view;
    const int n_threads = shared->n_threads;
    const int n_nodes = cgraph->n_nodes;
    ggml_v3_compute_params params = {GGML_V3_TASK_FINALIZE, 0, 0, cplan->work_size, cplan->work_data};
    if (node_n != -1 && shared->run_convert.load(std::memory_order_relaxed)) {
        // The input is converted: the product itself is the next round.
        shared->run_convert.store(false, std::memory_order_relaxed);
        shared->reset_work();
        if (!shared->abort_requested.load()) {
            return node_n;
        }
        shared->result.store(GGML_V3_EXIT_ABORTED);
        return n_nodes;
    }
    if (node_n != -1 && shared->run_att.load(std::memory_order_relaxed)) {
        // Every node of the attention is done; none has a FINALIZE phase, and the views among
        // them count as they do alone (those run before the round counted then).
        for (int k = node_n; k <= shared->att.last; ++k) {
            if (!lectern::v3::runs_before(shared->att, cgraph, k)) cgraph->nodes[k]->perf_runs++;
        }
        shared->run_att.store(false, std::memory_order_relaxed);
        node_n = shared->att.last;
    } else if (node_n != -1) {
        const int run_n = shared->run_n.load(std::memory_order_relaxed);
        for (int k = 0; k < run_n; ++k) {
            ggml_v3_tensor * node = cgraph->nodes[node_n + k];
            if (has_finalize(node->op)) {
                params.nth = ggml_v3_get_n_tasks(node, n_threads);
                run_phase(&params, node);
            }
            node->perf_runs++;
        }
        node_n += run_n - 1;
    }
    bool stop = shared->abort_requested.load();
    while (!stop && ++node_n < n_nodes) {
        ggml_v3_tensor * node = cgraph->nodes[node_n];
        const int n_tasks = ggml_v3_get_n_tasks(node, n_threads);
        shared->perf_node_start_cycles = 0;
        shared->perf_node_start_time_us = 0;
        params.nth = n_tasks;
        // A rotation of the keys, alone otherwise, may start the attention's round.
        if (n_tasks != 1 && view.cpu_only && (!view.runs_inline(node) || node->op == GGML_V3_OP_ROPE) &&
            lectern::v3::find_attention_round(cgraph, node_n, n_threads, &shared->att, runs_alone)) {
            // From the rotation of the keys or a copy into the value cache: the nodes up to the
            // scores that the tasks do not take first, alone.
            for (int k = node_n + 1; k < shared->att.kq; ++k) {
                if (lectern::v3::runs_before(shared->att, cgraph, k)) run_all_phases(&params, cgraph->nodes[k]);
            }
            shared->run_att.store(true, std::memory_order_relaxed);
            shared->run_act.store(false, std::memory_order_relaxed);
            shared->run_n.store(shared->att.last - node_n + 1, std::memory_order_relaxed);
            return node_n;
        }
        const int act_n = n_tasks != 1 ? view.activation_run_length(node_n) : 0;
        shared->run_act.store(act_n > 0, std::memory_order_relaxed);
        if (act_n > 0) {
            shared->run_n.store(act_n, std::memory_order_relaxed);
            return node_n;
        }
        if (n_tasks != 1 && !view.runs_inline(node)) {
            // Published to every worker, its INIT already done.
            const int run_n = view.product_run_length(node_n, n_tasks);
            params.type = GGML_V3_TASK_INIT;
            if (run_n == 1 && view.cpu_only && ggml_v3_mul_mat_init_splits(node, n_tasks)) {
                // A long input: its conversion is a round of all the tasks, not one worker's alone.
                shared->run_n.store(1, std::memory_order_relaxed);
                shared->run_convert.store(true, std::memory_order_relaxed);
                return node_n;
            }
            if (run_n > 1) {
                ggml_v3_mul_mat_run(&params, &cgraph->nodes[node_n], run_n);
            } else if (has_init(node->op)) {
                run_phase(&params, node);
            }
            shared->run_n.store(run_n, std::memory_order_relaxed);
            shared->reset_work();
            return node_n;
        }
        run_all_phases(&params, node);
        if (ask_abort(cplan)) {
            shared->abort_requested.store(true);
            stop = true;
        }
    }
    if (stop) {
        shared->result.store(GGML_V3_EXIT_ABORTED);
    }
    return n_nodes;
}

// COMPUTE task `task` of the round.
void run_task(compute_state_shared * shared, int node_n, int task, int n_tasks) {
    ggml_v3_cgraph * cgraph = shared->cgraph;
    const ggml_v3_cplan * cplan = shared->cplan;
    ggml_v3_compute_params params = {GGML_V3_TASK_COMPUTE, task, n_tasks, cplan->work_size, cplan->work_data};
    const int run_n = shared->run_n.load(std::memory_order_relaxed);
    if (shared->run_att.load(std::memory_order_relaxed)) {
        lectern::v3::run_attention_task(shared->att, cgraph, task);
    } else if (shared->run_convert.load(std::memory_order_relaxed)) {
        params.type = GGML_V3_TASK_INIT;
        ggml_v3_mul_mat_init_part(&params, cgraph->nodes[node_n]);
    } else if (shared->run_act.load(std::memory_order_relaxed)) {
        ggml_v3_act_mul_run(&params, &cgraph->nodes[node_n], run_n);
    } else if (run_n > 1) {
        ggml_v3_mul_mat_run(&params, &cgraph->nodes[node_n], run_n);
    } else {
        run_phase(&params, cgraph->nodes[node_n]);
    }
}

// The v3 phase protocol, as the round engine drives it.
struct protocol {
    using span = ggml_v3_span;
    compute_state_shared * shared;

    int advance(int node_n) { return ::advance(shared, node_n); }
    lectern::exec::round_shape open_round(int node_n, int) {
        if (shared->run_att.load(std::memory_order_relaxed)) {
            // The heads are counted out (there may be more tasks than workers).
            return {shared->att.n_tasks(), false};
        }
        return {ggml_v3_get_n_tasks(shared->cgraph->nodes[node_n], shared->n_threads), shared->mask_claims};
    }
    void run_task(int node_n, int task, int n_tasks) { ::run_task(shared, node_n, task, n_tasks); }
    bool ask_abort() { return ::ask_abort(shared->cplan); }
    void round_ended(int) {}
    void plan_wait(int node_n, int ith, serial_plan * serial, prefetch_plan * plan) {
        const int run_n = shared->run_n.load(std::memory_order_relaxed);
        if (shared->run_convert.load(std::memory_order_relaxed)) {
            // The same product comes next.
            lectern::exec::plan_next_products(shared->view, node_n, ith, plan);
        } else {
            lectern::exec::plan_serial_nodes(shared->view, node_n, run_n, serial);
            lectern::exec::plan_next_products(shared->view, node_n + run_n, ith, plan);
        }
    }
    bool enter_round(int, int, int) { return true; }
    void pin(int ith) { lectern::core::numa_pin_worker(policy::numa(), ith, shared->n_workers); }
};

void worker_job(void * arg, int ith) {
    compute_state_shared * shared = static_cast<compute_state_shared *>(arg);
    std::atomic<int64_t> * outer = t_node_counter;
    lectern::kernels::row_ranges * outer_ranges = t_node_ranges;
    t_node_counter = &shared->node_counter;
    t_node_ranges = &shared->node_ranges;
    protocol p{shared};
    int64_t tasks = 0;
    const int result = lectern::exec::run_worker(shared, p, ith, &tasks);
    t_node_counter = outer;
    t_node_ranges = outer_ranges;
    if (ith == 0) {
        shared->caller_result = result;
    }
}

}  // namespace

int ggml_v3_graph_compute(struct ggml_v3_cgraph * cgraph, struct ggml_v3_cplan * cplan) {
    GGML_V3_ASSERT(cplan);
    GGML_V3_ASSERT(cplan->n_threads > 0);
    if (cplan->work_size > 0) {
        GGML_V3_ASSERT(cplan->work_data);
    }
    const int n_threads = cplan->n_threads;
    const graph_view view = {cgraph, n_threads, !ggml_v3_device_may_take()};
    // Every thread takes part, each taking its own task, when the workers are pinned node by node
    // (worker ith on the node of ith / ceil(n_threads / nodes)) and when a device watches the tasks.
    const bool own = lectern::core::numa_is_numa(policy::numa()) || !view.cpu_only;
    const lectern::exec::worker_choice choice =
        lectern::exec::choose_workers(g_backoff, n_threads, own, own || lectern::exec::is_batch(view), 0, true);
    const int64_t t0 = choice.watch ? lectern::spin::clock_ns() : 0;

    compute_state_shared shared;
    shared.start(cgraph->n_nodes, n_threads, choice.n_workers, choice.own_tasks, false);
    shared.view = view;
    shared.cgraph = cgraph;
    shared.cplan = cplan;
    shared.perf_node_start_cycles = 0;
    shared.perf_node_start_time_us = 0;
    shared.run_n.store(1);
    shared.run_act.store(false);
    shared.run_convert.store(false);
    shared.run_att.store(false);
    shared.result.store(GGML_V3_EXIT_SUCCESS);
    shared.caller_result = GGML_V3_EXIT_SUCCESS;
    lectern::exec::worker_reports reports(choice.n_workers, choice.watch);
    shared.reports = reports.get();

    // Worker 0 is the calling thread; the others come from the parked workers.
    static constexpr lectern::core::check_site kSite{policy::assert_prefix, policy::assert_file};
    lectern::pool::run(choice.n_workers, worker_job, &shared, kSite);

    if (choice.watch) reports.record(g_backoff, n_threads, lectern::spin::clock_ns() - t0);
    lectern::core::numa_unpin_caller(policy::numa());

    cgraph->perf_runs++;
    return shared.caller_result;
}

void ggml_v3_graph_compute_with_ctx(struct ggml_v3_context * ctx, struct ggml_v3_cgraph * cgraph, int n_threads) {
    ggml_v3_cplan cplan = ggml_v3_graph_plan(cgraph, n_threads);
    ggml_v3_object * obj = ggml_v3_new_object(ctx, GGML_V3_OBJECT_WORK_BUFFER, cplan.work_size);
    if (!obj) {
        // The pool has said why; the graph is not computed without its work buffer.
        return;
    }
    cplan.work_data = static_cast<uint8_t *>(ggml_v3_get_mem_buffer(ctx)) + obj->offs;
    ggml_v3_graph_compute(cgraph, &cplan);
}
