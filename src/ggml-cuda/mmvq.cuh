// Quantized matrix-vector products: rows of a block-quantized weight matrix times one column of
// activations in the device's q8_1 form, with integer byte dot products.
#pragma once

#include "ggml-cuda/mul_mat_slice.h"

// A ggml_cuda_mul_mat_slice_op: dst_dd_i[r] = row r of the slice times the q8_1 column at
// src1_ddq_i, for the slice's row_high - row_low rows of ne00 values. src1 is one row; the floats
// at src1_ddf_i, the column count and the padded row size are not read.
void ggml_cuda_op_mul_mat_vec_q(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                                const char * src0_dd_i, const float * src1_ddf_i, const char * src1_ddq_i,
                                float * dst_dd_i, const int64_t row_low, const int64_t row_high,
                                const int64_t src1_ncols, const int64_t src1_padded_row_size, cudaStream_t stream);
