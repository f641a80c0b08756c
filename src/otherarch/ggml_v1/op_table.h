// The v1 operation table: one row per operation with its label (the graph listing) and symbol
// (the Graphviz dump), how the planner splits it, the phases it runs besides COMPUTE, its CPU
// kernel and the operand types the dispatcher lets through to it. The row type is the one every
// generation shares (core/exec/op_rows.h).
#pragma once

#include "core/exec/op_rows.h"
#include "ggml_v1.h"
#include "otherarch/ggml_v1/kernels.h"

namespace lectern::v1 {

using exec::task_rule;
using exec::type_set;
using exec::types;
static_assert(GGML_V1_TYPE_COUNT <= 32, "a type set holds every element type");

using op_row = exec::op_row<ggml_v1_op, ggml_v1_tensor, kernel_fn>;

constexpr type_set kF32 = types(GGML_V1_TYPE_F32);
constexpr type_set kF16 = types(GGML_V1_TYPE_F16);
constexpr type_set kF16F32 = types(GGML_V1_TYPE_F16, GGML_V1_TYPE_F32);
constexpr type_set kAnyRows = types(GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1, GGML_V1_TYPE_F16, GGML_V1_TYPE_F32);

#define K(name) kernel(forward_##name)

// The kernels without checks of their own in INIT and FINALIZE are handed COMPUTE alone. The CPY
// symbol carries a backslash before '>' as stored: the graph drawing prints symbols into record
// labels. The symbols of SQRT, SUM and MEAN are UTF-8.
inline constexpr op_row op_table[GGML_V1_OP_COUNT] = {
    op_row(GGML_V1_OP_NONE, "NONE", "none").as_view(),
    op_row(GGML_V1_OP_DUP, "DUP", "x").K(dup).takes(0, kF16F32),
    op_row(GGML_V1_OP_ADD, "ADD", "x+y").split_all().K(add).takes(0, kF32),
    op_row(GGML_V1_OP_SUB, "SUB", "x-y").K(sub).takes(0, kF32).compute_only(),
    op_row(GGML_V1_OP_MUL, "MUL", "x*y").K(mul).takes(0, kF32).compute_only(),
    op_row(GGML_V1_OP_DIV, "DIV", "x/y").K(div).takes(0, kF32).compute_only(),
    op_row(GGML_V1_OP_SQR, "SQR", "x^2").K(sqr).takes(0, kF32).compute_only(),
    op_row(GGML_V1_OP_SQRT, "SQRT", "\u221Ax").K(sqrt).takes(0, kF32).compute_only(),
    op_row(GGML_V1_OP_SUM, "SUM", "\u03A3x").K(sum).takes(0, kF32).compute_only(),
    op_row(GGML_V1_OP_MEAN, "MEAN", "\u03A3x/n").K(mean).takes(0, kF32).compute_only(),
    op_row(GGML_V1_OP_REPEAT, "REPEAT", "repeat(x)").K(repeat).takes(0, kF32).compute_only(),
    op_row(GGML_V1_OP_ABS, "ABS", "abs(x)").K(abs).takes(0, kF32).compute_only(),
    op_row(GGML_V1_OP_SGN, "SGN", "sgn(x)").K(sgn).takes(0, kF32).compute_only(),
    op_row(GGML_V1_OP_NEG, "NEG", "-x").K(neg).takes(0, kF32).compute_only(),
    op_row(GGML_V1_OP_STEP, "STEP", "step(x)").K(step).takes(0, kF32).compute_only(),
    op_row(GGML_V1_OP_RELU, "RELU", "relu(x)").K(relu).takes(0, kF32).compute_only(),
    op_row(GGML_V1_OP_GELU, "GELU", "gelu(x)").split_all().K(gelu).takes(0, kF32),
    op_row(GGML_V1_OP_NORM, "NORM", "norm(x)").split_all().K(norm).takes(0, kF32),
    op_row(GGML_V1_OP_MUL_MAT, "MUL_MAT", "X*Y").split_all().with_init().with_finalize().K(mul_mat).takes(0, kAnyRows),
    op_row(GGML_V1_OP_SCALE, "SCALE", "x*v").split_all().K(scale).takes(0, kF32),
    op_row(GGML_V1_OP_CPY, "CPY", "x-\\>y").K(dup).takes(0, kF16F32),
    op_row(GGML_V1_OP_RESHAPE, "RESHAPE", "reshape(x)").as_view(),
    op_row(GGML_V1_OP_VIEW, "VIEW", "view(x)").as_view(),
    op_row(GGML_V1_OP_PERMUTE, "PERMUTE", "permute(x)").as_view(),
    op_row(GGML_V1_OP_TRANSPOSE, "TRANSPOSE", "transpose(x)").as_view(),
    op_row(GGML_V1_OP_GET_ROWS, "GET_ROWS", "get_rows(x)").K(get_rows).takes(0, kAnyRows).compute_only(),
    op_row(GGML_V1_OP_DIAG_MASK_INF, "DIAG_MASK_INF", "diag_mask_inf(x)").K(diag_mask_inf).takes(0, kF32).compute_only(),
    op_row(GGML_V1_OP_SOFT_MAX, "SOFT_MAX", "soft_max(x)").split_all().K(soft_max).takes(0, kF32),
    op_row(GGML_V1_OP_ROPE, "ROPE", "rope(x)").K(rope).takes(0, kF16F32).compute_only(),
    op_row(GGML_V1_OP_CONV_1D_1S, "CONV_1D_1S", "conv_1d_1s(x)").split_all().with_init().K(conv_1d_1s).takes(0, kF16F32),
    op_row(GGML_V1_OP_CONV_1D_2S, "CONV_1D_2S", "conv_1d_2s(x)").split_all().with_init().K(conv_1d_2s).takes(0, kF16F32),
    op_row(GGML_V1_OP_FLASH_ATTN, "FLASH_ATTN", "flash_attn(x)").split_all().K(flash_attn).takes(0, kF16F32).flag_param(),
    op_row(GGML_V1_OP_FLASH_FF, "FLASH_FF", "flash_ff(x)").split_all().K(flash_ff).takes(1, kF16),
};

#undef K

// The label and the symbol of an operation id below the count.
inline const char * op_label(int op) { return op_table[op].name; }
inline const char * op_symbol(int op) { return op_table[op].symbol; }

}  // namespace lectern::v1
