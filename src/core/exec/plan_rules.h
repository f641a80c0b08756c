// The planner's rules, written once for every generation: how many tasks share a node on n
// threads, and how many bytes of the shared work buffer a node's kernel keeps. A generation's
// operation table names the rule of each operation; the functions here read the node's extents,
// type and strides (ne, type, nb), reach its operands and parameter words through F (by default
// src[i] and op_params[i]; a generation that keeps them elsewhere passes its own), and ask the
// generation's policy P for what differs:
//   traits(type)     .is_quantized, .type_size, .blck_size, .vec_dot_type of a type
//   F32, F16         the type numbers the rules branch on
//   fail(line, cond) the fatal check, in the generation's own words
//   max_row_tasks    the most tasks a node split by rows gets (a soft-max)
//   unary_kinds      the number of UNARY kinds, and unary_all(kind): a kind split over every thread
//   mul_mat_id_spare_copy  whether MUL_MAT_ID reserves a second copy of the converted input
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/kernels/panel_cols.h"

namespace lectern::exec {

// How many tasks share a node's work on n threads.
enum class task_rule : uint8_t {
    one,     // a single task
    all,     // one task per thread
    rows,    // one task per row of src0, at most one per thread and at most P::max_row_tasks
    custom,  // the count the custom-operation constructors stored in op_params[2] (-1: one per
             // thread), at most one per thread
    unary,   // by the unary kind in op_params[0]
};

// When worker 0 runs a node of several tasks alone, as it runs single-task nodes: its whole work
// costs less than handing it out to the workers. Every element of the result is computed the
// same way whatever the split, so the bytes are those of a shared run.
enum class inline_rule : uint8_t {
    never,
    small,             // a few thousand elements at most (kInlineElements)
    small_or_one_row,  // small, or one row: the kernel shares out whole rows, so a single row is
                       // one task's work however many there are
    small_gathered,    // small, unless its rows lie far apart (a transposed write into the value
                       // cache, one element a row): then every row misses the cache, and spread
                       // over the tasks the misses overlap
};

// Where the rules find a node's operands and parameter words: src[i] and op_params[i].
struct record_operands {
    template <typename T>
    static const T * operand(const T * node, int i) {
        return node->src[i];
    }
    template <typename T>
    static int32_t param(const T * node, int i) {
        return node->op_params[i];
    }
};

// In 64-bit arithmetic whatever the width of the record's extents.
template <typename T>
inline int64_t node_rows(const T * t) {
    return static_cast<int64_t>(t->ne[1]) * t->ne[2] * t->ne[3];
}

template <typename T>
inline int64_t node_elements(const T * t) {
    return static_cast<int64_t>(t->ne[0]) * t->ne[1] * t->ne[2] * t->ne[3];
}

// The tasks of a node whose operation splits by `rule`.
template <typename P, typename T, typename F = record_operands>
int tasks_by_rule(task_rule rule, const T * node, int n_threads) {
    switch (rule) {
        case task_rule::one:
            return 1;
        case task_rule::all:
            return n_threads;
        case task_rule::rows: {
            const int64_t nr = node_rows(F::operand(node, 0));
            const int cap = n_threads < P::max_row_tasks ? n_threads : P::max_row_tasks;
            return nr < cap ? static_cast<int>(nr) : cap;
        }
        case task_rule::custom: {
            // Parameter record: function pointer (slots 0-1), task count (slot 2), user data (4-5).
            const int32_t n_tasks = F::param(node, 2);
            if (n_tasks == -1) {
                return n_threads;
            }
            return n_tasks < n_threads ? n_tasks : n_threads;
        }
        case task_rule::unary: {
            const uint32_t kind = static_cast<uint32_t>(F::param(node, 0));
            if (kind >= static_cast<uint32_t>(P::unary_kinds)) {
                P::fail(__LINE__, "false");
            }
            return P::unary_all(static_cast<int>(kind)) ? n_threads : 1;
        }
    }
    return 1;
}

// Nodes whose whole work is smaller than a hand-over between the workers: worker 0 runs them as
// one task, as it runs single-task nodes.
constexpr int64_t kInlineElements = 4096;

template <typename P, typename T>
bool node_is_contiguous(const T * t) {
    const auto & tr = P::traits(t->type);
    return t->nb[0] == tr.type_size && t->nb[1] == (t->nb[0] * t->ne[0]) / tr.blck_size &&
           t->nb[2] == t->nb[1] * t->ne[1] && t->nb[3] == t->nb[2] * t->ne[2];
}

template <typename P, typename T>
bool runs_inline(inline_rule rule, const T * node) {
    switch (rule) {
        case inline_rule::never:
            return false;
        case inline_rule::small:
            return node_elements(node) <= kInlineElements;
        case inline_rule::small_or_one_row:
            return node_elements(node) <= kInlineElements || node_rows(node) == 1;
        case inline_rule::small_gathered:
            if (node->nb[1] >= 64 && node_rows(node) >= 64 && !node_is_contiguous<P>(node)) {
                return false;
            }
            return node_elements(node) <= kInlineElements;
    }
    return false;
}

// ---- work-buffer sizes, by the scratch each kernel keeps ----

namespace plan_detail {

inline size_t f32_bytes(int64_t n) { return sizeof(float) * static_cast<size_t>(n); }

template <typename P>
inline size_t row_size(int type, int64_t ne) {
    const auto & tr = P::traits(type);
    return tr.type_size * static_cast<size_t>(ne) / static_cast<size_t>(tr.blck_size);
}

inline size_t pad(size_t x, size_t n) { return (x + n - 1) & ~(n - 1); }

}  // namespace plan_detail

// A copy into a quantized type widens rows of src0 into per-task slices; they are sized by the
// longer of the source and destination rows.
template <typename P, typename T, typename F = record_operands>
size_t work_copy(const T * node, int n_tasks) {
    if (!P::traits(node->type).is_quantized) {
        return 0;
    }
    const T * src0 = F::operand(node, 0);
    int64_t n = node->ne[0];
    if (src0 && src0->ne[0] > n) {
        n = src0->ne[0];
    }
    return plan_detail::f32_bytes(n) * static_cast<size_t>(n_tasks);
}

// A quantized src0 is widened to f32 one row per task.
template <typename P, typename T, typename F = record_operands>
size_t work_src0_row(const T * node, int n_tasks) {
    const T * src0 = F::operand(node, 0);
    return P::traits(src0->type).is_quantized ? plan_detail::f32_bytes(src0->ne[0]) * static_cast<size_t>(n_tasks) : 0;
}

// An accumulation into a quantized src0 widens src1's rows, one per task.
template <typename P, typename T, typename F = record_operands>
size_t work_acc(const T * node, int n_tasks) {
    return P::traits(F::operand(node, 0)->type).is_quantized
               ? plan_detail::f32_bytes(F::operand(node, 1)->ne[0]) * static_cast<size_t>(n_tasks)
               : 0;
}

// One f32 row of the result per task.
template <typename P, typename T>
size_t work_dst_row(const T * node, int n_tasks) {
    return plan_detail::f32_bytes(node->ne[0]) * static_cast<size_t>(n_tasks);
}

// src1 converted to the type the weights' dot product takes, unless it is that type already; then
// the columns rearranged once for the tasks' panels, where the product takes them.
template <typename P, typename T, typename F = record_operands>
size_t work_mul_mat(const T * node, int n_tasks) {
    const T * src0 = F::operand(node, 0);
    const T * src1 = F::operand(node, 1);
    const int vdt = static_cast<int>(P::traits(src0->type).vec_dot_type);
    const size_t converted = static_cast<int>(src1->type) != vdt ? plan_detail::row_size<P>(vdt, node_elements(src1)) : 0;
    const bool f_panels = static_cast<int>(src0->type) == P::F32 || static_cast<int>(src0->type) == P::F16;
    return converted + lectern::kernels::shared_cols_bytes(f_panels, src0->ne[0], int64_t(src0->ne[2]) * src0->ne[3],
                                                           src0->ne[1], int64_t(node->ne[1]) * node->ne[2] * node->ne[3],
                                                           n_tasks);
}

// The converted src1 as for a product, then per expert the count and the list of the rows
// routed to it.
template <typename P, typename T, typename F = record_operands>
size_t work_mul_mat_id(const T * node, int) {
    const T * src1 = F::operand(node, 1);
    const T * a = F::operand(node, 2);
    const int vdt = static_cast<int>(P::traits(a->type).vec_dot_type);
    size_t s = 0;
    if (static_cast<int>(src1->type) != vdt) {
        s = plan_detail::row_size<P>(vdt, node_elements(src1));
    }
    const size_t n_as = static_cast<size_t>(F::param(node, 1));
    return (P::mul_mat_id_spare_copy ? s : 0) + plan_detail::pad(s, 8) +
           sizeof(int64_t) * n_as * static_cast<size_t>(src1->ne[1] + 1);
}

// Both operands rearranged: the kernel in f16 or f32, the input in the same type.
template <typename P, typename T, typename F = record_operands>
size_t work_conv_transpose_1d(const T * node, int) {
    const T * src0 = F::operand(node, 0);
    const T * src1 = F::operand(node, 1);
    if (!(F::operand(node, 0)->ne[3] == 1)) P::fail(__LINE__, "node->src[0]->ne[3] == 1");
    if (!(F::operand(node, 1)->ne[2] == 1)) P::fail(__LINE__, "node->src[1]->ne[2] == 1");
    if (!(F::operand(node, 1)->ne[3] == 1)) P::fail(__LINE__, "node->src[1]->ne[3] == 1");
    const int64_t k = src0->ne[0] * src0->ne[1] * src0->ne[2] + src1->ne[0] * src1->ne[1];
    if (static_cast<int>(src0->type) == P::F16 && static_cast<int>(src1->type) == P::F32) {
        return sizeof(uint16_t) * static_cast<size_t>(k);
    }
    if (static_cast<int>(src0->type) == P::F32 && static_cast<int>(src1->type) == P::F32) {
        return sizeof(float) * static_cast<size_t>(k);
    }
    P::fail(__LINE__, "false");
}

// Both operands rearranged in f16.
template <typename P, typename T, typename F = record_operands>
size_t work_conv_transpose_2d(const T * node, int) {
    const T * src0 = F::operand(node, 0);
    const T * src1 = F::operand(node, 1);
    const int64_t k = src0->ne[0] * src0->ne[1] * src0->ne[2] * src0->ne[3] + src1->ne[0] * src1->ne[1] * src1->ne[2];
    return sizeof(uint16_t) * static_cast<size_t>(k);
}

template <typename P, typename T>
inline bool half_or_single(const T * t) {
    return static_cast<int>(t->type) == P::F32 || static_cast<int>(t->type) == P::F16;
}

// Two rows of scores per task, padded to four.
template <typename P, typename T, typename F = record_operands>
size_t work_flash_attn(const T * node, int n_tasks) {
    const T * src1 = F::operand(node, 1);
    if (half_or_single<P>(src1)) {
        const size_t u = plan_detail::pad(static_cast<size_t>(static_cast<int32_t>(src1->ne[1])), 4);
        return 2 * sizeof(float) * u * static_cast<size_t>(n_tasks);
    }
    return 0;
}

template <typename P, typename T, typename F = record_operands>
size_t work_flash_ff(const T * node, int n_tasks) {
    const T * src1 = F::operand(node, 1);
    if (half_or_single<P>(src1)) {
        return 2 * sizeof(float) * static_cast<size_t>(src1->ne[1]) * static_cast<size_t>(n_tasks);
    }
    return 0;
}

template <typename P, typename T, typename F = record_operands>
size_t work_flash_attn_back(const T * node, int n_tasks) {
    const T * src0 = F::operand(node, 0);
    const T * src1 = F::operand(node, 1);
    if (half_or_single<P>(src1)) {
        const size_t t = static_cast<size_t>(n_tasks);
        const size_t u = plan_detail::pad(static_cast<size_t>(static_cast<int32_t>(src1->ne[1])), 4);
        const size_t mx = static_cast<size_t>(src0->ne[0]) > u ? static_cast<size_t>(src0->ne[0]) : u;
        const size_t figure = 4 * sizeof(float) * mx * t;
        // Each task keeps two rows of mx + 16 floats; small heads need more than the figure.
        const size_t needed = 2 * sizeof(float) * (mx + 16) * t;
        return figure > needed ? figure : needed;
    }
    return 0;
}

// A partial sum per task, then a row of the soft-max per task.
template <typename P, typename T, typename F = record_operands>
size_t work_cross_entropy_loss(const T * node, int n_tasks) {
    const size_t t = static_cast<size_t>(n_tasks);
    return P::traits(node->type).type_size * (t + t * static_cast<size_t>(F::operand(node, 0)->ne[0]));
}

}  // namespace lectern::exec
