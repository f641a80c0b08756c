// Position encodings on the device: rotary position embedding (normal and neox layouts, f32 and
// f16, with YaRN) and the ALiBi linear attention bias.
#pragma once

#include "ggml-cuda/flatten.h"
#include "ggml.h"

// Rotates every row of src0 by the angles of its position (src1, I32, one per index of
// dimension 2), with the parameters in dst's words; dst may share src0's data.
void ggml_cuda_op_rope(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                       const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
// Adds column x slope of its head to every score; n_head and max_bias are words 1 and 2.
void ggml_cuda_op_alibi(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                        const float * src1_dd, float * dst_dd, cudaStream_t main_stream);

// The dispatch's entries, and what supports_op answers for ROPE and ALIBI.
void ggml_cuda_rope(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
void ggml_cuda_alibi(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
bool ggml_cuda_rope_supported(const ggml_tensor * node);
bool ggml_cuda_alibi_supported(const ggml_tensor * node);
