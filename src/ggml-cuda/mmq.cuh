// Quantized matrix-matrix products: a block-quantized weight matrix times a block of activation
// columns in the device's q8_1 form, computed in shared-memory tiles with byte dot products.
#pragma once

#include "ggml-cuda/mul_mat_slice.h"

// A ggml_cuda_mul_mat_slice_op: columns 0 ... src1_ncols - 1 of the slice's rows of dst from the
// q8_1 columns at src1_ddq_i (rows padded to src1_padded_row_size values). The main device writes
// straight into dst, whose columns are ne0 apart; other devices write a block of row_diff rows.
void ggml_cuda_op_mul_mat_q(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                            const char * src0_dd_i, const float * src1_ddf_i, const char * src1_ddq_i,
                            float * dst_dd_i, const int64_t row_low, const int64_t row_high, const int64_t src1_ncols,
                            const int64_t src1_padded_row_size, cudaStream_t stream);

// One launcher per weight type: dst[col * nrows_dst + row] for rows < nrows_x and columns <
// ncols_y; nrows_y is the padded length of the q8_1 columns. The tile shape follows the current
// device's compute capability; below 6.1 it stops.
#define GGML_CUDA_MMQ_LAUNCHER(name)                                                                          \
    void name(const void * vx, const void * vy, float * dst, const int ncols_x, const int nrows_x, const int ncols_y, \
              const int nrows_y, const int nrows_dst, cudaStream_t stream)

GGML_CUDA_MMQ_LAUNCHER(ggml_mul_mat_q4_0_q8_1_cuda);
GGML_CUDA_MMQ_LAUNCHER(ggml_mul_mat_q4_1_q8_1_cuda);
GGML_CUDA_MMQ_LAUNCHER(ggml_mul_mat_q5_0_q8_1_cuda);
GGML_CUDA_MMQ_LAUNCHER(ggml_mul_mat_q5_1_q8_1_cuda);
GGML_CUDA_MMQ_LAUNCHER(ggml_mul_mat_q8_0_q8_1_cuda);
GGML_CUDA_MMQ_LAUNCHER(ggml_mul_mat_q2_K_q8_1_cuda);
GGML_CUDA_MMQ_LAUNCHER(ggml_mul_mat_q3_K_q8_1_cuda);
GGML_CUDA_MMQ_LAUNCHER(ggml_mul_mat_q4_K_q8_1_cuda);
GGML_CUDA_MMQ_LAUNCHER(ggml_mul_mat_q5_K_q8_1_cuda);
GGML_CUDA_MMQ_LAUNCHER(ggml_mul_mat_q6_K_q8_1_cuda);
