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
#endif

// NUMA discovery below a given sysfs root ("/sys/devices/system" normally) and balancing file
// ("/proc/sys/kernel/numa_balancing"), so that other layouts can be examined.
void ggml_numa_init_at(const char * sysfs_root, const char * balancing_path);
// Forgets the discovered layout, as the first ggml_init of the process does.
void ggml_numa_clear(void);
