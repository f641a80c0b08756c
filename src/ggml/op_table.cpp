// The rules the operation table's rows point at (work-buffer sizes, what the CPU backend runs),
// and the checks every row must pass.
#include "ggml/op_table.h"

namespace lectern::ops::rule {

namespace {

inline size_t f32_bytes(int64_t n) { return sizeof(float) * static_cast<size_t>(n); }

}  // namespace

// ---- work-buffer sizes, by the scratch each kernel keeps ----

// A copy into a quantized type widens rows of src0 into per-task slices; they are sized by the
// longer of the source and destination rows.
size_t work_copy(const ggml_tensor * node, int n_tasks) {
    if (!ggml_is_quantized(node->type)) {
        return 0;
    }
    const ggml_tensor * src0 = node->src[0];
    int64_t n = node->ne[0];
    if (src0 && src0->ne[0] > n) {
        n = src0->ne[0];
    }
    return f32_bytes(n) * static_cast<size_t>(n_tasks);
}

// A quantized src0 is widened to f32 one row per task.
size_t work_src0_row(const ggml_tensor * node, int n_tasks) {
    const ggml_tensor * src0 = node->src[0];
    return ggml_is_quantized(src0->type) ? f32_bytes(src0->ne[0]) * static_cast<size_t>(n_tasks) : 0;
}

// An accumulation into a quantized src0 widens src1's rows, one per task.
size_t work_acc(const ggml_tensor * node, int n_tasks) {
    return ggml_is_quantized(node->src[0]->type) ? f32_bytes(node->src[1]->ne[0]) * static_cast<size_t>(n_tasks)
                                                 : 0;
}

// One f32 row of the result per task.
size_t work_dst_row(const ggml_tensor * node, int n_tasks) {
    return f32_bytes(node->ne[0]) * static_cast<size_t>(n_tasks);
}

// src1 converted to the type the weights' dot product takes, unless it is that type already.
size_t work_mul_mat(const ggml_tensor * node, int) {
    const ggml_tensor * src1 = node->src[1];
    const ggml_type vdt = ggml_internal_get_type_traits(node->src[0]->type).vec_dot_type;
    if (src1->type != vdt) {
        return ggml_row_size(vdt, ggml_nelements(src1));
    }
    return 0;
}

// The converted src1 as for a product, then per expert the count and the list of the rows
// routed to it.
size_t work_mul_mat_id(const ggml_tensor * node, int) {
    const ggml_tensor * src1 = node->src[1];
    const ggml_tensor * a = node->src[2];
    const ggml_type vdt = ggml_internal_get_type_traits(a->type).vec_dot_type;
    size_t s = 0;
    if (src1->type != vdt) {
        s = ggml_row_size(vdt, ggml_nelements(src1));
    }
    const size_t n_as = static_cast<size_t>(node->op_params[1]);
    return s + GGML_PAD(s, 8) + sizeof(int64_t) * n_as * static_cast<size_t>(src1->ne[1] + 1);
}

// Both operands rearranged: the kernel in f16 or f32, the input in the same type.
size_t work_conv_transpose_1d(const ggml_tensor * node, int) {
    const ggml_tensor * src0 = node->src[0];
    const ggml_tensor * src1 = node->src[1];
    GGML_ASSERT(node->src[0]->ne[3] == 1);
    GGML_ASSERT(node->src[1]->ne[2] == 1);
    GGML_ASSERT(node->src[1]->ne[3] == 1);
    const int64_t k = src0->ne[0] * src0->ne[1] * src0->ne[2] + src1->ne[0] * src1->ne[1];
    if (src0->type == GGML_TYPE_F16 && src1->type == GGML_TYPE_F32) {
        return sizeof(ggml_fp16_t) * static_cast<size_t>(k);
    }
    if (src0->type == GGML_TYPE_F32 && src1->type == GGML_TYPE_F32) {
        return sizeof(float) * static_cast<size_t>(k);
    }
    GGML_ASSERT(false);
    return 0;
}

// Both operands rearranged in f16.
size_t work_conv_transpose_2d(const ggml_tensor * node, int) {
    const ggml_tensor * src0 = node->src[0];
    const ggml_tensor * src1 = node->src[1];
    const int64_t k =
        src0->ne[0] * src0->ne[1] * src0->ne[2] * src0->ne[3] + src1->ne[0] * src1->ne[1] * src1->ne[2];
    return sizeof(ggml_fp16_t) * static_cast<size_t>(k);
}

// Two rows of scores per task, padded to four.
size_t work_flash_attn(const ggml_tensor * node, int n_tasks) {
    const ggml_tensor * src1 = node->src[1];
    if (src1->type == GGML_TYPE_F32 || src1->type == GGML_TYPE_F16) {
        const size_t u = GGML_PAD(static_cast<int32_t>(src1->ne[1]), 4);
        return 2 * sizeof(float) * u * static_cast<size_t>(n_tasks);
    }
    return 0;
}

size_t work_flash_ff(const ggml_tensor * node, int n_tasks) {
    const ggml_tensor * src1 = node->src[1];
    if (src1->type == GGML_TYPE_F32 || src1->type == GGML_TYPE_F16) {
        return 2 * sizeof(float) * static_cast<size_t>(src1->ne[1]) * static_cast<size_t>(n_tasks);
    }
    return 0;
}

size_t work_flash_attn_back(const ggml_tensor * node, int n_tasks) {
    const ggml_tensor * src0 = node->src[0];
    const ggml_tensor * src1 = node->src[1];
    if (src1->type == GGML_TYPE_F32 || src1->type == GGML_TYPE_F16) {
        const size_t t = static_cast<size_t>(n_tasks);
        const size_t u = GGML_PAD(static_cast<int32_t>(src1->ne[1]), 4);
        const size_t mx = static_cast<size_t>(src0->ne[0]) > u ? static_cast<size_t>(src0->ne[0]) : u;
        const size_t figure = 4 * sizeof(float) * mx * t;
        // Each task keeps two rows of mx + 16 floats; small heads need more than the figure.
        const size_t needed = 2 * sizeof(float) * (mx + 16) * t;
        return figure > needed ? figure : needed;
    }
    return 0;
}

// A partial sum per task, then a row of the soft-max per task.
size_t work_cross_entropy_loss(const ggml_tensor * node, int n_tasks) {
    const size_t t = static_cast<size_t>(n_tasks);
    return ggml_type_size(node->type) * (t + t * static_cast<size_t>(node->src[0]->ne[0]));
}

// ---- what the CPU backend runs ----

// f32 activations, or activations already in the type the weights' dot product takes.
bool cpu_supports_mul_mat(const ggml_tensor * node) {
    return node->src[1]->type == GGML_TYPE_F32 ||
           node->src[1]->type == ggml_internal_get_type_traits(node->src[0]->type).vec_dot_type;
}

// No conversion from f32 into the lattice types.
bool cpu_supports_cpy(const ggml_tensor * node) {
    return node->type != GGML_TYPE_IQ2_XXS && node->type != GGML_TYPE_IQ2_XS;
}

}  // namespace lectern::ops::rule

