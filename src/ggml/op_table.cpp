// The operation table (see op_table.h), with the work-buffer sizes and support rules its rows
// point at.
#include "ggml/op_table.h"

#include "ggml/cpu/ops.h"

namespace lectern::ops {

namespace {

inline size_t f32_bytes(int64_t n) { return sizeof(float) * static_cast<size_t>(n); }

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

constexpr type_set f32 = types(GGML_TYPE_F32);
constexpr type_set f16 = types(GGML_TYPE_F16);
constexpr type_set f32_f16 = types(GGML_TYPE_F32, GGML_TYPE_F16);
constexpr type_set f32_i32 = types(GGML_TYPE_F32, GGML_TYPE_I32);

using t = task_rule;
using in = inline_rule;

}  // namespace

// The SET and CPY symbols carry a backslash before '>' as stored: the dot writer prints symbols
// into record labels.
constexpr op_row op_table[GGML_OP_COUNT] = {
    op_row(GGML_OP_NONE, "NONE", "none"),
    op_row(GGML_OP_DUP, "DUP", "x").split(t::all).inline_when(in::small).scratch(work_copy).kernel(ggml_cpu_dup),
    op_row(GGML_OP_ADD, "ADD", "x+y")
        .split(t::all).inline_when(in::small).scratch(work_src0_row).in_place().kernel(ggml_cpu_add),
    op_row(GGML_OP_ADD1, "ADD1", "x+y")
        .split(t::all).inline_when(in::small).scratch(work_src0_row).in_place().kernel(ggml_cpu_add1),
    op_row(GGML_OP_ACC, "ACC", "view(x,nb,offset)+=y->x")
        .with_init().split(t::all).scratch(work_acc).kernel(ggml_cpu_acc),
    op_row(GGML_OP_SUB, "SUB", "x-y").in_place().kernel(ggml_cpu_sub),
    op_row(GGML_OP_MUL, "MUL", "x*y").split(t::all).inline_when(in::small).in_place().kernel(ggml_cpu_mul),
    op_row(GGML_OP_DIV, "DIV", "x/y").split(t::all).inline_when(in::small).in_place().kernel(ggml_cpu_div),
    op_row(GGML_OP_SQR, "SQR", "x^2").in_place().kernel(ggml_cpu_sqr).takes(0, f32),
    op_row(GGML_OP_SQRT, "SQRT", "\u221Ax").in_place().kernel(ggml_cpu_sqrt).takes(0, f32),
    op_row(GGML_OP_LOG, "LOG", "log(x)").in_place().kernel(ggml_cpu_log).takes(0, f32),
    op_row(GGML_OP_SUM, "SUM", "\u03A3x").kernel(ggml_cpu_sum).takes(0, f32_f16),
    op_row(GGML_OP_SUM_ROWS, "SUM_ROWS", "\u03A3x_k").kernel(ggml_cpu_sum_rows),
    op_row(GGML_OP_MEAN, "MEAN", "\u03A3x/n").kernel(ggml_cpu_mean).takes(0, f32),
    op_row(GGML_OP_ARGMAX, "ARGMAX", "argmax(x)").kernel(ggml_cpu_argmax).takes(0, f32),
    op_row(GGML_OP_REPEAT, "REPEAT", "repeat(x)").kernel(ggml_cpu_repeat),
    op_row(GGML_OP_REPEAT_BACK, "REPEAT_BACK", "repeat_back(x)").kernel(ggml_cpu_repeat_back),
    op_row(GGML_OP_CONCAT, "CONCAT", "concat(x, y)").split(t::all).kernel(ggml_cpu_concat).takes(0, f32_i32),
    op_row(GGML_OP_SILU_BACK, "SILU_BACK", "silu_back(x)").split(t::all).kernel(ggml_cpu_silu_back),
    op_row(GGML_OP_NORM, "NORM", "norm(x)").split(t::all).inline_when(in::small).kernel(ggml_cpu_norm),
    op_row(GGML_OP_RMS_NORM, "RMS_NORM", "rms_norm(x)")
        .split(t::all).inline_when(in::small).in_place().kernel(ggml_cpu_rms_norm).takes(0, f32),
    op_row(GGML_OP_RMS_NORM_BACK, "RMS_NORM_BACK", "rms_norm_back(x)").split(t::all).kernel(ggml_cpu_rms_norm_back),
    op_row(GGML_OP_GROUP_NORM, "GROUP_NORM", "group_norm(x)").split(t::all).kernel(ggml_cpu_group_norm),
    op_row(GGML_OP_MUL_MAT, "MUL_MAT", "X*Y")
        .with_init().split(t::all).scratch(work_mul_mat).kernel(ggml_cpu_mul_mat).cpu_supports(cpu_supports_mul_mat),
    op_row(GGML_OP_MUL_MAT_ID, "MUL_MAT_ID", "X[i]*Y")
        .with_init().split(t::all).scratch(work_mul_mat_id).kernel(ggml_cpu_mul_mat_id),
    op_row(GGML_OP_OUT_PROD, "OUT_PROD", "X*Y")
        .with_init().split(t::all).scratch(work_src0_row).kernel(ggml_cpu_out_prod),
    op_row(GGML_OP_SCALE, "SCALE", "x*v").in_place().kernel(ggml_cpu_scale).takes(0, f32),
    op_row(GGML_OP_SET, "SET", "y-\\>view(x)").with_init().kernel(ggml_cpu_set),
    op_row(GGML_OP_CPY, "CPY", "x-\\>y")
        .split(t::all).inline_when(in::small_gathered).scratch(work_copy).kernel(ggml_cpu_dup)
        .cpu_supports(cpu_supports_cpy),
    op_row(GGML_OP_CONT, "CONT", "cont(x)").kernel(ggml_cpu_dup),
    op_row(GGML_OP_RESHAPE, "RESHAPE", "reshape(x)").as_view(),
    op_row(GGML_OP_VIEW, "VIEW", "view(x)").as_view(),
    op_row(GGML_OP_PERMUTE, "PERMUTE", "permute(x)").as_view(),
    op_row(GGML_OP_TRANSPOSE, "TRANSPOSE", "transpose(x)").as_view(),
    op_row(GGML_OP_GET_ROWS, "GET_ROWS", "get_rows(x)").kernel(ggml_cpu_get_rows),
    op_row(GGML_OP_GET_ROWS_BACK, "GET_ROWS_BACK", "get_rows_back(x)").with_init().kernel(ggml_cpu_get_rows_back),
    op_row(GGML_OP_DIAG, "DIAG", "diag(x)").kernel(ggml_cpu_diag),
    op_row(GGML_OP_DIAG_MASK_INF, "DIAG_MASK_INF", "diag_mask_inf(x)")
        .with_init().split(t::all).inline_when(in::small_or_one_row).in_place().kernel(ggml_cpu_diag_mask_inf)
        .takes(0, f32),
    op_row(GGML_OP_DIAG_MASK_ZERO, "DIAG_MASK_ZERO", "diag_mask_zero(x)")
        .with_init().split(t::all).inline_when(in::small_or_one_row).in_place().kernel(ggml_cpu_diag_mask_zero)
        .takes(0, f32),
    // Small: the soft-max of a decode step's scores over a short cache is a few microseconds of
    // work, less than a round costs; over longer caches the rows are worth sharing.
    op_row(GGML_OP_SOFT_MAX, "SOFT_MAX", "soft_max(x)")
        .split(t::rows).inline_when(in::small).scratch(work_dst_row).in_place().kernel(ggml_cpu_soft_max)
        .takes(0, f32),
    op_row(GGML_OP_SOFT_MAX_BACK, "SOFT_MAX_BACK", "soft_max_back(x)").split(t::all).kernel(ggml_cpu_soft_max_back),
    op_row(GGML_OP_ROPE, "ROPE", "rope(x)")
        .split(t::all).inline_when(in::small_or_one_row).scratch(work_dst_row).in_place().kernel(ggml_cpu_rope)
        .takes(0, f32_f16).compute_only(),
    op_row(GGML_OP_ROPE_BACK, "ROPE_BACK", "rope_back(x)")
        .split(t::all).scratch(work_dst_row).kernel(ggml_cpu_rope_back).takes(0, f32_f16).compute_only(),
    op_row(GGML_OP_ALIBI, "ALIBI", "alibi(x)").kernel(ggml_cpu_alibi),
    op_row(GGML_OP_CLAMP, "CLAMP", "clamp(x)").kernel(ggml_cpu_clamp).takes(0, f32),
    op_row(GGML_OP_CONV_TRANSPOSE_1D, "CONV_TRANSPOSE_1D", "conv_transpose_1d(x)")
        .with_init().split(t::all).scratch(work_conv_transpose_1d).kernel(ggml_cpu_conv_transpose_1d),
    op_row(GGML_OP_IM2COL, "IM2COL", "im2col(x)").split(t::all).kernel(ggml_cpu_im2col),
    op_row(GGML_OP_CONV_TRANSPOSE_2D, "CONV_TRANSPOSE_2D", "conv_transpose_2d(x)")
        .with_init().split(t::all).scratch(work_conv_transpose_2d).kernel(ggml_cpu_conv_transpose_2d),
    op_row(GGML_OP_POOL_1D, "POOL_1D", "pool_1d(x)").kernel(ggml_cpu_pool_1d),
    op_row(GGML_OP_POOL_2D, "POOL_2D", "pool_2d(x)").kernel(ggml_cpu_pool_2d),
    op_row(GGML_OP_UPSCALE, "UPSCALE", "upscale(x)").split(t::all).kernel(ggml_cpu_upscale).takes(0, f32),
    op_row(GGML_OP_PAD, "PAD", "pad(x)").split(t::all).kernel(ggml_cpu_pad).takes(0, f32),
    op_row(GGML_OP_ARGSORT, "ARGSORT", "argsort(x)").split(t::all).kernel(ggml_cpu_argsort).takes(0, f32),
    op_row(GGML_OP_LEAKY_RELU, "LEAKY_RELU", "leaky_relu(x)").kernel(ggml_cpu_leaky_relu).takes(0, f32),
    op_row(GGML_OP_FLASH_ATTN, "FLASH_ATTN", "flash_attn(x)")
        .split(t::all).scratch(work_flash_attn).kernel(ggml_cpu_flash_attn).flag_param().takes(0, f32_f16),
    op_row(GGML_OP_FLASH_FF, "FLASH_FF", "flash_ff(x)")
        .split(t::all).scratch(work_flash_ff).kernel(ggml_cpu_flash_ff).takes(1, f16),
    op_row(GGML_OP_FLASH_ATTN_BACK, "FLASH_ATTN_BACK", "flash_attn_back(x)")
        .with_init().split(t::all).scratch(work_flash_attn_back).kernel(ggml_cpu_flash_attn_back).flag_param()
        .takes(0, f32),
    op_row(GGML_OP_WIN_PART, "WIN_PART", "win_part(x)").kernel(ggml_cpu_win_part).takes(0, f32),
    op_row(GGML_OP_WIN_UNPART, "WIN_UNPART", "win_unpart(x)").kernel(ggml_cpu_win_unpart).takes(0, f32),
    op_row(GGML_OP_GET_REL_POS, "GET_REL_POS", "get_rel_pos(x)").kernel(ggml_cpu_get_rel_pos).takes(0, f16),
    op_row(GGML_OP_ADD_REL_POS, "ADD_REL_POS", "add_rel_pos(x)")
        .with_init().split(t::all).kernel(ggml_cpu_add_rel_pos).takes(0, f32),
    op_row(GGML_OP_UNARY, "UNARY", "unary(x)")
        .split(t::unary).inline_when(in::small_or_one_row).in_place().kernel(ggml_cpu_unary),
    op_row(GGML_OP_MAP_UNARY, "MAP_UNARY", "f(x)").kernel(ggml_cpu_map_unary),
    op_row(GGML_OP_MAP_BINARY, "MAP_BINARY", "f(x,y)").kernel(ggml_cpu_map_binary),
    op_row(GGML_OP_MAP_CUSTOM1_F32, "MAP_CUSTOM1_F32", "custom_f32(x)").kernel(ggml_cpu_map_custom1_f32),
    op_row(GGML_OP_MAP_CUSTOM2_F32, "MAP_CUSTOM2_F32", "custom_f32(x,y)").kernel(ggml_cpu_map_custom2_f32),
    op_row(GGML_OP_MAP_CUSTOM3_F32, "MAP_CUSTOM3_F32", "custom_f32(x,y,z)").kernel(ggml_cpu_map_custom3_f32),
    op_row(GGML_OP_MAP_CUSTOM1, "MAP_CUSTOM1", "custom(x)").split(t::custom).kernel(ggml_cpu_map_custom1),
    op_row(GGML_OP_MAP_CUSTOM2, "MAP_CUSTOM2", "custom(x,y)").split(t::custom).kernel(ggml_cpu_map_custom2),
    op_row(GGML_OP_MAP_CUSTOM3, "MAP_CUSTOM3", "custom(x,y,z)").split(t::custom).kernel(ggml_cpu_map_custom3),
    op_row(GGML_OP_CROSS_ENTROPY_LOSS, "CROSS_ENTROPY_LOSS", "cross_entropy_loss(x,y)")
        .with_init().with_finalize().split(t::all).scratch(work_cross_entropy_loss)
        .kernel(ggml_cpu_cross_entropy_loss).takes(0, f32),
    op_row(GGML_OP_CROSS_ENTROPY_LOSS_BACK, "CROSS_ENTROPY_LOSS_BACK", "cross_entropy_loss_back(x,y)")
        .split(t::all).kernel(ggml_cpu_cross_entropy_loss_back),
};

constexpr unary_row unary_table[GGML_UNARY_OP_COUNT] = {
    {GGML_UNARY_OP_ABS, "ABS", t::one},
    {GGML_UNARY_OP_SGN, "SGN", t::one},
    {GGML_UNARY_OP_NEG, "NEG", t::one},
    {GGML_UNARY_OP_STEP, "STEP", t::one},
    {GGML_UNARY_OP_TANH, "TANH", t::one},
    {GGML_UNARY_OP_ELU, "ELU", t::one},
    {GGML_UNARY_OP_RELU, "RELU", t::one},
    {GGML_UNARY_OP_GELU, "GELU", t::all},
    {GGML_UNARY_OP_GELU_QUICK, "GELU_QUICK", t::all},
    {GGML_UNARY_OP_SILU, "SILU", t::all},
    {GGML_UNARY_OP_HARDSWISH, "HARDSWISH", t::one},
    {GGML_UNARY_OP_HARDSIGMOID, "HARDSIGMOID", t::one},
};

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
                  return !r.view || (r.cpu.kernel == nullptr && r.tasks == task_rule::one && r.work_size == nullptr &&
                                     !r.inplace && !r.init && !r.finalize);
              }),
              "a view computes nothing, in one task, without scratch, in no phase of its own");
static_assert(every_row([](const op_row & r) { return r.cpu.kernel != nullptr || r.view || r.op == GGML_OP_NONE; }),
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
