// Internal interfaces of the graph planner and executor, shared with the CPU dispatcher and
// the tests (not part of the public ABI).
#pragma once

#include "ggml/ggml-impl.h"

#ifdef __cplusplus
#include <atomic>
#include <cstdint>
#endif

// Number of tasks that share a node's work on n_threads threads.
int ggml_get_n_tasks(struct ggml_tensor * node, int n_threads);

// Computes one phase of one node on the CPU for the task in params.
void ggml_compute_node_cpu(struct ggml_compute_params * params, struct ggml_tensor * node);

// A test hook offered every phase of every node before the CPU dispatcher, in place of the device
// backend's hooks record (ggml/device_hooks.h); returns true when it took the phase. While one is
// set the executor joins no nodes into one round, as for a device that may take any node.
typedef bool (*ggml_forward_hook_t)(struct ggml_compute_params * params, struct ggml_tensor * node);
// Replaces the hook (null gives the nodes back to the device backend's record, if any); returns
// the previous one.
ggml_forward_hook_t ggml_set_forward_hook(ggml_forward_hook_t hook);

#ifdef __cplusplus
// While a graph runs, in every worker: a counter shared by the tasks of the node being run, zero
// when the node is published, so that a kernel can hand its work out in chunks to whichever task
// is free (a task the system has descheduled then holds up one chunk, not a fixed share). Null when
// a kernel is called outside a graph run.
std::atomic<int64_t> * ggml_compute_node_counter(void);
// The owned row ranges of the round being run, reset when it is published, through which the
// matrix products share out their weight rows (core/kernels/row_ranges.h); null outside a run.
namespace lectern::kernels {
struct row_ranges;
}
lectern::kernels::row_ranges * ggml_compute_node_ranges(void);
#endif

// Counters of this process's graph runs, for benchmarks and tests. A round is one publication of
// work to the workers (a node, or nodes joined into one round) that ends when its last task ends;
// the nodes worker 0 runs alone between rounds make none.
struct ggml_compute_counters {
    int64_t runs;
    int64_t rounds;
    int64_t product_rounds;  // rounds of matrix products (with fused ones that end in products) and
                             // the product and attention stages of chained rounds
    int64_t tasks;           // tasks run in rounds
    // With timing on (ggml_compute_set_timing): the wall time of the runs, and the part of it from
    // the publication of a product round (the end of a fused round's first stage; in a chained
    // round, the opening of each product or attention stage) to the end of its last task.
    int64_t run_ns;
    int64_t product_ns;
    // Tasks the stalled worker of ggml_compute_set_stall took.
    int64_t stalled_tasks;
    // The most workers a run used.
    int64_t max_workers;
    // Fused groups of nodes run (see ggml_compute_set_fusion), each a round of its own or a stage
    // of a chained round.
    int64_t fused_rounds;
    // Rounds that chain the parts of several rounds, and the nodes between them, as stages of one
    // (see ggml_compute_set_chaining).
    int64_t chained_rounds;
};
void ggml_compute_counters_get(struct ggml_compute_counters * out);
void ggml_compute_counters_reset(void);
void ggml_compute_set_timing(bool on);

// A test seam: worker ith (0 is the calling thread) sleeps ns nanoseconds each time a round starts,
// before it looks for a task, as a worker the system had descheduled would (ns 0: no worker); in
// a chained round instead after it takes its first task of each stage and before it runs nodes
// beside a stage's tasks, as a worker descheduled in the middle of its work would (the others
// then wait for that work alone).
void ggml_compute_set_stall(int ith, int64_t ns);

// Whether runs use fewer workers than asked while the system keeps descheduling them (on by
// default); off, every run uses the thread count of its plan. Returns the previous setting.
bool ggml_compute_set_backoff(bool on);
// Whether runs fuse small nodes into the rounds around them (a cache write or an activation into
// the round of the product after it, a single token's attention into one round of its heads; on
// by default). Results are the same bytes either way. Returns the previous setting.
bool ggml_compute_set_fusion(bool on);
// Whether runs with fusion on also chain consecutive rounds of a decode step (products of one
// column, attentions, the small parallel nodes between them) as stages of one round, the nodes
// between the stages run by the worker that ends a stage (on by default). Results are the same
// bytes either way. Returns the previous setting.
bool ggml_compute_set_chaining(bool on);
// Caps the workers of every run at n (0: no cap), for tests and benchmarks.
void ggml_compute_set_max_workers(int n);
// The workers the next run of n_threads threads would use.
int ggml_compute_backoff_workers(int n_threads);

// NUMA discovery below a given sysfs root ("/sys/devices/system" normally) and balancing file
// ("/proc/sys/kernel/numa_balancing"), so that other layouts can be examined.
void ggml_numa_init_at(const char * sysfs_root, const char * balancing_path);
// Forgets the discovered layout, as the first ggml_init of the process does.
void ggml_numa_clear(void);