namespace lectern::ops {

// ---- what every row must satisfy ----

static_assert(rows_in_order(op_table, GGML_OP_COUNT), "one row per operation, in enum order");
static_assert(rows_in_order(unary_table, GGML_UNARY_OP_COUNT), "one row per unary kind, in enum order");

namespace {

constexpr bool every_row(bool (*holds)(const op_row &)) {
    for (const op_row & r : op_table) {
        if (!holds(r)) {
            return false;
        }
    }
    return true;
}

}  // namespace

static_assert(every_row([](const op_row & r) {
                  return !r.view || (!r.cpu.has_kernel && r.tasks == task_rule::one && r.work_size == nullptr &&
                                     !r.inplace && !r.init && !r.finalize);
              }),
              "a view computes nothing, in one task, without scratch, in no phase of its own");
static_assert(every_row([](const op_row & r) { return r.cpu.has_kernel || r.view || r.op == GGML_OP_NONE; }),
              "every operation but NONE and the views has a CPU kernel");
static_assert(every_row([](const op_row & r) {
                  return (r.cpu.guard_src < 0) == (r.cpu.guard_types == 0) && r.cpu.guard_src < GGML_MAX_SRC;
              }),
              "a type guard names one source and the types allowed there");
static_assert(every_row([](const op_row & r) { return r.inlined == inline_rule::never || r.tasks != task_rule::one; }),
              "only a node of several tasks can be run inline");
static_assert(every_row([](const op_row & r) { return !r.cpu.compute_only || (!r.init && !r.finalize); }),
              "a kernel handed COMPUTE alone has no other phase");

namespace {

constexpr bool unary_splits_are_plain() {
    for (const unary_row & r : unary_table) {
        if (r.tasks != task_rule::one && r.tasks != task_rule::all) {
            return false;
        }
    }
    return true;
}

}  // namespace

static_assert(unary_splits_are_plain(), "a unary kind runs in one task or in one per thread");

}  // namespace lectern::ops
