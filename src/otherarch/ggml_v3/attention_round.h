// One token's attention as one round of the v3 executor: the scores K x q of every head, their
// scaling, causal mask and soft-max (each in place over the scores), the product by the values and
// the copy that lays the heads side by side, run as one task per few heads of one group (heads
// that read the same keys and values). A head's chain reads only its own rows of every result, so
// the heads need no barrier between these nodes; each node's kernel runs as one task on the
// heads' slices and writes the bytes the plain split writes.
//
// The token's keys are rotated and copied into the key cache just before that copy, each a node
// the executor would run alone; when every task takes whole groups they fold into the round too,
// each task rotating and copying its groups' rows first (a key row's angles depend on its
// position alone, and only the group's heads read its new column).
//
// The token's values go into the value cache by a copy a few nodes before the scores, a round of
// its own otherwise (one element per cache row, each on a line of its own). When every task takes
// whole groups, the round may start at that copy: each task first writes its groups' rows of the
// new column, which only its own product by the values reads. The nodes between the copy and the
// scores (views, and whatever else runs alone between rounds) run first, alone; they neither read
// nor write what the copy does. The rotation of the query among them is the heads' own instead:
// a row of it is one head's query, which only that head's scores read, and its angles depend on
// the row's position alone, so each task rotates its heads' rows after its copy.
//
// Only for runs the device may take nothing in (nobody can tell how the CPU cuts a node), and not
// while products report their operands (a head's slice is not the node the callback asked about).
#pragma once

#include <cstddef>

#include "otherarch/ggml_v3/ggml_v3-impl.h"

namespace lectern::v3 {

struct attention_round {
    // Node indices; scale, mask and cpy are -1 when the graph has none. vcpy: the copy of the
    // token's values into the cache the round starts with (-1: it starts at kq).
    int vcpy = -1, kq = -1, scale = -1, mask = -1, sm = -1, kqv = -1, perm = -1, cpy = -1;
    // The rotation of the query between the value copy and the scores, run by each task on its
    // own heads' rows after the copy (-1: it runs alone before the round, or there is none).
    int qrope = -1;
    // The rotation of the token's keys and their copy into the key cache the round may start with
    // (-1: none): each task rotates and copies its own groups' rows, which only its scores read.
    int krope = -1, kcpy = -1;
    int last = -1;  // the last node of the round
    int n_heads = 0;
    int heads_per_task = 1;
    // The work buffer of one task's chain.
    size_t work_bytes = 0;

    int n_tasks() const { return n_heads / heads_per_task; }
};

// Whether the nodes from node_n make one token's attention that runs as one round on n_threads.
// From a copy into the value cache (or the rotation of the keys before it), alone(node) tells
// which nodes the executor runs alone between rounds (those may stand between the copy and the
// scores).
bool find_attention_round(ggml_v3_cgraph * cgraph, int node_n, int n_threads, attention_round * out,
                          bool (*alone)(ggml_v3_tensor * node, int n_threads) = nullptr);

// The first node of the round and whether node k of it runs alone before the round's tasks start.
inline int round_first(const attention_round & att) {
    return att.krope >= 0 ? att.krope : att.vcpy >= 0 ? att.vcpy : att.kq;
}
bool runs_before(const attention_round & att, const ggml_v3_cgraph * cgraph, int k);

// Task `task` of the round (its heads_per_task heads from task * heads_per_task on), for the
// calling thread alone.
void run_attention_task(const attention_round & att, ggml_v3_cgraph * cgraph, int task);

// Whether runs fuse one token's attention into one round (on by default); returns the previous
// setting.
bool set_attention_rounds(bool on);
bool attention_rounds();

}  // namespace lectern::v3
