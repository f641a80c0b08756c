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

// The per-phase hook offered every phase before the CPU dispatcher (the CUDA backend's
// ggml_cuda_compute_forward by default); returns true when it took the phase.
typedef bool (*ggml_forward_hook_t)(struct ggml_compute_params * params, struct ggml_tensor * node);
// Replaces the hook (null restores the default); returns the previous one.
ggml_forward_hook_t ggml_set_forward_hook(ggml_forward_hook_t hook);

#ifdef __cplusplus
// While a graph runs, in every worker: a counter shared by the tasks of the node being run, zero
// when the node is published, so that a kernel can hand its work out in chunks to whichever task
// is free (a task the system has descheduled then holds up one chunk, not a fixed share). Null when
// a kernel is called outside a graph run.
std::atomic<int64_t> * ggml_compute_node_counter(void);
#endif

// NUMA discovery below a given sysfs root ("/sys/devices/system" normally) and balancing file
// ("/proc/sys/kernel/numa_balancing"), so that other layouts can be examined.
void ggml_numa_init_at(const char * sysfs_root, const char * balancing_path);
// Forgets the discovered layout, as the first ggml_init of the process does.
void ggml_numa_clear(void);
