// Normalisations on the device, f32 over densely packed tensors: NORM and RMS_NORM with one block
// per row, GROUP_NORM with one block per group of channels. Rows and groups below 1024 values use
// one warp; longer ones 1024 threads with a two-stage shared reduction.
#pragma once

#include "ggml-cuda/flatten.h"
#include "ggml.h"

// eps is word 0 of the destination's parameters.
void ggml_cuda_op_norm(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                       const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
void ggml_cuda_op_rms_norm(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                           const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
// The group count is word 0 of the destination's parameters; eps is 1e-6. Every slice of
// dimension 3 has its own groups, and a group's statistics divide by the values it holds.
void ggml_cuda_op_group_norm(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                             const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);

// The kernels for callers with pointers and a geometry of their own: one block per row (per group
// and slice of dimension 3 for GROUP_NORM) of 32 or 1024 threads, as dims.block.x says.
void ggml_cuda_norm_f32_raw(bool rms, const float * x, float * dst, int ncols, float eps,
                            const ggml_cuda_launch_dims & dims, cudaStream_t stream);
void ggml_cuda_group_norm_f32_raw(const float * x, float * dst, int group_size, int ne_elements, int n_groups,
                                  float eps, const ggml_cuda_launch_dims & dims, cudaStream_t stream);

void ggml_cuda_norm(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
void ggml_cuda_rms_norm(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
void ggml_cuda_group_norm(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);

// Dense f32 rows whole warps long (NORM, RMS_NORM); dense f32 with at least one group (GROUP_NORM).
bool ggml_cuda_row_norm_supported(const ggml_tensor * node);
bool ggml_cuda_group_norm_supported(const ggml_tensor * node);
