// GET_ROWS on the device: rows of src0 picked by the I32 row numbers of src1, written as floats,
// quantized rows dequantized on the fly.
#pragma once

#include <cstdint>

#include "ggml-cuda/cuda_api.h"
#include "ggml-cuda/flatten.h"
#include "ggml.h"

// What every thread of a gather reads about the layout: counts and strides, 64-bit. The source's
// strides are in bytes, those of the row numbers and the destination in elements.
struct ggml_cuda_get_rows_layout {
    int64_t ne00, ne01, ne10, ne11, ne12;
    int64_t s1, s2, s3;
    int64_t nb01, nb02, nb03;
    int64_t s10, s11, s12;
};

// The gather kernel of the table type (f32, f16, q4_0, q4_1, q5_0, q5_1, q8_0) for callers with
// pointers and a geometry of their own: grid x over the row (256 values a block, 512 for the
// quantized kernels), y the ids of a batch, z the batches, both strided past the grid. A row number
// outside 0 ... ne01 - 1 gives a row of zeros. False for any other type, nothing queued.
bool ggml_cuda_get_rows_raw(ggml_type src0_type, const void * src0, const int32_t * src1, float * dst,
                            const ggml_cuda_get_rows_layout & g, const ggml_cuda_launch_dims & dims,
                            cudaStream_t stream);

// The launcher run through ggml_cuda_op_flatten (signature ggml_cuda_flatten_launcher).
void ggml_cuda_op_get_rows(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_d,
                           const float * src1_d, float * dst_d, cudaStream_t stream);
// The dispatch's entry for GET_ROWS nodes.
void ggml_cuda_get_rows(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
// Whether the launcher takes the node: a source type it gathers (F32, F16, q4_0 ... q8_0, the
// quantized ones with an even row length), I32 row numbers, an F32 destination, packed rows.
bool ggml_cuda_get_rows_supported(const ggml_tensor * node);
