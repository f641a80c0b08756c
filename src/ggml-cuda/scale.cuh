// Element-wise scaling and clamping on the device, and the causal mask: SCALE, CLAMP and
// DIAG_MASK_INF over densely packed f32 tensors.
#pragma once

#include "ggml-cuda/flatten.h"
#include "ggml.h"

// The factor is word 0 of the destination's parameters. Tests the launch itself.
void ggml_cuda_op_scale(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                        const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
// Words 0 and 1: min and max; a NaN passes through. Tests the launch itself.
void ggml_cuda_op_clamp(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                        const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
// Word 0: n_past. Elements past n_past plus their row's index within the channel get the most
// negative finite float added (one fused multiply-add), the others are copied.
void ggml_cuda_op_diag_mask_inf(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                                const float * src0_dd, const float * src1_dd, float * dst_dd,
                                cudaStream_t main_stream);

// The kernels for callers with pointers and a geometry of their own.
void ggml_cuda_scale_f32_raw(const float * x, float * dst, float scale, int k, const ggml_cuda_launch_dims & dims,
                             cudaStream_t stream);
void ggml_cuda_clamp_f32_raw(const float * x, float * dst, float min, float max, int k,
                             const ggml_cuda_launch_dims & dims, cudaStream_t stream);
// Thread (row = x index, column = y index); columns past the grid's y extent by striding.
void ggml_cuda_diag_mask_inf_f32_raw(const float * x, float * dst, int ncols, int rows_per_channel, int n_past,
                                     const ggml_cuda_launch_dims & dims, cudaStream_t stream);

void ggml_cuda_scale(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
void ggml_cuda_clamp(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
void ggml_cuda_diag_mask_inf(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
