// Graph planning and threaded execution of v3 graphs: task counts and work sizes by the operation
// table's rules, and the v3 phase protocol driven over the protocol-free executor machinery of
// core/exec (parked workers, the arrival barrier of rounds, spin-then-yield waits, prefetching
// while waiting).
//
// The protocol, per node: the device is offered every phase first, by every task that runs it;
// INIT runs once, as task 0, before any COMPUTE task; the COMPUTE tasks run in parallel, task ith
// on worker ith; FINALIZE runs once, as task 0, after every COMPUTE task has returned; a node of
// one task runs all its phases on the worker that runs the serial part, worker 0, without waking
// the others. Each completed node counts one run.
//
// When the device may take nothing (no v3 CUDA device, no test hook), nobody can tell how the
// CPU's share of a node is cut, and worker 0 may also run small nodes of several tasks alone and
// join products over one input or an activation and the product by it into one round, as the
// current executor does; the bytes are those of the plain split.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/exec/plan_rules.h"
#include "core/exec/round_barrier.h"
#include "core/exec/worker_pool.h"
#include "core/process/numa.h"
#include "ggml_v3-cuda.h"
#include "otherarch/ggml_v3/cpu/ops.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"
#include "otherarch/ggml_v3/op_table.h"
#include "otherarch/ggml_v3/policy.h"

using lectern::v3::op_table;
using lectern::v3::policy;

namespace {

using lectern::exec::kCacheLine;

thread_local std::atomic<int64_t> * t_node_counter = nullptr;

}  // namespace

std::atomic<int64_t> * ggml_v3_compute_node_counter(void) { return t_node_counter; }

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

using lectern::exec::arrival_flag;
using lectern::exec::advance_generation;
using lectern::exec::arrive;
using lectern::exec::collect_arrivals;
using lectern::exec::wait_generation;
using prefetch_plan = lectern::exec::prefetch_spans<4, ggml_v3_span>;
using serial_plan = lectern::exec::prefetch_spans<48, ggml_v3_span>;

struct compute_state_shared {
    ggml_v3_cgraph * cgraph;
    const ggml_v3_cplan * cplan;
    int n_threads;
    // Whether the device may take no node at all (see the top of this file).
    bool cpu_only;
    // Timing of the node being run: not collected in this generation, kept at 0.
    int64_t perf_node_start_cycles;
    int64_t perf_node_start_time_us;
    arrival_flag * arrived;
    // Published by worker 0: the node to run (-1 before the first), how many nodes from it the
    // round runs and whether they are an activation and the product by it, and the round number.
    alignas(kCacheLine) std::atomic<int> node_n;
    std::atomic<int> run_n;
    std::atomic<bool> run_act;
    // The round converts the input of the product at node_n, shared out among its tasks; the
    // product's COMPUTE is the next round.
    std::atomic<bool> run_convert;
    std::atomic<int> generation;
    alignas(kCacheLine) std::atomic<int> sleepers;
    std::atomic<int> master_asleep;
    std::atomic<int> master_word;
    // Set once by any worker whose abort check answered true: no node starts after worker 0 has
    // seen it, and the run returns GGML_V3_EXIT_ABORTED.
    std::atomic<bool> aborted;
    alignas(kCacheLine) std::atomic<int64_t> node_counter;
    int caller_result;
};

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

bool runs_inline(const compute_state_shared * shared, const ggml_v3_tensor * node) {
    return shared->cpu_only && lectern::exec::runs_inline<policy>(op_table[node->op].inlined, node);
}

int product_run_length(const compute_state_shared * shared, int node_n, int n_tasks) {
    ggml_v3_cgraph * cgraph = shared->cgraph;
    if (!shared->cpu_only || cgraph->nodes[node_n]->op != GGML_V3_OP_MUL_MAT) {
        return 1;
    }
    constexpr int kLongest = 8;
    int n = 1;
    while (n < kLongest && node_n + n < cgraph->n_nodes &&
           ggml_v3_get_n_tasks(cgraph->nodes[node_n + n], shared->n_threads) == n_tasks) {
        ++n;
    }
    return ggml_v3_mul_mat_run_length(&cgraph->nodes[node_n], n);
}

int activation_run_length(const compute_state_shared * shared, int node_n) {
    ggml_v3_cgraph * cgraph = shared->cgraph;
    ggml_v3_tensor * node = cgraph->nodes[node_n];
    if (!shared->cpu_only || node->op != GGML_V3_OP_UNARY ||
        lectern::exec::node_elements(node) <= lectern::exec::kInlineElements || node_n + 1 >= cgraph->n_nodes) {
        return 0;
    }
    return ggml_v3_act_mul_run_length(&cgraph->nodes[node_n], 2);
}

