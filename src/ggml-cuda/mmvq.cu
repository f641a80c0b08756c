#include "ggml-cuda/portable.cuh"

#include <cstdint>

#include "ggml-cuda/mmvq.cuh"
#include "ggml-cuda/vecdotq.cuh"
#include "ggml-cuda/mul_mat_engine.h"

namespace {

// One warp per weight row. A block of qk values is handled by qi / vdr consecutive lanes, vdr
// words each, so a warp covers vdr * 32 / qi blocks a step; the lanes' sums meet in a butterfly.
template <int qk, int qi, typename block_q_t, int vdr, vec_dot_q_cuda_t vec_dot_q_cuda>
static __global__ void mul_mat_vec_q(const void * __restrict__ vx, const void * __restrict__ vy,
                                     float * __restrict__ dst, const int ncols, const int nrows) {
    const int row = blockIdx.x * blockDim.y + threadIdx.y;
    if (row >= nrows) {
        return;
    }
    const int blocks_per_row = ncols / qk;
    constexpr int blocks_per_warp = vdr * WARP_SIZE / qi;

    const block_q_t * x = static_cast<const block_q_t *>(vx) + (int64_t) row * blocks_per_row;
    const block_q8_1_cuda * y = static_cast<const block_q8_1_cuda *>(vy);

    float tmp = 0.0f;
    for (int i = threadIdx.x / (qi / vdr); i < blocks_per_row; i += blocks_per_warp) {
        const int iby = i * (qk / QK8_1);              // the q8_1 block where weight block i starts
        const int iqs = vdr * (threadIdx.x % (qi / vdr));  // the lane's first word of the block
        tmp += vec_dot_q_cuda(&x[i], &y[iby], iqs);
    }
    tmp = warp_reduce_sum(tmp);
    if (threadIdx.x == 0) {
        dst[row] = tmp;
    }
}

template <int qk, int qi, typename block_q_t, int vdr, vec_dot_q_cuda_t vec_dot>
void mul_mat_vec_q_cuda(const void * vx, const void * vy, float * dst, const int ncols, const int nrows,
                        cudaStream_t stream) {
    if (nrows > 0) {
        GGML_CUDA_LAUNCH(dim3(nrows, 1, 1), dim3(WARP_SIZE, 1, 1), 0, stream,
                         mul_mat_vec_q<qk, qi, block_q_t, vdr, vec_dot>)(vx, vy, dst, ncols, nrows);
    }
}

}  // namespace

void ggml_cuda_op_mul_mat_vec_q(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                                const char * src0_dd_i, const float * src1_ddf_i, const char * src1_ddq_i,
                                float * dst_dd_i, const int64_t row_low, const int64_t row_high,
                                const int64_t src1_ncols, const int64_t src1_padded_row_size, cudaStream_t stream) {
    (void) dst;
    (void) src1_ddf_i;
    (void) src1_ncols;
    (void) src1_padded_row_size;
    MM_ASSERT(ggml_nrows(src1) == 1);

    const int64_t ne00 = src0->ne[0];
    const int64_t row_diff = row_high - row_low;
    // The kernels index columns and rows in 32-bit arithmetic.
    MM_ASSERT(ggml_cuda_fits_i32(ne00, row_diff));
    const int ncols = (int) ne00;
    const int nrows = (int) row_diff;

    switch (src0->type) {
        case GGML_TYPE_Q4_0:
            MM_ASSERT(ncols % QK4_0 == 0);
            mul_mat_vec_q_cuda<QK4_0, QI4_0, block_q4_0, VDR_Q4_0_Q8_1_MMVQ, vec_dot_q4_0_q8_1>(
                src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_TYPE_Q4_1:
            MM_ASSERT(ncols % QK4_1 == 0);
            mul_mat_vec_q_cuda<QK4_1, QI4_1, block_q4_1, VDR_Q4_1_Q8_1_MMVQ, vec_dot_q4_1_q8_1>(
                src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_TYPE_Q5_0:
            MM_ASSERT(ncols % QK5_0 == 0);
            mul_mat_vec_q_cuda<QK5_0, QI5_0, block_q5_0, VDR_Q5_0_Q8_1_MMVQ, vec_dot_q5_0_q8_1>(
                src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_TYPE_Q5_1:
            MM_ASSERT(ncols % QK5_1 == 0);
            mul_mat_vec_q_cuda<QK5_1, QI5_1, block_q5_1, VDR_Q5_1_Q8_1_MMVQ, vec_dot_q5_1_q8_1>(
                src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_TYPE_Q8_0:
            MM_ASSERT(ncols % QK8_0 == 0);
            mul_mat_vec_q_cuda<QK8_0, QI8_0, block_q8_0, VDR_Q8_0_Q8_1_MMVQ, vec_dot_q8_0_q8_1>(
                src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_TYPE_Q2_K:
            MM_ASSERT(ncols % QK_K == 0);
            mul_mat_vec_q_cuda<QK_K, QI2_K, block_q2_K, VDR_Q2_K_Q8_1_MMVQ, vec_dot_q2_K_q8_1>(
                src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_TYPE_Q3_K:
            MM_ASSERT(ncols % QK_K == 0);
            mul_mat_vec_q_cuda<QK_K, QI3_K, block_q3_K, VDR_Q3_K_Q8_1_MMVQ, vec_dot_q3_K_q8_1>(
                src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_TYPE_Q4_K:
            MM_ASSERT(ncols % QK_K == 0);
            mul_mat_vec_q_cuda<QK_K, QI4_K, block_q4_K, VDR_Q4_K_Q8_1_MMVQ, vec_dot_q4_K_q8_1>(
                src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_TYPE_Q5_K:
            MM_ASSERT(ncols % QK_K == 0);
            mul_mat_vec_q_cuda<QK_K, QI5_K, block_q5_K, VDR_Q5_K_Q8_1_MMVQ, vec_dot_q5_K_q8_1>(
                src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_TYPE_Q6_K:
            MM_ASSERT(ncols % QK_K == 0);
            mul_mat_vec_q_cuda<QK_K, QI6_K, block_q6_K, VDR_Q6_K_Q8_1_MMVQ, vec_dot_q6_K_q8_1>(
                src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_TYPE_IQ2_XXS:
            MM_ASSERT(ncols % QK_K == 0);
            mul_mat_vec_q_cuda<QK_K, QI2_XXS, block_iq2_xxs, VDR_IQ2_XXS_Q8_1_MMVQ, vec_dot_iq2_xxs_q8_1>(
                src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_TYPE_IQ2_XS:
            MM_ASSERT(ncols % QK_K == 0);
            mul_mat_vec_q_cuda<QK_K, QI2_XS, block_iq2_xs, VDR_IQ2_XS_Q8_1_MMVQ, vec_dot_iq2_xs_q8_1>(
                src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
            break;
        default:
            MM_ASSERT(false);
            break;
    }
}
