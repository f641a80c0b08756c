// NUMA discovery and worker pinning, for every tensor-library generation: each keeps its own
// layout record (up to 8 nodes with up to 512 CPU numbers each, then the node and CPU counts) and
// hands it to these functions.
//
// A record type R has the members
//     struct { uint32_t cpus[MAX_CPUS]; uint32_t n_cpus; } nodes[MAX_NODES];
//     uint32_t n_nodes;     // nodes found (0: discovery not run or no NUMA)
//     uint32_t total_cpus;  // CPUs found
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace lectern::core {

// Whether a file or folder exists.
bool path_exists(const char * path);

// Sets the calling thread's affinity to the listed CPUs (a mask of total_cpus bits); a refusal is
// a warning on stderr and the thread runs on unpinned.
void set_thread_affinity(const uint32_t * cpus, uint32_t n_cpus, uint32_t total_cpus);

// Gives the calling thread back CPUs 0 to total_cpus - 1.
void clear_thread_affinity(uint32_t total_cpus);

template <typename R>
bool numa_is_numa(const R & numa) {
    return numa.n_nodes > 1;
}

// Reads the layout below sysfs_root ("/sys/devices/system": node/nodeN, cpu/cpuN and
// node/nodeN/cpuM), once: a record that already holds nodes is left as it is, with
// "<fn_prefix>numa_init: NUMA already initialized" on stderr. With several nodes, a first line
// of balancing_path other than "0\n" warns on stdout that automatic balancing is on.
template <typename R>
void numa_discover(R & numa, const char * fn_prefix, const char * sysfs_root, const char * balancing_path) {
    constexpr uint32_t max_nodes = sizeof numa.nodes / sizeof numa.nodes[0];
    constexpr uint32_t max_cpus = sizeof numa.nodes[0].cpus / sizeof numa.nodes[0].cpus[0];
    if (numa.n_nodes > 0) {
        fprintf(stderr, "%snuma_init: NUMA already initialized\n", fn_prefix);
        return;
    }
    char path[512];
    uint32_t n_nodes = 0;
    while (n_nodes < max_nodes) {
        snprintf(path, sizeof path, "%s/node/node%u", sysfs_root, n_nodes);
        if (!path_exists(path)) {
            break;
        }
        ++n_nodes;
    }
    uint32_t total_cpus = 0;
    while (total_cpus < max_cpus) {
        snprintf(path, sizeof path, "%s/cpu/cpu%u", sysfs_root, total_cpus);
        if (!path_exists(path)) {
            break;
        }
        ++total_cpus;
    }
    if (n_nodes < 1 || total_cpus < 1) {
        numa.n_nodes = 0;
        return;
    }
    numa.n_nodes = n_nodes;
    numa.total_cpus = total_cpus;
    for (uint32_t n = 0; n < n_nodes; ++n) {
        auto & node = numa.nodes[n];
        node.n_cpus = 0;
        for (uint32_t c = 0; c < total_cpus; ++c) {
            snprintf(path, sizeof path, "%s/node/node%u/cpu%u", sysfs_root, n, c);
            if (path_exists(path)) {
                node.cpus[node.n_cpus++] = c;
            }
        }
    }
    if (numa_is_numa(numa)) {
        FILE * fp = fopen(balancing_path, "r");
        if (fp) {
            char buf[42];
            if (fgets(buf, sizeof buf, fp) && strcmp(buf, "0\n") != 0) {
                printf("WARNING: /proc/sys/kernel/numa_balancing is enabled, this has been observed to impair performance\n");
            }
            fclose(fp);
        }
    }
}

// Pins worker ith of n_threads to its node's CPUs: ceil(n_threads / n_nodes) workers per node, in
// order. Nothing happens without NUMA.
template <typename R>
void numa_pin_worker(const R & numa, int ith, int n_threads) {
    if (!numa_is_numa(numa)) {
        return;
    }
    const uint32_t n_nodes = numa.n_nodes;
    const uint32_t per_node = (static_cast<uint32_t>(n_threads) + n_nodes - 1) / n_nodes;
    const uint32_t node_num = static_cast<uint32_t>(ith) / per_node;
    if (node_num >= n_nodes) {
        return;
    }
    const auto & node = numa.nodes[node_num];
    set_thread_affinity(node.cpus, node.n_cpus, numa.total_cpus);
}

// Gives the calling thread (worker 0 at the end of a run) every CPU back. Nothing happens without
// NUMA.
template <typename R>
void numa_unpin_caller(const R & numa) {
    if (!numa_is_numa(numa)) {
        return;
    }
    clear_thread_affinity(numa.total_cpus);
}

}  // namespace lectern::core