// A worker waiting for the next round fetches the first weight rows it will read when that round
// is a matrix product.
void plan_next_products(compute_state_shared * shared, int from, int ith, prefetch_plan * plan) {
    constexpr size_t kBudget = 32 << 10;
    constexpr int kLookAhead = 32;
    plan->clear();
    if (!shared->cpu_only) return;
    ggml_v3_cgraph * cgraph = shared->cgraph;
    for (int m = from; m < cgraph->n_nodes && m < from + kLookAhead; ++m) {
        ggml_v3_tensor * node = cgraph->nodes[m];
        const int n_tasks = ggml_v3_get_n_tasks(node, shared->n_threads);
        if (n_tasks == 1 || runs_inline(shared, node)) {
            continue;
        }
        if (node->op == GGML_V3_OP_MUL_MAT && ith < n_tasks) {
            plan->n = ggml_v3_mul_mat_first_rows(&cgraph->nodes[m], product_run_length(shared, m, n_tasks), ith,
                                                 n_tasks, kBudget, plan->spans, prefetch_plan::kMaxSpans);
        }
        return;
    }
}

bool written_by(const ggml_v3_tensor * t, ggml_v3_tensor * const * run, int run_n) {
    for (int k = 0; k < run_n; ++k) {
        if (t == run[k] || (t->view_src != nullptr && t->view_src == run[k])) return true;
    }
    return false;
}

// Worker 0, waiting for the others, fetches the records of the nodes it then runs alone and the
// small inputs of those nodes that the round does not write.
void plan_serial_nodes(compute_state_shared * shared, int node_n, int run_n, serial_plan * plan) {
    constexpr size_t kSmallInput = 16 << 10;
    constexpr int kLookAhead = 24;
    plan->clear();
    ggml_v3_cgraph * cgraph = shared->cgraph;
    ggml_v3_tensor * const * run = &cgraph->nodes[node_n];
    for (int m = node_n + run_n; m < cgraph->n_nodes && m < node_n + run_n + kLookAhead; ++m) {
        ggml_v3_tensor * node = cgraph->nodes[m];
        if (!plan->add(node, sizeof(ggml_v3_tensor))) return;
        const bool serial = ggml_v3_get_n_tasks(node, shared->n_threads) == 1 || runs_inline(shared, node);
        for (int j = 0; j < GGML_V3_MAX_SRC; ++j) {
            const ggml_v3_tensor * src = node->src[j];
            if (src == nullptr) continue;
            if (!plan->add(src, sizeof(ggml_v3_tensor))) return;
            if (serial && src->data != nullptr && ggml_v3_nbytes(src) <= kSmallInput && !written_by(src, run, run_n) &&
                !plan->add(src->data, ggml_v3_nbytes(src))) {
                return;
            }
        }
        if (!serial) return;
    }
}

