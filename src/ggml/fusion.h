// Rounds that run more than one node: which nodes of a graph the executor fuses into one round,
// decided from the graph's shape before a run, and the per-head work of a single token's
// attention.
//
// Three kinds of fusion, each keeping every node's result and bytes as it has them alone:
// - A staged round: a small parallel node (a cache write, an activation and the product by it)
//   and the round that follows it (a matrix product, or an attention) as one publication. The
//   tasks of the first stage are taken first; every worker waits for them to end inside the round
//   and goes on to the tasks of the second, so no worker runs the hand-over alone.
// - An attention round: the scores, their soft-max, the product by the values and the copy that
//   merges the heads, for one token, as one task per few heads of one group (heads that read the
//   same keys and values). A head's chain reads only its own rows, so the heads need no barrier
//   between these nodes. At long contexts the round goes in phases instead (see attention), each
//   phase's tasks waiting only for those whose results they read.
// - A chained round (see chain): the parts of the rounds of a decode step one after the other,
//   fused or not, as stages of one publication; the worker whose task ends a stage runs the
//   nodes up to the next stage alone and opens it, so a layer's rounds cost no hand-over through
//   the round engine.
//
// Only nodes a device declines are fused (ask the device record before fusing). A graph the
// scheduler cuts for an eval callback ends at the node the callback wants, so no fusion crosses it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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

// What the tasks of a phased attention (see attention) count as they end, for the tasks of the
// next phase to wait on. The last task of the round sets them back to zero for the next run.
struct phase_counters {
    struct alignas(64) counter {
        std::atomic<int> n{0};
    };
    counter scores;   // score tasks ended
    counter values;   // value tasks ended
    std::unique_ptr<counter[]> groups;  // soft-max tasks ended, by group of the values
};

// The nodes of one attention for a single token: scores kq = K x q per head, their soft-max,
// kqv = V x soft-max, and (when present) the permutation and copy that lay the heads side by side.
struct attention {
    int kq = -1, sm = -1, kqv = -1, perm = -1, cont = -1;
    int n_heads = 0;
    // Heads of one group (the same keys and values) each task takes: n_heads / heads_per_task tasks.
    int heads_per_task = 1;
    // The query converted for the scores before the round starts (convert_attention_query), into
    // q_work (q_bytes): a head's results may then lie on the query of another.
    bool q_converted = false;
    size_t q_bytes = 0, q_row_bytes = 0;
    char * q_work = nullptr;
    // The work buffer of one head's chain (or of any phased task).
    size_t work_bytes = 0;
    // Phased: at long contexts the tasks are not heads but three phases of the nodes, each cut as
    // the node alone would be, so that every key and value row is read once and every thread has
    // work. First the scores of every head for score_rows positions each (n_scores tasks, a task
    // reading whole key rows); then one task per head for its soft-max, converted for the product
    // by the values into sm_work when that product converts it; then the product by the values
    // and the merging copy, value_rows rows of one group's values against all the group's heads
    // (n_values tasks). A task waits until the tasks it reads the results of have ended: a
    // soft-max for every score task, a value task for its group's soft-max tasks (its results lie
    // apart from all that other groups' soft-max tasks use). Tasks are taken in order, so every
    // task waited on is under way.
    bool phased = false;
    int n_scores = 0, n_softmax = 0, n_values = 0;
    int score_rows = 0, value_rows = 0;
    bool sm_converted = false;
    size_t sm_row_bytes = 0;
    char * sm_work = nullptr;
    phase_counters * counters = nullptr;
    int n_tasks() const { return phased ? n_scores + n_softmax + n_values : n_heads / heads_per_task; }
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

// One stage of a chained round: the nodes [serial, p.first) that the worker ending the stage
// before runs alone (serial == p.first: none), then the tasks of a parallel part whose nodes end
// at last.
struct stage {
    int serial = -1;
    int last = -1;
    part p;
    attention att;  // p.kind == attention
    // The stage is a product's or an attention's: its time counts as product time.
    bool product = false;
    // The nodes before the stage neither read nor write what its tasks read or write, and use no
    // work buffer: the worker opening the stage runs them while the others take its tasks, and the
    // stage ends when both are done (never for the last stage, which the round ends with).
    bool beside = false;
};

// A chained round: parallel parts of consecutive rounds, and the serial nodes between them, as
// one publication. A stage's tasks start only once every task of the stage before has ended and
// the serial nodes in between have run; a worker that finds no task left in a stage waits for
// the next one to open (for work to end, never for a worker to arrive), and one that comes late
// finds the stages before the open one taken and joins it. The round ends with its last stage.
struct chain {
    static constexpr int kMaxStages = 32;
    int first = -1, last = -1;
    int n_stages = 0;
    // The fused groups (see group) among the stages, as rounds they would have made alone.
    int n_groups = 0;
    stage stages[kMaxStages];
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
    // The chained round starting at node_n, or null.
    const chain * chain_at(int node_n) const {
        return node_n >= 0 && node_n < static_cast<int>(chain_start_.size()) && chain_start_[node_n] >= 0
                   ? &chains_[chain_start_[node_n]]
                   : nullptr;
    }
    int size() const { return static_cast<int>(groups_.size()); }
    int n_chains() const { return static_cast<int>(chains_.size()); }

private:
    void build_chains(const executor_rules & rules, ggml_cgraph * cgraph);

    std::vector<group> groups_;
    std::vector<int> start_;
    std::vector<char> query_;
    // The converted soft-max rows and the counters of the phased attentions.
    std::vector<char> softmax_;
    std::vector<std::unique_ptr<phase_counters>> counters_;
    std::vector<chain> chains_;
    std::vector<int> chain_start_;
    // The product rounds the first walk found, by their first node (last -1: none found there).
    struct found_part {
        part p;
        int last = -1;
    };
    std::vector<found_part> products_;
};

// Converts the query of an attention for its scores, before its round (when q_converted).
void convert_attention_query(const attention & att, ggml_cgraph * cgraph);

// Task `task` of an attention (its heads_per_task heads from task * heads_per_task on, or the
// task of its phases), for the calling thread alone: the chain of its nodes on the heads' rows,
// each node's kernel as one task, with a work buffer of this thread's.
void run_attention_head(const attention & att, ggml_cgraph * cgraph, int task);

// Whether runs fuse nodes (on by default); returns the previous setting.
bool set_enabled(bool on);
bool enabled();
// Whether runs chain the rounds of fused and plain parts into one (on by default, and only while
// fusion is on); returns the previous setting.
bool set_chaining(bool on);

}  // namespace lectern::fusion
