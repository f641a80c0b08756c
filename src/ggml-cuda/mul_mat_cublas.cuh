// Matrix products through cuBLAS: the driver's slice operation (F16 with tensor operations where a
// device holds the whole matrix, F32 otherwise) and the batched product over several planes of
// F16 weights.
#pragma once

#include "ggml-cuda/mul_mat_slice.h"

// A ggml_cuda_mul_mat_slice_op: dst rows row_low ... row_high - 1 for src1_ncols columns. The q8_1
// data and the padded row size are not read.
void ggml_cuda_op_mul_mat_cublas(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                                 const char * src0_dd_i, const float * src1_ddf_i, const char * src1_ddq_i,
                                 float * dst_dd_i, const int64_t row_low, const int64_t row_high,
                                 const int64_t src1_ncols, const int64_t src1_padded_row_size, cudaStream_t stream);

// Memory the row-split driver lends the cuBLAS slice operation for its conversions: one region per
// device and stream, taken before the driver's column loop and returned after its final waits, so
// a conversion on one stream never lands in memory a product queued on another stream still
// reads. Null: the operation takes its blocks from the pool. Set and read by the graph thread only.
struct ggml_cuda_slice_scratch {
    char * ptr;
    size_t size;
};
extern ggml_cuda_slice_scratch * g_cuda_slice_scratch;
// The bytes the cuBLAS slice operation needs for a slice of row_diff rows and src1_ncols columns.
size_t ggml_cuda_op_mul_mat_cublas_scratch(const ggml_tensor * src0, const ggml_tensor * src1, int64_t row_diff,
                                           int64_t src1_ncols);

// The whole product of F16 weights over all of src1's planes on the main device's stream 0, every
// operand in device memory of the main device. src1 must be F16 or densely packed.
void ggml_cuda_mul_mat_mat_batched_cublas(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);

// The block shape of the pointer-table kernel: a 2-D grid of these over (ne13, ne12).
#define CUDA_BATCHED_PTRS_BLOCK_X 8
#define CUDA_BATCHED_PTRS_BLOCK_Y 32