// Worker 0 between rounds, alone: FINALIZE of the nodes of the round that ended, then the nodes
// of one task (and, CPU only, the small ones) with all their phases, then INIT of the next node
// of several tasks, which it returns (n_nodes at the end or once the run is aborted).
int advance(compute_state_shared * shared, int node_n) {
    ggml_v3_cgraph * cgraph = shared->cgraph;
    const ggml_v3_cplan * cplan = shared->cplan;
    const int n_threads = shared->n_threads;
    const int n_nodes = cgraph->n_nodes;
    ggml_v3_compute_params params = {GGML_V3_TASK_FINALIZE, 0, 0, cplan->work_size, cplan->work_data};
    if (node_n != -1 && shared->run_convert.load(std::memory_order_relaxed)) {
        // The input is converted: the product itself is the next round.
        shared->run_convert.store(false, std::memory_order_relaxed);
        shared->node_counter.store(0);
        return shared->aborted.load() ? n_nodes : node_n;
    }
    if (node_n != -1) {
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
    bool stop = shared->aborted.load();
    while (!stop && ++node_n < n_nodes) {
        ggml_v3_tensor * node = cgraph->nodes[node_n];
        const int n_tasks = ggml_v3_get_n_tasks(node, n_threads);
        shared->perf_node_start_cycles = 0;
        shared->perf_node_start_time_us = 0;
        params.nth = n_tasks;
        const int act_n = n_tasks != 1 ? activation_run_length(shared, node_n) : 0;
        shared->run_act.store(act_n > 0, std::memory_order_relaxed);
        if (act_n > 0) {
            shared->run_n.store(act_n, std::memory_order_relaxed);
            return node_n;
        }
        if (n_tasks != 1 && !runs_inline(shared, node)) {
            // Published to every worker, its INIT already done.
            const int run_n = product_run_length(shared, node_n, n_tasks);
            params.type = GGML_V3_TASK_INIT;
            if (run_n == 1 && shared->cpu_only && ggml_v3_mul_mat_init_splits(node, n_tasks)) {
                // A long input: its conversion is a round of all the tasks, not worker 0's alone.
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
            shared->node_counter.store(0);
            return node_n;
        }
        // All phases here, as one task.
        params.nth = 1;
        if (has_init(node->op)) {
            params.type = GGML_V3_TASK_INIT;
            run_phase(&params, node);
        }
        params.type = GGML_V3_TASK_COMPUTE;
        run_phase(&params, node);
        if (has_finalize(node->op)) {
            params.type = GGML_V3_TASK_FINALIZE;
            run_phase(&params, node);
        }
        node->perf_runs++;
        if (ask_abort(cplan)) {
            shared->aborted.store(true);
            stop = true;
        }
    }
    return n_nodes;
}

int worker_loop(compute_state_shared * shared, int ith) {
    ggml_v3_cgraph * cgraph = shared->cgraph;
    const ggml_v3_cplan * cplan = shared->cplan;
    const int n_threads = shared->n_threads;
    const int n_nodes = cgraph->n_nodes;

    lectern::core::numa_pin_worker(policy::numa(), ith, n_threads);

    int node_n = -1;
    int rounds = 0;
    prefetch_plan plan;
    serial_plan serial;
    int next_from = -1;

    for (;;) {
        // Every worker asks at the end of each round. One told to stop still takes part in the
        // round's barrier, so nobody waits for a round that never comes; worker 0 then publishes
        // the end instead of another node.
        if (ask_abort(cplan)) {
            shared->aborted.store(true);
        }

        if (ith == 0) {
            serial.clear();
            if (node_n >= 0) {
                plan_serial_nodes(shared, node_n, shared->run_n.load(std::memory_order_relaxed), &serial);
            }
            collect_arrivals(shared, rounds + 1, &serial);
            node_n = advance(shared, node_n);
            shared->node_n.store(node_n);
            advance_generation(shared, rounds + 1);
        } else {
            arrive(shared, ith, rounds + 1);
            if (next_from >= 0) {
                plan_next_products(shared, next_from, ith, &plan);
            }
            wait_generation(shared, rounds, &plan);
            plan.clear();
            node_n = shared->node_n.load();
        }
        ++rounds;

        if (node_n >= n_nodes) {
            return shared->aborted.load() ? GGML_V3_EXIT_ABORTED : GGML_V3_EXIT_SUCCESS;
        }

        ggml_v3_tensor * node = cgraph->nodes[node_n];
        const int n_tasks = ggml_v3_get_n_tasks(node, n_threads);
        if (ith < n_tasks) {
            ggml_v3_compute_params params = {GGML_V3_TASK_COMPUTE, ith, n_tasks, cplan->work_size, cplan->work_data};
            const int run_n = shared->run_n.load(std::memory_order_relaxed);
            if (shared->run_convert.load(std::memory_order_relaxed)) {
                params.type = GGML_V3_TASK_INIT;
                ggml_v3_mul_mat_init_part(&params, node);
            } else if (shared->run_act.load(std::memory_order_relaxed)) {
                ggml_v3_act_mul_run(&params, &cgraph->nodes[node_n], run_n);
            } else if (run_n > 1) {
                ggml_v3_mul_mat_run(&params, &cgraph->nodes[node_n], run_n);
            } else {
                run_phase(&params, node);
            }
        }
        // After a conversion round the same product comes again.
        next_from = shared->run_convert.load(std::memory_order_relaxed) ? node_n
                                                                        : node_n + shared->run_n.load(std::memory_order_relaxed);
    }
}

void worker_job(void * arg, int ith) {
    compute_state_shared * shared = static_cast<compute_state_shared *>(arg);
    std::atomic<int64_t> * outer = t_node_counter;
    t_node_counter = &shared->node_counter;
    const int result = worker_loop(shared, ith);
    t_node_counter = outer;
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

    compute_state_shared shared;
    shared.cgraph = cgraph;
    shared.cplan = cplan;
    shared.n_threads = n_threads;
    shared.cpu_only = !ggml_v3_device_may_take();
    shared.perf_node_start_cycles = 0;
    shared.perf_node_start_time_us = 0;
    shared.node_n.store(-1);
    shared.run_n.store(1);
    shared.run_act.store(false);
    shared.run_convert.store(false);
    shared.generation.store(0);
    shared.sleepers.store(0);
    shared.master_asleep.store(0);
    shared.master_word.store(0);
    shared.aborted.store(false);
    shared.node_counter.store(0);
    shared.caller_result = GGML_V3_EXIT_SUCCESS;

    lectern::exec::arrival_records flags(n_threads);
    shared.arrived = flags.get();

    // Worker 0 is the calling thread; the others come from the parked workers.
    static constexpr lectern::core::check_site kSite{policy::assert_prefix, policy::assert_file};
    lectern::pool::run(n_threads, worker_job, &shared, kSite);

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
