// GET_ROWS on the device: rows of src0 picked by the I32 row numbers of src1, written as floats,
// quantized rows dequantized on the fly.
#pragma once

#include "ggml-cuda/cuda_api.h"
#include "ggml.h"

// The launcher run through ggml_cuda_op_flatten (signature ggml_cuda_flatten_launcher).
void ggml_cuda_op_get_rows(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_d,
                           const float * src1_d, float * dst_d, cudaStream_t stream);
// The dispatch's entry for GET_ROWS nodes.
void ggml_cuda_get_rows(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
// Whether the launcher takes the node: a source type it gathers (F32, F16, q4_0 ... q8_0, the
// quantized ones with an even row length), I32 row numbers, an F32 destination, packed rows.
bool ggml_cuda_get_rows_supported(const ggml_tensor * node);
