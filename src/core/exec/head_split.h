// How a single token's attention is cut into tasks of whole heads, for the executors that run it
// as one round: the heads each task takes, and a tensor record narrowed to some of its heads.
// Record-free but for the field names both generations' tensor records share (data, ne, nb).
#pragma once

#include <cstdint>

namespace lectern::exec {

// The heads of one group (group: the heads that read the same keys and values) a task of the
// attention round takes. A task of one head reads its group's keys and values for itself, and its
// products of one column use the single dot rather than the kernels that take several columns at
// once: at the same context the round took about twice the processor time of the split products.
// A task of m heads reads them once for all m. The round lasts as long as its busiest thread:
// ceil(tasks / threads) tasks, each about m heads' work plus one read of its group's keys and
// values (about one head's work), so m is the one that makes that shortest, the larger on a tie
// (fewer reads). Where the heads divide evenly among the threads this is the largest m that
// leaves a task for every thread; where they do not (32 heads on 15 threads) it takes fewer,
// larger tasks rather than a second task of the same size on one thread.
inline int heads_per_task(int64_t n_heads, int64_t group, int n_threads) {
    int best = 1;
    int64_t best_cost = -1;
    for (int64_t m = 1; m <= group; ++m) {
        if (group % m != 0) continue;
        const int64_t tasks = n_heads / m;
        const int64_t cost = (tasks + n_threads - 1) / n_threads * (m + 1);
        if (best_cost < 0 || cost <= best_cost) {
            best = static_cast<int>(m);
            best_cost = cost;
        }
    }
    return best;
}

// The tensor t restricted to the indices [idx, idx + count) of dimension dim: a slice of its
// elements, at the same strides.
template <typename T>
void restrict_to(T * t, int dim, int64_t idx, int64_t count = 1) {
    t->data = static_cast<char *>(t->data) + idx * static_cast<int64_t>(t->nb[dim]);
    t->ne[dim] = count;
}

// The scores of the heads [h0, h0 + m) of one group, as records of their own: the group's keys, the
// heads' queries and their scores (whose operands become the other two), copied from the node kq0
// of n_heads heads; narrow(t) cuts a tensor of all the heads to these.
template <typename T, typename Narrow>
void head_scores(const T * kq0, int64_t n_heads, int64_t h0, T * k, T * q, T * kq, Narrow narrow) {
    *k = *kq0->src[0], *q = *kq0->src[1], *kq = *kq0;
    restrict_to(k, 2, h0 / (n_heads / k->ne[2]));
    narrow(q);
    narrow(kq);
    kq->src[0] = k;
    kq->src[1] = q;
}

}  // namespace lectern::exec
