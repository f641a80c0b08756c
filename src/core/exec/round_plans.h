// What a waiting worker fetches, and whether a graph is a batch: the same for both executors,
// over the executor's view G of its graph:
//   using tensor = ...;  static constexpr int kMaxSrc;
//   tensor * const * nodes() const;  int n_nodes() const;
//   int n_tasks(tensor *) const;                  the node's task count in this run
//   bool runs_inline(const tensor *) const;       run alone between rounds although of several tasks
//   bool is_product(const tensor *) const;        a matrix product (MUL_MAT)
//   bool cpu_takes(tensor *) const;               the device declines the node
//   int product_run_length(int m, int n_tasks) const;
//   int first_rows(int m, int run_n, int ith, int n_tasks, size_t budget, Span * spans, int max_spans) const;
//   size_t nbytes(const tensor *) const;
#pragma once

#include <cstddef>
#include <cstdint>

namespace lectern::exec {

// A worker that has finished its part of a round fetches, while it waits, the first rows it will
// read in the next round when that round is a matrix product of the CPU's (task ith, which it
// takes first when it is still there): one worker runs the serial nodes in between, and the
// memory would sit idle meanwhile.
// budget: the bytes of them to fetch; about what one processor fetches while one worker runs the
// serial nodes between two rounds of a decode step, by default. (An executor whose tasks own the
// rows they start on fetches more: the wait for the slowest task of a round is longer still.)
template <typename G, typename Plan>
void plan_next_products(const G & g, int from, int ith, Plan * plan, size_t budget = 32 << 10) {
    constexpr int kLookAhead = 32;
    plan->clear();
    const int n_nodes = g.n_nodes();
    for (int m = from; m < n_nodes && m < from + kLookAhead; ++m) {
        typename G::tensor * node = g.nodes()[m];
        const int n_tasks = g.n_tasks(node);
        if (n_tasks == 1 || g.runs_inline(node)) {
            continue;
        }
        if (g.is_product(node) && ith < n_tasks && g.cpu_takes(node)) {
            plan->n = g.first_rows(m, g.product_run_length(m, n_tasks), ith, n_tasks, budget, plan->spans,
                                   Plan::kMaxSpans);
        }
        return;
    }
}

// Whether t is a node of the run, or a view of one.
template <typename T>
bool written_by(const T * t, T * const * run, int run_n) {
    for (int k = 0; k < run_n; ++k) {
        if (t == run[k] || (t->view_src != nullptr && t->view_src == run[k])) return true;
    }
    return false;
}

// A worker waiting for the others at the end of a round fetches what the worker that ends it reads
// next: the records of the nodes it then runs alone up to the next round's node (a decode step's
// tensors are out of the caches once the weights have streamed through), and the data of their
// small inputs that this round does not write, such as a norm's weights. Into the shared cache,
// whoever runs them.
template <typename G, typename Plan>
void plan_serial_nodes(const G & g, int node_n, int run_n, Plan * plan) {
    using tensor = typename G::tensor;
    constexpr size_t kSmallInput = 16 << 10;
    constexpr int kLookAhead = 24;
    plan->clear();
    const int n_nodes = g.n_nodes();
    tensor * const * run = &g.nodes()[node_n];
    for (int m = node_n + run_n; m < n_nodes && m < node_n + run_n + kLookAhead; ++m) {
        tensor * node = g.nodes()[m];
        if (!plan->add(node, sizeof(tensor))) return;
        const bool serial = g.n_tasks(node) == 1 || g.runs_inline(node);
        for (int j = 0; j < G::kMaxSrc; ++j) {
            const tensor * src = node->src[j];
            if (src == nullptr) continue;
            if (!plan->add(src, sizeof(tensor))) return;
            if (serial && src->data != nullptr && g.nbytes(src) <= kSmallInput && !written_by(src, run, run_n) &&
                !plan->add(src->data, g.nbytes(src))) {
                return;
            }
        }
        if (!serial) return;
    }
}

// A graph whose first matrix product multiplies many columns (a prompt's batch): its rounds are
// long, a descheduled worker holds up one chunk of one while the others go on with the rest, and
// every thread adds its share of processor time, so such a run uses all its threads whatever the
// back-off says. Short rounds (a decode step's) are the ones a descheduled worker holds up.
template <typename G>
bool is_batch(const G & g) {
    constexpr int kLook = 16;
    constexpr int64_t kBatchColumns = 16;
    for (int i = 0; i < g.n_nodes() && i < kLook; ++i) {
        const typename G::tensor * node = g.nodes()[i];
        if (g.is_product(node)) {
            const typename G::tensor * b = node->src[1];
            return b->ne[1] * b->ne[2] * b->ne[3] >= kBatchColumns;
        }
    }
    return false;
}

}  // namespace lectern::exec
