// Rounds that run more than one node: which nodes of a graph the executor fuses into one round,
// decided from the graph's shape before a run, and the per-head work of a single token's
// attention.
//
// Two kinds of fusion, both keeping every node's result and bytes as it has them alone:
// - A staged round: a small parallel node (a cache write, an activation and the product by it)
//   and the round that follows it (a matrix product, or an attention) as one publication. The
//   tasks of the first stage are taken first; every worker waits for them to end inside the round
//   and goes on to the tasks of the second, so no worker runs the hand-over alone.
// - An attention round: the scores, their soft-max, the product by the values and the copy that
//   merges the heads, for one token, as one task per head. A head's chain reads only its own
//   rows, so the heads need no barrier between these nodes.
//
// Only nodes a device declines are fused (ask the device record before fusing). A graph the
// scheduler cuts for an eval callback ends at the node the callback wants, so no fusion crosses it.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml/device_hooks.h"
#include "ggml/ggml-impl.h"

namespace lectern::fusion {

// What the executor knows of its own rounds, for the planner to pair them.
struct executor_rules {
    const ggml_device_hooks * hooks;
    int n_threads;
    // A node worker 0 runs alone between rounds.
    bool (*runs_inline)(const ggml_tensor * node);
    // The products from node_n that share one round (1: alone).
    int (*product_run_length)(const ggml_device_hooks * hooks, ggml_cgraph * cgraph, int node_n, int n_threads,
                              int n_tasks);
    // An activation and the product by it from node_n (2), else 0.
    int (*activation_run_length)(const ggml_device_hooks * hooks, ggml_cgraph * cgraph, int node_n);
};

// The nodes of one attention for a single token: scores kq = K x q per head, their soft-max,
// kqv = V x soft-max, and (when present) the permutation and copy that lay the heads side by side.
struct attention {
    int kq = -1, sm = -1, kqv = -1, perm = -1, cont = -1;
    int n_heads = 0;
    // The query converted for the scores before the round starts (convert_attention_query), into
    // q_work (q_bytes): a head's results may then lie on the query of another.
    bool q_converted = false;
    size_t q_bytes = 0, q_row_bytes = 0;
    char * q_work = nullptr;
    // The work buffer of one head's chain.
    size_t work_bytes = 0;
};

enum class part_kind : uint8_t { node, act_run, product_run, attention };

struct part {
    part_kind kind = part_kind::node;
    int first = -1;   // its first node
    int n = 1;        // nodes of a run
    int n_tasks = 1;  // tasks: the node's own split, or the heads of an attention
};

// One fused round over the nodes [first, last] of the graph: an optional first stage, then the
// main part. Nodes in the range that belong to neither are views (they compute nothing).
struct group {
    int first = -1, last = -1;
    bool staged = false;
    part a;  // the first stage (staged only)
    part b;
    attention att;  // b.kind == attention
};

// The fused rounds of one graph, found before its run.
class plan {
public:
    void build(const executor_rules & rules, ggml_cgraph * cgraph);
    // The group whose round starts at node_n, or null.
    const group * at(int node_n) const {
        return node_n >= 0 && node_n < static_cast<int>(start_.size()) && start_[node_n] >= 0 ? &groups_[start_[node_n]]
                                                                                                : nullptr;
    }
    int size() const { return static_cast<int>(groups_.size()); }

private:
    std::vector<group> groups_;
    std::vector<int> start_;
    std::vector<char> query_;
};

// Converts the query of an attention for its scores, before its round (when q_converted).
void convert_attention_query(const attention & att, ggml_cgraph * cgraph);

// Head h of an attention, for the calling thread alone: the chain of its nodes on the head's rows,
// each node's kernel as one task, with a work buffer of this thread's.
void run_attention_head(const attention & att, ggml_cgraph * cgraph, int h);

// Whether runs fuse nodes (on by default); returns the previous setting.
bool set_enabled(bool on);
bool enabled();

}  // namespace lectern::fusion
