// The v3 operation table: one row per operation with what the library knows about it: its name
// and symbol, the phases it runs besides COMPUTE, how the planner splits it and what scratch it
// needs, its CPU kernel and the types the dispatcher lets through to it. The planner, the
// executor and the dispatcher read their facts here; the rules the rows name are the ones every
// generation shares (core/exec/plan_rules.h), with v3's constants from its policy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/exec/op_rows.h"
#include "core/exec/plan_rules.h"
#include "ggml_v3.h"
#include "otherarch/ggml_v3/cpu/ops.h"
#include "otherarch/ggml_v3/policy.h"

namespace lectern::v3 {

using exec::inline_rule;
using exec::task_rule;

// A set of element types, one bit per type.
using exec::has_type;
using exec::type_set;
using exec::types;
// A type's id is its bit position, so a 32-bit set ends at id 31. A count of 33 would mean an id
// of 32, which has no bit.
static_assert(GGML_V3_TYPE_COUNT <= 32, "a type set holds every element type");

// One operation's row (the row type every generation shares).
using op_row = exec::op_row<ggml_v3_op, ggml_v3_tensor, ggml_v3_kernel_fn>;
// Bytes of the shared work buffer a node needs when n_tasks tasks share it.
using work_size_fn = op_row::work_size_fn;

namespace rule {

// The functions in this namespace bind v3's policy to the shared templates, which gives plain
// functions with the work_size_fn signature that a row's scratch() can store. n is the node and t
// the number of tasks sharing the buffer. The DUP and CPY rows both name this rule and the same
// dup kernel, so a change in either reaches both operations.
inline size_t work_copy(const ggml_v3_tensor * n, int t) { return exec::work_copy<policy>(n, t); }
// Named by ADD, ADD1 and OUT_PROD. Their source 0 may be block-quantized, and a kernel has to
// unpack such a row to floats before it can do arithmetic on it, which is why each task needs
// space of its own.
inline size_t work_src0_row(const ggml_v3_tensor * n, int t) { return exec::work_src0_row<policy>(n, t); }
// Serves the ACC row alone, which also asks for an INIT phase before its tasks start.
inline size_t work_acc(const ggml_v3_tensor * n, int t) { return exec::work_acc<policy>(n, t); }
// Serves SOFT_MAX, which is divided by task_rule::rows instead of split_all. The t received here
// is therefore the task count that rule yields.
inline size_t work_dst_row(const ggml_v3_tensor * n, int t) { return exec::work_dst_row<policy>(n, t); }
// MUL_MAT also has an INIT phase: when source 1 is not in the type the dot product wants, it is
// converted into the work buffer there, and the COMPUTE tasks then read it. The size must cover
// the whole converted operand and not just one row.
inline size_t work_mul_mat(const ggml_v3_tensor * n, int t) { return exec::work_mul_mat<policy>(n, t); }
// Kept apart from the MUL_MAT rule because the matrix to multiply by is chosen through an index
// tensor, so the operands sit in different source slots.
inline size_t work_mul_mat_id(const ggml_v3_tensor * n, int t) { return exec::work_mul_mat_id<policy>(n, t); }
// The row runs INIT first, where the kernel and the input are rearranged into the work buffer, and
// the COMPUTE tasks share that result. Scratch must therefore stay untouched between the two
// phases.
inline size_t work_conv_transpose_1d(const ggml_v3_tensor * n, int t) {
    return exec::work_conv_transpose_1d<policy>(n, t);
}
// Follows the same order as the 1D case: the rearranged operands are prepared once in INIT and
// then read by all COMPUTE tasks.
inline size_t work_conv_transpose_2d(const ggml_v3_tensor * n, int t) {
    return exec::work_conv_transpose_2d<policy>(n, t);
}
inline size_t work_flash_attn(const ggml_v3_tensor * n, int t) { return exec::work_flash_attn<policy>(n, t); }
// FLASH_FF is the one row whose type check looks at source 1 instead of source 0: takes(1, kF16).
inline size_t work_flash_ff(const ggml_v3_tensor * n, int t) { return exec::work_flash_ff<policy>(n, t); }
// Unlike the forward FLASH_ATTN row, the backward one has an INIT phase and accepts only f32 for
// source 0. Both rows set flag_param.
inline size_t work_flash_attn_back(const ggml_v3_tensor * n, int t) { return exec::work_flash_attn_back<policy>(n, t); }
// This is the only row with a FINALIZE phase. Tasks gather partial sums in the work buffer during
// COMPUTE and FINALIZE adds them into the result, so the buffer must keep its contents across all
// three phases.
inline size_t work_cross_entropy_loss(const ggml_v3_tensor * n, int t) {
    return exec::work_cross_entropy_loss<policy>(n, t);
}

}  // namespace rule

// These sets are the second argument of takes(), whose first is the index of the source being
// checked. takes(0, kF32) lets a node through only if its source 0 is f32. A row without takes()
// states no such limit, so its kernel has to deal with the types itself.
constexpr type_set kF32 = types(GGML_V3_TYPE_F32);
// Used by GET_REL_POS for source 0 and by FLASH_FF for source 1.
constexpr type_set kF16 = types(GGML_V3_TYPE_F16);
// With f32 as id 0 and f16 as id 1, the bits are 1 and 2 and the set is 3. SUM, ROPE, ROPE_BACK
// and FLASH_ATTN use it, so adding a type here opens all four kernels to it.
constexpr type_set kF32F16 = types(GGML_V3_TYPE_F32, GGML_V3_TYPE_F16);
// Only CONCAT uses this set.
constexpr type_set kF32I32 = types(GGML_V3_TYPE_F32, GGML_V3_TYPE_I32);
// OUT_PROD's weights: f32 and the block-quantized storage types (f16 is not taken).
constexpr type_set kOutProd =
    types(GGML_V3_TYPE_F32, GGML_V3_TYPE_Q4_0, GGML_V3_TYPE_Q4_1, GGML_V3_TYPE_Q5_0, GGML_V3_TYPE_Q5_1,
          GGML_V3_TYPE_Q8_0, GGML_V3_TYPE_Q2_K, GGML_V3_TYPE_Q3_K, GGML_V3_TYPE_Q4_K, GGML_V3_TYPE_Q5_K,
          GGML_V3_TYPE_Q6_K, GGML_V3_TYPE_IQ2_XXS, GGML_V3_TYPE_IQ2_XS);

// Lets a row name its kernel briefly: .K(add) becomes .kernel(ggml_v3_compute_forward_add).
// Several rows may share one kernel, as DUP, CPY and CONT do with dup. The view rows (RESHAPE,
// VIEW, PERMUTE, TRANSPOSE) use as_view() instead and name no kernel. The macro is undefined right
// after the table, because such a short name would otherwise leak into every file that includes
// this header.
#define K(name) kernel(ggml_v3_compute_forward_##name)

// The SET and CPY symbols carry a backslash before '>' as stored: the graph drawing prints
// symbols into record labels.
inline constexpr op_row op_table[GGML_V3_OP_COUNT] = {
    op_row(GGML_V3_OP_NONE, "NONE", "none"),
    op_row(GGML_V3_OP_DUP, "DUP", "x").split_all().inline_small().scratch(rule::work_copy).K(dup),
    op_row(GGML_V3_OP_ADD, "ADD", "x+y").split_all().inline_small().scratch(rule::work_src0_row).K(add),
    op_row(GGML_V3_OP_ADD1, "ADD1", "x+y").split_all().inline_small().scratch(rule::work_src0_row).K(add1),
    op_row(GGML_V3_OP_ACC, "ACC", "view(x,nb,offset)+=y->x").with_init().split_all().scratch(rule::work_acc).K(acc),
    op_row(GGML_V3_OP_SUB, "SUB", "x-y").K(sub),
    op_row(GGML_V3_OP_MUL, "MUL", "x*y").split_all().inline_small().K(mul),
    op_row(GGML_V3_OP_DIV, "DIV", "x/y").split_all().inline_small().K(div),
    op_row(GGML_V3_OP_SQR, "SQR", "x^2").K(sqr).takes(0, kF32),
    op_row(GGML_V3_OP_SQRT, "SQRT", "\u221Ax").K(sqrt).takes(0, kF32),
    op_row(GGML_V3_OP_LOG, "LOG", "log(x)").K(log).takes(0, kF32),
    op_row(GGML_V3_OP_SUM, "SUM", "\u03A3x").K(sum).takes(0, kF32F16),
    op_row(GGML_V3_OP_SUM_ROWS, "SUM_ROWS", "\u03A3x_k").K(sum_rows),
    op_row(GGML_V3_OP_MEAN, "MEAN", "\u03A3x/n").K(mean).takes(0, kF32),
    op_row(GGML_V3_OP_ARGMAX, "ARGMAX", "argmax(x)").K(argmax).takes(0, kF32),
    op_row(GGML_V3_OP_REPEAT, "REPEAT", "repeat(x)").K(repeat),
    op_row(GGML_V3_OP_REPEAT_BACK, "REPEAT_BACK", "repeat_back(x)").K(repeat_back),
    op_row(GGML_V3_OP_CONCAT, "CONCAT", "concat(x, y)").split_all().K(concat).takes(0, kF32I32),
    op_row(GGML_V3_OP_SILU_BACK, "SILU_BACK", "silu_back(x)").split_all().K(silu_back),
    op_row(GGML_V3_OP_NORM, "NORM", "norm(x)").split_all().K(norm),
    op_row(GGML_V3_OP_RMS_NORM, "RMS_NORM", "rms_norm(x)").split_all().inline_small().K(rms_norm).takes(0, kF32),
    op_row(GGML_V3_OP_RMS_NORM_BACK, "RMS_NORM_BACK", "rms_norm_back(x)").split_all().K(rms_norm_back),
    op_row(GGML_V3_OP_GROUP_NORM, "GROUP_NORM", "group_norm(x)").split_all().K(group_norm),
    op_row(GGML_V3_OP_MUL_MAT, "MUL_MAT", "X*Y").with_init().split_all().scratch(rule::work_mul_mat).K(mul_mat),
    op_row(GGML_V3_OP_MUL_MAT_ID, "MUL_MAT_ID", "X[i]*Y")
        .with_init().split_all().scratch(rule::work_mul_mat_id).K(mul_mat_id),
    op_row(GGML_V3_OP_OUT_PROD, "OUT_PROD", "X*Y")
        .with_init().split_all().scratch(rule::work_src0_row).K(out_prod).takes(0, kOutProd),
    op_row(GGML_V3_OP_SCALE, "SCALE", "x*v").K(scale).takes(0, kF32),
    op_row(GGML_V3_OP_SET, "SET", "y-\\>view(x)").with_init().K(set),
    op_row(GGML_V3_OP_CPY, "CPY", "x-\\>y")
        .split_all().inline_when(inline_rule::small_gathered).scratch(rule::work_copy).K(dup),
    op_row(GGML_V3_OP_CONT, "CONT", "cont(x)").K(dup),
    op_row(GGML_V3_OP_RESHAPE, "RESHAPE", "reshape(x)").as_view(),
    op_row(GGML_V3_OP_VIEW, "VIEW", "view(x)").as_view(),
    op_row(GGML_V3_OP_PERMUTE, "PERMUTE", "permute(x)").as_view(),
    op_row(GGML_V3_OP_TRANSPOSE, "TRANSPOSE", "transpose(x)").as_view(),
    op_row(GGML_V3_OP_GET_ROWS, "GET_ROWS", "get_rows(x)").K(get_rows),
    op_row(GGML_V3_OP_GET_ROWS_BACK, "GET_ROWS_BACK", "get_rows_back(x)").with_init().K(get_rows_back),
    op_row(GGML_V3_OP_DIAG, "DIAG", "diag(x)").K(diag),
    op_row(GGML_V3_OP_DIAG_MASK_INF, "DIAG_MASK_INF", "diag_mask_inf(x)")
        .with_init().split_all().inline_when(inline_rule::small_or_one_row).K(diag_mask_inf).takes(0, kF32),
    op_row(GGML_V3_OP_DIAG_MASK_ZERO, "DIAG_MASK_ZERO", "diag_mask_zero(x)")
        .with_init().split_all().inline_when(inline_rule::small_or_one_row).K(diag_mask_zero).takes(0, kF32),
    op_row(GGML_V3_OP_SOFT_MAX, "SOFT_MAX", "soft_max(x)")
        .split(task_rule::rows).inline_small().scratch(rule::work_dst_row).K(soft_max).takes(0, kF32),
    op_row(GGML_V3_OP_SOFT_MAX_BACK, "SOFT_MAX_BACK", "soft_max_back(x)").split_all().K(soft_max_back),
    // The rotary kernels keep no scratch in this generation.
    op_row(GGML_V3_OP_ROPE, "ROPE", "rope(x)")
        .split_all().inline_when(inline_rule::small_or_one_row).K(rope).takes(0, kF32F16).compute_only(),
    op_row(GGML_V3_OP_ROPE_BACK, "ROPE_BACK", "rope_back(x)").split_all().K(rope_back).takes(0, kF32F16).compute_only(),
    op_row(GGML_V3_OP_ALIBI, "ALIBI", "alibi(x)").K(alibi),
    op_row(GGML_V3_OP_CLAMP, "CLAMP", "clamp(x)").K(clamp).takes(0, kF32),
    op_row(GGML_V3_OP_CONV_TRANSPOSE_1D, "CONV_TRANSPOSE_1D", "conv_transpose_1d(x)")
        .with_init().split_all().scratch(rule::work_conv_transpose_1d).K(conv_transpose_1d),
    op_row(GGML_V3_OP_IM2COL, "IM2COL", "im2col(x)").split_all().K(im2col),
    op_row(GGML_V3_OP_CONV_TRANSPOSE_2D, "CONV_TRANSPOSE_2D", "conv_transpose_2d(x)")
        .with_init().split_all().scratch(rule::work_conv_transpose_2d).K(conv_transpose_2d),
    op_row(GGML_V3_OP_POOL_1D, "POOL_1D", "pool_1d(x)").K(pool_1d),
    op_row(GGML_V3_OP_POOL_2D, "POOL_2D", "pool_2d(x)").K(pool_2d),
    op_row(GGML_V3_OP_UPSCALE, "UPSCALE", "upscale(x)").split_all().K(upscale).takes(0, kF32),
    op_row(GGML_V3_OP_PAD, "PAD", "pad(x)").split_all().K(pad).takes(0, kF32),
    op_row(GGML_V3_OP_ARGSORT, "ARGSORT", "argsort(x)").split_all().K(argsort).takes(0, kF32),
    op_row(GGML_V3_OP_LEAKY_RELU, "LEAKY_RELU", "leaky_relu(x)").K(leaky_relu).takes(0, kF32),
    op_row(GGML_V3_OP_FLASH_ATTN, "FLASH_ATTN", "flash_attn(x)")
        .split_all().scratch(rule::work_flash_attn).K(flash_attn).flag_param().takes(0, kF32F16),
    op_row(GGML_V3_OP_FLASH_FF, "FLASH_FF", "flash_ff(x)").split_all().scratch(rule::work_flash_ff).K(flash_ff).takes(1, kF16),
    op_row(GGML_V3_OP_FLASH_ATTN_BACK, "FLASH_ATTN_BACK", "flash_attn_back(x)")
        .with_init().split_all().scratch(rule::work_flash_attn_back).K(flash_attn_back).flag_param().takes(0, kF32),
    op_row(GGML_V3_OP_WIN_PART, "WIN_PART", "win_part(x)").K(win_part).takes(0, kF32),
    op_row(GGML_V3_OP_WIN_UNPART, "WIN_UNPART", "win_unpart(x)").K(win_unpart).takes(0, kF32),
    op_row(GGML_V3_OP_GET_REL_POS, "GET_REL_POS", "get_rel_pos(x)").K(get_rel_pos).takes(0, kF16),
    op_row(GGML_V3_OP_ADD_REL_POS, "ADD_REL_POS", "add_rel_pos(x)").with_init().split_all().K(add_rel_pos).takes(0, kF32),
    op_row(GGML_V3_OP_UNARY, "UNARY", "unary(x)").split(task_rule::unary).inline_when(inline_rule::small_or_one_row).K(unary),
    op_row(GGML_V3_OP_MAP_UNARY, "MAP_UNARY", "f(x)").K(map_unary),
    op_row(GGML_V3_OP_MAP_BINARY, "MAP_BINARY", "f(x,y)").K(map_binary),
    op_row(GGML_V3_OP_MAP_CUSTOM1_F32, "MAP_CUSTOM1_F32", "custom_f32(x)").K(map_custom1_f32).compute_only(),
    op_row(GGML_V3_OP_MAP_CUSTOM2_F32, "MAP_CUSTOM2_F32", "custom_f32(x,y)").K(map_custom2_f32).compute_only(),
    op_row(GGML_V3_OP_MAP_CUSTOM3_F32, "MAP_CUSTOM3_F32", "custom_f32(x,y,z)").K(map_custom3_f32).compute_only(),
    op_row(GGML_V3_OP_MAP_CUSTOM1, "MAP_CUSTOM1", "custom(x)").split(task_rule::custom).K(map_custom1).compute_only(),
    op_row(GGML_V3_OP_MAP_CUSTOM2, "MAP_CUSTOM2", "custom(x,y)").split(task_rule::custom).K(map_custom2).compute_only(),
    op_row(GGML_V3_OP_MAP_CUSTOM3, "MAP_CUSTOM3", "custom(x,y,z)").split(task_rule::custom).K(map_custom3).compute_only(),
    op_row(GGML_V3_OP_CROSS_ENTROPY_LOSS, "CROSS_ENTROPY_LOSS", "cross_entropy_loss(x,y)")
        .with_init().with_finalize().split_all().scratch(rule::work_cross_entropy_loss).K(cross_entropy_loss).takes(0, kF32),
    op_row(GGML_V3_OP_CROSS_ENTROPY_LOSS_BACK, "CROSS_ENTROPY_LOSS_BACK", "cross_entropy_loss_back(x,y)")
        .split_all().K(cross_entropy_loss_back),
};

#undef K

// All unary functions share the single UNARY row above, and the node itself records which one it
// is. This second table tells them apart by name, while the UNARY row's task_rule::unary decides
// how the work is split.
struct unary_row {
    ggml_v3_unary_op op;
    const char * name;  // ggml_v3_unary_op_name
};

// Must equal the number of rows below. A row too many does not compile, and a row too few leaves a
// zeroed last entry with a null name, which the order check at the end rejects.
inline constexpr int kUnaryOpCount = 10;

// A row's position is its enum value: STEP is fourth and so has index 3. Insert new kinds at their
// enum position instead of appending them regardless.
inline constexpr unary_row unary_table[kUnaryOpCount] = {
    {GGML_V3_UNARY_OP_ABS, "ABS"},   {GGML_V3_UNARY_OP_SGN, "SGN"},   {GGML_V3_UNARY_OP_NEG, "NEG"},
    {GGML_V3_UNARY_OP_STEP, "STEP"}, {GGML_V3_UNARY_OP_TANH, "TANH"}, {GGML_V3_UNARY_OP_ELU, "ELU"},
    {GGML_V3_UNARY_OP_RELU, "RELU"}, {GGML_V3_UNARY_OP_GELU, "GELU"}, {GGML_V3_UNARY_OP_GELU_QUICK, "GELU_QUICK"},
    {GGML_V3_UNARY_OP_SILU, "SILU"},
};

using exec::rows_in_order;
// The order is what allows a row to be found by indexing with the operation's enum value, with no
// search. A swapped pair would give both operations the wrong kernel, scratch rule and type check.
// The table is constexpr, so a mistake stops the build instead of showing up at run time.
static_assert(rows_in_order(op_table, GGML_V3_OP_COUNT), "one row per operation, in enum order");
// Protects the same direct indexing for unary kinds, where a misplaced row would report the wrong
// name.
static_assert(rows_in_order(unary_table, kUnaryOpCount), "one row per unary kind, in enum order");

}  // namespace lectern::v3
