// The per-slice operation of the matrix-product driver: for one device and one block of src1
// columns it computes rows row_low ... row_high - 1 of dst from the slice's src0 rows. The
// pointers are the slice's data on the current device: src0's first row of the slice, src1 as
// floats, src1 as q8_1 blocks with rows padded to src1_padded_row_size values (only for the
// operations that ask the driver for them), and where the slice's results go. It enqueues its work
// on the stream and returns; the driver tests the last error after it.
#pragma once

#include <cstdint>

#include "ggml-cuda/cuda_api.h"
#include "ggml.h"

typedef void (*ggml_cuda_mul_mat_slice_op)(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                                           const char * src0_dd_i, const float * src1_ddf_i, const char * src1_ddq_i,
                                           float * dst_dd_i, const int64_t row_low, const int64_t row_high,
                                           const int64_t src1_ncols, const int64_t src1_padded_row_size,
                                           cudaStream_t stream);
