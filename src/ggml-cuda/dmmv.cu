#include "ggml-cuda/portable.cuh"

#include <cstdint>

#include "core/quants/pack.h"
#include "ggml-cuda/dequantize.cuh"
#include "ggml-cuda/dmmv.cuh"
#include "ggml-cuda/mul_mat_engine.h"

// Columns of the generic kernel per lane pass: a warp takes 2 * GGML_CUDA_DMMV_X columns a pass.
#define GGML_CUDA_DMMV_X 32

// Every kernel gives a row one warp: each lane keeps its own sum, the warp adds them at the end and
// lane 0 stores the row's result. The weights are read once through the read-only path (const
// __restrict__ parameters) and dequantized in registers.

namespace {

// The warp's total of the lanes' sums, stored by lane 0 as the row's result.
static __device__ __forceinline__ void store_row_sum(float tmp, float * dst, const int row) {
    tmp = warp_reduce_sum(tmp);
    if (threadIdx.x == 0) {
        dst[row] = tmp;
    }
}

// The first super-block of a row of ncols values.
template <typename block_t>
static __device__ __forceinline__ const block_t * row_super_blocks(const void * vx, const int row, const int ncols) {
    return static_cast<const block_t *>(vx) + (int64_t) row * (ncols / QK_K);
}

template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
static __global__ void dequantize_mul_mat_vec(const void * __restrict__ vx, const float * __restrict__ y,
                                              float * __restrict__ dst, const int ncols, const int nrows) {
    const int row = blockIdx.x * blockDim.y + threadIdx.y;
    if (row >= nrows) {
        return;
    }
    const int tid = threadIdx.x;
    constexpr int iter_stride = 2 * GGML_CUDA_DMMV_X;
    constexpr int vals_per_iter = iter_stride / WARP_SIZE;  // values of one lane per pass
    constexpr int y_offset = qr == 1 ? 1 : qk / 2;
    const int64_t row_ib = (int64_t) row * (ncols / qk);  // the row's first block

    float tmp = 0.0f;
    for (int i = 0; i < ncols; i += iter_stride) {
        const int col = i + vals_per_iter * tid;
        if (col >= ncols) {
            break;  // ncols is a multiple of 32, not necessarily of 64
        }
        const int64_t ib = row_ib + col / qk;
        const int iqs = (col % qk) / qr;
        const int iybs = col - col % qk;
        float2 v;
        dequantize_kernel(vx, ib, iqs, v);
        tmp += v.x * y[iybs + iqs + 0] + v.y * y[iybs + iqs + y_offset];
    }
    store_row_sum(tmp, dst, row);
}

// The K kernels: the even lanes take super-blocks 0, 2, 4 ... of the row, the odd lanes 1, 3,
// 5 ...; the 16 lanes of one parity cover the 256 values of a super-block, 16 values each.

static __global__ void dequantize_mul_mat_vec_q2_k(const void * __restrict__ vx, const float * __restrict__ yy,
                                                   float * __restrict__ dst, const int ncols, const int nrows) {
    const int row = blockIdx.x * blockDim.y + threadIdx.y;
    if (row >= nrows) {
        return;
    }
    const int num_blocks_per_row = ncols / QK_K;
    const block_q2_K * x = row_super_blocks<block_q2_K>(vx, row, ncols);
    const int tid = threadIdx.x / 2;
    const int ix = threadIdx.x % 2;
    const int im = tid / 8;
    const int l0 = 2 * (tid % 8);
    const int q_offset = 32 * im + l0;
    const int s_offset = 8 * im;
    const int y_offset = 128 * im + l0;

    float tmp = 0.0f;
    for (int i = ix; i < num_blocks_per_row; i += 2) {
        const float * y = yy + i * QK_K + y_offset;
        const uint8_t * q = x[i].codes + q_offset;
        const uint8_t * sc = x[i].sub_scales + s_offset;
        const float dall = ggml_cuda_half_bits_to_float(x[i].scale);
        const float dmin = ggml_cuda_half_bits_to_float(x[i].min_scale);
        float sum1 = 0.0f, sum2 = 0.0f;
        for (int l = 0; l < 2; ++l) {
#pragma unroll
            for (int m = 0; m < 8; ++m) {
                const int qv = (q[l + 16 * (m % 2)] >> (2 * (m / 2))) & 3;
                sum1 += y[l + 16 * m] * (float) (sc[m] & 0xF) * (float) qv;
                sum2 += y[l + 16 * m] * (float) (sc[m] >> 4);
            }
        }
        tmp += dall * sum1 - dmin * sum2;
    }
    store_row_sum(tmp, dst, row);
}

static __global__ void dequantize_mul_mat_vec_q3_k(const void * __restrict__ vx, const float * __restrict__ yy,
                                                   float * __restrict__ dst, const int ncols, const int nrows) {
    const int row = blockIdx.x * blockDim.y + threadIdx.y;
    if (row >= nrows) {
        return;
    }
    const int num_blocks_per_row = ncols / QK_K;
    const block_q3_K * x = row_super_blocks<block_q3_K>(vx, row, ncols);
    const int tid = threadIdx.x / 2;
    const int ix = threadIdx.x % 2;
    const int im = tid / 8;
    const int l0 = 2 * (tid % 8);
    const int q_offset = 32 * im + l0;
    const int y_offset = 128 * im + l0;
    const uint8_t m0 = 1 << (4 * im);

    float tmp = 0.0f;
    for (int i = ix; i < num_blocks_per_row; i += 2) {
        const float * y = yy + i * QK_K + y_offset;
        const uint8_t * q = x[i].codes + q_offset;
        const uint8_t * h = x[i].high_mask + l0;
        // The eight 6-bit scales of this lane's half of the super-block.
        int s[8];
#pragma unroll
        for (int m = 0; m < 8; ++m) {
            s[m] = lectern::core::q3_K_scale(x[i].sub_scales, 8 * im + m) - 32;
        }
        const float d = ggml_cuda_half_bits_to_float(x[i].scale);
        float sum = 0.0f;
        for (int l = 0; l < 2; ++l) {
#pragma unroll
            for (int m = 0; m < 8; ++m) {
                const int j = l + 16 * (m % 2);
                const int k = m / 2;
                const int qv = ((q[j] >> (2 * k)) & 3) - ((h[j] & (m0 << k)) ? 0 : 4);
                sum += y[l + 16 * m] * (float) s[m] * (float) qv;
            }
        }
        tmp += d * sum;
    }
    store_row_sum(tmp, dst, row);
}

// Scales sc[0], sc[1], sc[4], sc[5] and minimums sc[2], sc[3], sc[6], sc[7] of the four sub-blocks
// 2 im, 2 im + 1, 2 im + 4, 2 im + 5 a q4_K or q5_K lane reads.
static __device__ __forceinline__ void lane_scales_k(const uint8_t * scales, const int im, uint8_t * sc) {
    lectern::core::unpack_scale_min(2 * im + 0, scales, &sc[0], &sc[2]);
    lectern::core::unpack_scale_min(2 * im + 1, scales, &sc[1], &sc[3]);
    lectern::core::unpack_scale_min(2 * im + 4, scales, &sc[4], &sc[6]);
    lectern::core::unpack_scale_min(2 * im + 5, scales, &sc[5], &sc[7]);
}

static __global__ void dequantize_mul_mat_vec_q4_k(const void * __restrict__ vx, const float * __restrict__ yy,
                                                   float * __restrict__ dst, const int ncols, const int nrows) {
    const int row = blockIdx.x * blockDim.y + threadIdx.y;
    if (row >= nrows) {
        return;
    }
    const int num_blocks_per_row = ncols / QK_K;
    const block_q4_K * x = row_super_blocks<block_q4_K>(vx, row, ncols);
    const int tid = threadIdx.x / 2;
    const int ix = threadIdx.x % 2;
    const int il = tid / 4;
    const int ir = tid % 4;
    const int im = il / 2;
    const int l0 = 4 * (2 * ir + il % 2);
    const int q_offset = 32 * im + l0;
    const int y_offset = 64 * im + l0;

    float tmp = 0.0f;
    for (int i = ix; i < num_blocks_per_row; i += 2) {
        const float * y1 = yy + i * QK_K + y_offset;
        const float * y2 = y1 + 128;
        const uint8_t * q1 = x[i].codes + q_offset;
        const uint8_t * q2 = q1 + 64;
        uint8_t sc[8];
        lane_scales_k(x[i].sub_scales, im, sc);
        const float dall = ggml_cuda_half_bits_to_float(x[i].scale);
        const float dmin = ggml_cuda_half_bits_to_float(x[i].min_scale);
        float s1 = 0.0f, s2 = 0.0f, s3 = 0.0f, s4 = 0.0f, smin = 0.0f;
#pragma unroll
        for (int l = 0; l < 4; ++l) {
            s1 += y1[l] * (float) (q1[l] & 0xF);
            s2 += y1[l + 32] * (float) (q1[l] >> 4);
            s3 += y2[l] * (float) (q2[l] & 0xF);
            s4 += y2[l + 32] * (float) (q2[l] >> 4);
            smin += y1[l] * sc[2] + y1[l + 32] * sc[3] + y2[l] * sc[6] + y2[l + 32] * sc[7];
        }
        tmp += dall * (s1 * sc[0] + s2 * sc[1] + s3 * sc[4] + s4 * sc[5]) - dmin * smin;
    }
    store_row_sum(tmp, dst, row);
}

// One warp per thread block, so the row is the block index and no row count is needed.
static __global__ void dequantize_mul_mat_vec_q5_k(const void * __restrict__ vx, const float * __restrict__ yy,
                                                   float * __restrict__ dst, const int ncols) {
    const int row = blockIdx.x;
    const int num_blocks_per_row = ncols / QK_K;
    const block_q5_K * x = row_super_blocks<block_q5_K>(vx, row, ncols);
    const int tid = threadIdx.x / 2;
    const int ix = threadIdx.x % 2;
    const int il = tid / 4;
    const int ir = tid % 4;
    const int im = il / 2;
    const int l0 = 2 * (2 * ir + il % 2);
    const int q_offset = 32 * im + l0;
    const int y_offset = 64 * im + l0;
    const uint8_t hm1 = 1 << (2 * im);
    const uint8_t hm2 = hm1 << 4;

    float tmp = 0.0f;
    for (int i = ix; i < num_blocks_per_row; i += 2) {
        const float * y1 = yy + i * QK_K + y_offset;
        const float * y2 = y1 + 128;
        const uint8_t * q1 = x[i].codes + q_offset;
        const uint8_t * q2 = q1 + 64;
        const uint8_t * h = x[i].high_bits + l0;
        uint8_t sc[8];
        lane_scales_k(x[i].sub_scales, im, sc);
        const float dall = ggml_cuda_half_bits_to_float(x[i].scale);
        const float dmin = ggml_cuda_half_bits_to_float(x[i].min_scale);
        float s1 = 0.0f, s2 = 0.0f, s3 = 0.0f, s4 = 0.0f, smin = 0.0f;
#pragma unroll
        for (int l = 0; l < 2; ++l) {
            s1 += y1[l] * ((q1[l] & 0xF) + (h[l] & hm1 ? 16 : 0)) +
                  y1[l + 16] * ((q1[l + 16] & 0xF) + (h[l + 16] & hm1 ? 16 : 0));
            s2 += y1[l + 32] * ((q1[l] >> 4) + (h[l] & (hm1 << 1) ? 16 : 0)) +
                  y1[l + 48] * ((q1[l + 16] >> 4) + (h[l + 16] & (hm1 << 1) ? 16 : 0));
            s3 += y2[l] * ((q2[l] & 0xF) + (h[l] & hm2 ? 16 : 0)) +
                  y2[l + 16] * ((q2[l + 16] & 0xF) + (h[l + 16] & hm2 ? 16 : 0));
            s4 += y2[l + 32] * ((q2[l] >> 4) + (h[l] & (hm2 << 1) ? 16 : 0)) +
                  y2[l + 48] * ((q2[l + 16] >> 4) + (h[l + 16] & (hm2 << 1) ? 16 : 0));
            smin += (y1[l] + y1[l + 16]) * sc[2] + (y1[l + 32] + y1[l + 48]) * sc[3] + (y2[l] + y2[l + 16]) * sc[6] +
                    (y2[l + 32] + y2[l + 48]) * sc[7];
        }
        tmp += dall * (s1 * sc[0] + s2 * sc[1] + s3 * sc[4] + s4 * sc[5]) - dmin * smin;
    }
    store_row_sum(tmp, dst, row);
}

static __global__ void dequantize_mul_mat_vec_q6_k(const void * __restrict__ vx, const float * __restrict__ yy,
                                                   float * __restrict__ dst, const int ncols, const int nrows) {
    const int row = blockIdx.x * blockDim.y + threadIdx.y;
    if (row >= nrows) {
        return;
    }
    const int num_blocks_per_row = ncols / QK_K;
    const block_q6_K * x = row_super_blocks<block_q6_K>(vx, row, ncols);
    const int tid = threadIdx.x / 2;
    const int ix = threadIdx.x % 2;
    const int im = tid / 8;
    const int in = tid % 8;
    const int l0 = 4 * in;
    const int y_offset = 128 * im + l0;
    const int ql_offset = 64 * im + l0;
    const int qh_offset = 32 * im + l0;
    const int s_offset = 8 * im + in / 4;

    float tmp = 0.0f;
    for (int i = ix; i < num_blocks_per_row; i += 2) {
        const float * y = yy + i * QK_K + y_offset;
        const uint8_t * ql = x[i].low_bits + ql_offset;
        const uint8_t * qh = x[i].high_bits + qh_offset;
        const int8_t * s = x[i].sub_scales + s_offset;
        const float d = ggml_cuda_half_bits_to_float(x[i].scale);
        float sum = 0.0f;
#pragma unroll
        for (int l = 0; l < 4; ++l) {
            const int q0 = (ql[l] & 0xF) | ((qh[l] & 3) << 4);
            const int q1 = (ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4);
            const int q2 = (ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4);
            const int q3 = (ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4);
            sum += y[l + 0] * s[0] * d * (q0 - 32) + y[l + 32] * s[2] * d * (q1 - 32) +
                   y[l + 64] * s[4] * d * (q2 - 32) + y[l + 96] * s[6] * d * (q3 - 32);
        }
        tmp += sum;
    }
    store_row_sum(tmp, dst, row);
}

// ---- launchers ----------------------------------------------------------------------------------

template <int qk, int qr, dequantize_kernel_t dq>
void dequantize_mul_mat_vec_cuda(const void * vx, const float * y, float * dst, const int ncols, const int nrows,
                                 cudaStream_t stream) {
    MM_ASSERT(ncols % GGML_CUDA_DMMV_X == 0);
    if (nrows > 0) {
        GGML_CUDA_LAUNCH(nrows, dim3(WARP_SIZE, 1, 1), 0, stream, dequantize_mul_mat_vec<qk, qr, dq>)(vx, y, dst,
                                                                                                     ncols, nrows);
    }
}

using k_kernel_t = void (*)(const void *, const float *, float *, int, int);

// ny rows (warps) per thread block.
template <k_kernel_t kernel, int ny>
void dequantize_mul_mat_vec_k_cuda(const void * vx, const float * y, float * dst, const int ncols, const int nrows,
                                   cudaStream_t stream) {
    MM_ASSERT(ncols % QK_K == 0);
    if (nrows > 0) {
        GGML_CUDA_LAUNCH((nrows + ny - 1) / ny, dim3(WARP_SIZE, ny, 1), 0, stream, kernel)(vx, y, dst, ncols, nrows);
    }
}

void dequantize_mul_mat_vec_q5_k_cuda(const void * vx, const float * y, float * dst, const int ncols, const int nrows,
                                      cudaStream_t stream) {
    MM_ASSERT(ncols % QK_K == 0);
    if (nrows > 0) {
        GGML_CUDA_LAUNCH(nrows, dim3(WARP_SIZE, 1, 1), 0, stream, dequantize_mul_mat_vec_q5_k)(vx, y, dst, ncols);
    }
}

}  // namespace

