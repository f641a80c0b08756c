// The v2 operation table: one row per operation id in order (50 with NONE), read by the
// dispatcher (the kernel, the phase it runs, the operand types it takes) and by the executor's
// planner (the task rule and the work-buffer bytes). A row's work size is the bytes its kernel
// keeps when n_tasks tasks share the node; the executor adds a cache line per extra thread.
#pragma once

#include "core/exec/op_rows.h"
#include "otherarch/ggml_v2/kernels.h"
#include "otherarch/ggml_v2/op_names.h"

namespace lectern::v2 {

using op_row = exec::op_row<ggml_v2_op, ggml_v2_tensor, kernel_fn>;

namespace work {

inline size_t f32_rows(int64_t ne, int n_tasks) { return sizeof(float) * (size_t)ne * (size_t)n_tasks; }

// A copy into a block format widens one source row per task.
inline size_t copy(const ggml_v2_tensor * node, int n) {
    return is_quantized(node->type) ? f32_rows(node->src0->ne[0], n) : 0;
}
// A quantized src0 widened one row per task.
inline size_t add(const ggml_v2_tensor * node, int n) {
    return is_quantized(node->src0->type) ? f32_rows(node->src0->ne[0], n) : 0;
}
inline size_t acc(const ggml_v2_tensor * node, int n) {
    return is_quantized(node->src0->type) ? f32_rows(node->src1->ne[0], n) : 0;
}
size_t mul_mat(const ggml_v2_tensor * node, int n);  // graph.cpp: follows the selected layout
size_t conv(const ggml_v2_tensor * node, int n);     // graph.cpp
// A row of scores per task (padded to four), twice for the half copy.
inline size_t flash_attn(const ggml_v2_tensor * node, int n) {
    const ggml_v2_tensor * k = node->src1;
    if (k->type != GGML_V2_TYPE_F32 && k->type != GGML_V2_TYPE_F16) return 0;
    const size_t ne11 = ((size_t)k->ne[1] + 3) / 4 * 4;
    return 2 * sizeof(float) * ne11 * (size_t)n;
}
inline size_t flash_ff(const ggml_v2_tensor * node, int n) {
    const ggml_v2_tensor * b = node->src1;
    if (b->type != GGML_V2_TYPE_F32 && b->type != GGML_V2_TYPE_F16) return 0;
    return 2 * sizeof(float) * (size_t)b->ne[1] * (size_t)n;
}

}  // namespace work

constexpr exec::type_set kF32 = exec::types(GGML_V2_TYPE_F32);
constexpr exec::type_set kF32F16 = exec::types(GGML_V2_TYPE_F32, GGML_V2_TYPE_F16);
// Matrix products take every type with rows of values: f32, f16 and the block formats.
constexpr exec::type_set kWeights =
    exec::types(GGML_V2_TYPE_F32, GGML_V2_TYPE_F16, GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_Q4_2,
                GGML_V2_TYPE_Q4_3, GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q5_1, GGML_V2_TYPE_Q8_0, GGML_V2_TYPE_Q8_1,
                GGML_V2_TYPE_Q8_1B);

constexpr op_row row(ggml_v2_op op) { return op_row(op, op_label[op], op_symbol[op]); }

// Operand numbers of the type guards: 0 src0, 1 src1, 2.. opt[].
inline constexpr op_row op_table[GGML_V2_OP_COUNT] = {
    row(GGML_V2_OP_NONE),
    row(GGML_V2_OP_DUP).split_all().kernel(k_dup).scratch(work::copy),
    row(GGML_V2_OP_ADD).split_all().kernel(k_add).scratch(work::add),
    row(GGML_V2_OP_ADD1).split_all().kernel(k_add1).scratch(work::add),
    row(GGML_V2_OP_ACC).split_all().with_init().kernel(k_acc).takes(0, kF32).scratch(work::acc),
    row(GGML_V2_OP_SUB).kernel(k_sub).takes(0, kF32),
    row(GGML_V2_OP_MUL).split_all().kernel(k_mul).takes(0, kF32),
    row(GGML_V2_OP_DIV).kernel(k_div).takes(0, kF32),
    row(GGML_V2_OP_SQR).kernel(k_sqr).takes(0, kF32),
    row(GGML_V2_OP_SQRT).kernel(k_sqrt).takes(0, kF32),
    row(GGML_V2_OP_LOG).kernel(k_log).takes(0, kF32),
    row(GGML_V2_OP_SUM).kernel(k_sum).takes(0, kF32),
    row(GGML_V2_OP_SUM_ROWS).kernel(k_sum_rows).takes(0, kF32),
    row(GGML_V2_OP_MEAN).kernel(k_mean).takes(0, kF32),
    row(GGML_V2_OP_REPEAT).kernel(k_repeat).takes(0, kF32),
    row(GGML_V2_OP_ABS).kernel(k_abs).takes(0, kF32),
    row(GGML_V2_OP_SGN).kernel(k_sgn).takes(0, kF32),
    row(GGML_V2_OP_NEG).kernel(k_neg).takes(0, kF32),
    row(GGML_V2_OP_STEP).kernel(k_step).takes(0, kF32),
    row(GGML_V2_OP_RELU).kernel(k_relu).takes(0, kF32),
    row(GGML_V2_OP_GELU).split_all().kernel(k_gelu).takes(0, kF32),
    row(GGML_V2_OP_SILU).split_all().kernel(k_silu).takes(0, kF32),
    row(GGML_V2_OP_SILU_BACK).split_all().kernel(k_silu_back).takes(0, kF32),
    row(GGML_V2_OP_NORM).split_all().kernel(k_norm).takes(0, kF32),
    row(GGML_V2_OP_RMS_NORM).split_all().kernel(k_rms_norm).takes(0, kF32),
    row(GGML_V2_OP_RMS_NORM_BACK).split_all().kernel(k_rms_norm_back).takes(0, kF32),
    row(GGML_V2_OP_MUL_MAT).split_all().with_init().kernel(k_mul_mat).takes(0, kWeights).scratch(work::mul_mat),
    row(GGML_V2_OP_SCALE).split_all().kernel(k_scale).takes(0, kF32),
    row(GGML_V2_OP_SET).with_init().kernel(k_set),
    row(GGML_V2_OP_CPY).split_all().kernel(k_dup).scratch(work::copy),
    row(GGML_V2_OP_CONT).kernel(k_dup),
    row(GGML_V2_OP_RESHAPE).as_view(),
    row(GGML_V2_OP_VIEW).as_view(),
    row(GGML_V2_OP_PERMUTE).as_view(),
    row(GGML_V2_OP_TRANSPOSE).as_view(),
    row(GGML_V2_OP_GET_ROWS).kernel(k_get_rows),
    row(GGML_V2_OP_GET_ROWS_BACK).kernel(k_get_rows_back).takes(0, kF32F16),
    row(GGML_V2_OP_DIAG).kernel(k_diag).takes(0, kF32),
    row(GGML_V2_OP_DIAG_MASK_INF).split_all().with_init().kernel(k_diag_mask_inf).takes(0, kF32),
    row(GGML_V2_OP_DIAG_MASK_ZERO).with_init().kernel(k_diag_mask_zero).takes(0, kF32),
    row(GGML_V2_OP_SOFT_MAX).split_all().kernel(k_soft_max).takes(0, kF32),
    row(GGML_V2_OP_ROPE).split_all().kernel(k_rope).takes(0, kF32F16),
    row(GGML_V2_OP_ROPE_BACK).split_all().kernel(k_rope_back).takes(0, kF32F16),
    row(GGML_V2_OP_ALIBI).kernel(k_alibi).takes(0, kF32F16),
    row(GGML_V2_OP_CONV_1D_1S).split_all().with_init().kernel(k_conv_1d_1s).scratch(work::conv),
    row(GGML_V2_OP_CONV_1D_2S).split_all().with_init().kernel(k_conv_1d_2s).scratch(work::conv),
    row(GGML_V2_OP_FLASH_ATTN).split_all().flag_param().kernel(k_flash_attn).takes(0, kF32F16).scratch(work::flash_attn),
    row(GGML_V2_OP_FLASH_FF).split_all().kernel(k_flash_ff).takes(1, exec::types(GGML_V2_TYPE_F16)).scratch(work::flash_ff),
    row(GGML_V2_OP_MAP_UNARY).kernel(k_map_unary).takes(0, kF32),
    row(GGML_V2_OP_MAP_BINARY).kernel(k_map_binary).takes(0, kF32),
};

static_assert(exec::rows_in_order(op_table, GGML_V2_OP_COUNT), "one row per operation, in enum order");

}  // namespace lectern::v2
