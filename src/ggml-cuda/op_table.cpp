/*
 * Builds the constant table that maps each ggml operation to the function that runs it on the
 * device and, for most runnable rows, to a predicate that says whether a given node qualifies. The
 * table is indexed by the operation's enum value, so row order carries meaning and is checked at
 * compile time. Rows without an entry are still listed to hold their place. Operations that only
 * reinterpret existing data share an entry that does nothing. The kinds behind the single unary
 * row are told apart by a separate function.
 */
#include "ggml-cuda/op_table.h"

#include "ggml-cuda/binary.cuh"
#include "ggml-cuda/cpy.cuh"
#include "ggml-cuda/getrows.cuh"
#include "ggml-cuda/im2col.cuh"
#include "ggml-cuda/mul_mat.h"
#include "ggml-cuda/norm.cuh"
#include "ggml-cuda/reduce.cuh"
#include "ggml-cuda/rope.cuh"
#include "ggml-cuda/scale.cuh"
#include "ggml-cuda/shape_ops.cuh"
#include "ggml-cuda/softmax.cuh"
#include "ggml-cuda/unary.cuh"

namespace lectern::cuda {

namespace {

// Views share their source's device data: there is nothing to run.
void run_nothing(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    (void) src0;
    (void) src1;
    (void) dst;
}

// DUP and CONT write into the node itself, so the node's own type and layout are tested as the
// destination. Both operations share this predicate and the same copy entry.
bool dup_supported(const ggml_tensor * node) { return ggml_cuda_cpy_supported(node->src[0], node); }
// CPY's destination is its second source, so the pair tested is src[0] to src[1] and not src[0] to
// the node as in dup_supported.
bool cpy_supported(const ggml_tensor * node) { return ggml_cuda_cpy_supported(node->src[0], node->src[1]); }

// Starts a row that names its operation but has no entry yet; runs() then adds one. It is
// constexpr so that the whole table can be a constant expression, which the static_assert after
// the table needs.
constexpr op_row R(ggml_op op) { return op_row(op); }

}  // namespace

// Listed but pending: the operation's device code is not built yet.
constexpr op_row op_table[GGML_OP_COUNT] = {
    R(GGML_OP_NONE).runs(run_nothing),
    R(GGML_OP_DUP).runs(ggml_cuda_copy_entry_dup, dup_supported),
    R(GGML_OP_ADD).runs(ggml_cuda_add, ggml_cuda_bin_bcast_supported),
    R(GGML_OP_ADD1),
    R(GGML_OP_ACC).runs(ggml_cuda_acc, ggml_cuda_acc_supported),
    R(GGML_OP_SUB),
    R(GGML_OP_MUL).runs(ggml_cuda_mul, ggml_cuda_bin_bcast_supported),
    R(GGML_OP_DIV).runs(ggml_cuda_div, ggml_cuda_bin_bcast_supported),
    R(GGML_OP_SQR).runs(ggml_cuda_sqr, ggml_cuda_dense_f32_supported),
    R(GGML_OP_SQRT),
    R(GGML_OP_LOG),
    R(GGML_OP_SUM),
    R(GGML_OP_SUM_ROWS).runs(ggml_cuda_sum_rows, ggml_cuda_sum_rows_supported),
    R(GGML_OP_MEAN),
    R(GGML_OP_ARGMAX),
    R(GGML_OP_REPEAT).runs(ggml_cuda_repeat, ggml_cuda_repeat_supported),
    R(GGML_OP_REPEAT_BACK),
    R(GGML_OP_CONCAT).runs(ggml_cuda_concat, ggml_cuda_concat_supported),
    R(GGML_OP_SILU_BACK),
    R(GGML_OP_NORM).runs(ggml_cuda_norm, ggml_cuda_row_norm_supported),
    R(GGML_OP_RMS_NORM).runs(ggml_cuda_rms_norm, ggml_cuda_row_norm_supported),
    R(GGML_OP_RMS_NORM_BACK),
    R(GGML_OP_GROUP_NORM).runs(ggml_cuda_group_norm, ggml_cuda_group_norm_supported),
    R(GGML_OP_MUL_MAT).runs(ggml_cuda_mul_mat, mul_mat_supported),
    R(GGML_OP_MUL_MAT_ID).runs(ggml_cuda_mul_mat_id, mul_mat_id_supported),
    R(GGML_OP_OUT_PROD),
    R(GGML_OP_SCALE).runs(ggml_cuda_scale, ggml_cuda_dense_f32_supported),
    R(GGML_OP_SET),
    R(GGML_OP_CPY).runs(ggml_cuda_copy_entry_cpy, cpy_supported),
    R(GGML_OP_CONT).runs(ggml_cuda_copy_entry_dup, dup_supported),
    R(GGML_OP_RESHAPE).runs(run_nothing),
    R(GGML_OP_VIEW).runs(run_nothing),
    R(GGML_OP_PERMUTE).runs(run_nothing),
    R(GGML_OP_TRANSPOSE).runs(run_nothing),
    R(GGML_OP_GET_ROWS).runs(ggml_cuda_get_rows, ggml_cuda_get_rows_supported),
    R(GGML_OP_GET_ROWS_BACK),
    R(GGML_OP_DIAG),
    R(GGML_OP_DIAG_MASK_INF).runs(ggml_cuda_diag_mask_inf, ggml_cuda_dense_f32_supported),
    R(GGML_OP_DIAG_MASK_ZERO),
    R(GGML_OP_SOFT_MAX).runs(ggml_cuda_soft_max, ggml_cuda_soft_max_supported),
    R(GGML_OP_SOFT_MAX_BACK),
    R(GGML_OP_ROPE).runs(ggml_cuda_rope, ggml_cuda_rope_supported),
    R(GGML_OP_ROPE_BACK),
    R(GGML_OP_ALIBI).runs(ggml_cuda_alibi, ggml_cuda_alibi_supported),
    R(GGML_OP_CLAMP).runs(ggml_cuda_clamp, ggml_cuda_dense_f32_supported),
    R(GGML_OP_CONV_TRANSPOSE_1D),
    R(GGML_OP_IM2COL).runs(ggml_cuda_im2col, ggml_cuda_im2col_supported),
    R(GGML_OP_CONV_TRANSPOSE_2D),
    R(GGML_OP_POOL_1D),
    R(GGML_OP_POOL_2D),
    R(GGML_OP_UPSCALE).runs(ggml_cuda_upscale, ggml_cuda_upscale_supported),
    R(GGML_OP_PAD).runs(ggml_cuda_pad, ggml_cuda_pad_supported),
    R(GGML_OP_ARGSORT).runs(ggml_cuda_argsort, ggml_cuda_argsort_supported),
    R(GGML_OP_LEAKY_RELU).runs(ggml_cuda_leaky_relu, ggml_cuda_dense_f32_supported),
    R(GGML_OP_FLASH_ATTN),
    R(GGML_OP_FLASH_FF),
    R(GGML_OP_FLASH_ATTN_BACK),
    R(GGML_OP_WIN_PART),
    R(GGML_OP_WIN_UNPART),
    R(GGML_OP_GET_REL_POS),
    R(GGML_OP_ADD_REL_POS),
    R(GGML_OP_UNARY).runs(ggml_cuda_unary, ggml_cuda_dense_f32_supported),
    R(GGML_OP_MAP_UNARY),
    R(GGML_OP_MAP_BINARY),
    R(GGML_OP_MAP_CUSTOM1_F32),
    R(GGML_OP_MAP_CUSTOM2_F32),
    R(GGML_OP_MAP_CUSTOM3_F32),
    R(GGML_OP_MAP_CUSTOM1),
    R(GGML_OP_MAP_CUSTOM2),
    R(GGML_OP_MAP_CUSTOM3),
    R(GGML_OP_CROSS_ENTROPY_LOSS),
    R(GGML_OP_CROSS_ENTROPY_LOSS_BACK),
};
// The array bound alone rejects surplus rows but not missing or swapped ones. Dropping the ADD1
// row, for example, would move ACC into ADD1's index and shift every later operation by one,
// leaving an empty row at the end. A new ggml operation therefore needs its row here at the
// matching position, even when it has no device code.
static_assert(lectern::ops::rows_in_order(op_table, GGML_OP_COUNT), "one CUDA row per operation, in enum order");

// GGML_OP_UNARY has one row for all its kinds, so the row cannot say which of them are listed.
// Five kinds answer true and any other value answers false, so a further kind has to be added here
// as well.
bool unary_listed(ggml_unary_op op) {
    return op == GGML_UNARY_OP_TANH || op == GGML_UNARY_OP_RELU || op == GGML_UNARY_OP_GELU ||
           op == GGML_UNARY_OP_GELU_QUICK || op == GGML_UNARY_OP_SILU;
}

}  // namespace lectern::cuda