void ggml_cuda_op_dmmv(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const char * src0_dd_i,
                       const float * src1_ddf_i, const char * src1_ddq_i, float * dst_dd_i, const int64_t row_low,
                       const int64_t row_high, const int64_t src1_ncols, const int64_t src1_padded_row_size,
                       cudaStream_t stream) {
    (void) dst;
    (void) src1_ddq_i;
    (void) src1_ncols;
    (void) src1_padded_row_size;
    MM_ASSERT(src1->type == GGML_TYPE_F32);

    const int64_t ne00 = src0->ne[0];
    const int64_t row_diff = row_high - row_low;
    // The kernels index columns and rows in 32-bit arithmetic.
    MM_ASSERT(ggml_cuda_fits_i32(ne00, row_diff));
    const int ncols = (int) ne00;
    const int nrows = (int) row_diff;

    switch (src0->type) {
        case GGML_TYPE_F16:
            dequantize_mul_mat_vec_cuda<1, 1, convert_f16>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_TYPE_Q4_0:
            dequantize_mul_mat_vec_cuda<QK4_0, 2, dequantize_q4_0>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols, nrows,
                                                                   stream);
            break;
        case GGML_TYPE_Q4_1:
            dequantize_mul_mat_vec_cuda<QK4_1, 2, dequantize_q4_1>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols, nrows,
                                                                   stream);
            break;
        case GGML_TYPE_Q5_0:
            dequantize_mul_mat_vec_cuda<QK5_0, 2, dequantize_q5_0>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols, nrows,
                                                                   stream);
            break;
        case GGML_TYPE_Q5_1:
            dequantize_mul_mat_vec_cuda<QK5_1, 2, dequantize_q5_1>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols, nrows,
                                                                   stream);
            break;
        case GGML_TYPE_Q8_0:
            dequantize_mul_mat_vec_cuda<QK8_0, 1, dequantize_q8_0>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols, nrows,
                                                                   stream);
            break;
        case GGML_TYPE_Q2_K:
            // Two rows, one warp each, per thread block.
            dequantize_mul_mat_vec_k_cuda<dequantize_mul_mat_vec_q2_k, 2>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols,
                                                                          nrows, stream);
            break;
        case GGML_TYPE_Q3_K:
            dequantize_mul_mat_vec_k_cuda<dequantize_mul_mat_vec_q3_k, 1>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols,
                                                                          nrows, stream);
            break;
        case GGML_TYPE_Q4_K:
            dequantize_mul_mat_vec_k_cuda<dequantize_mul_mat_vec_q4_k, 1>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols,
                                                                          nrows, stream);
            break;
        case GGML_TYPE_Q5_K:
            dequantize_mul_mat_vec_q5_k_cuda(src0_dd_i, src1_ddf_i, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_TYPE_Q6_K:
            dequantize_mul_mat_vec_k_cuda<dequantize_mul_mat_vec_q6_k, 1>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols,
                                                                          nrows, stream);
            break;
        default:
            MM_ASSERT(false);
            break;
    }
}
