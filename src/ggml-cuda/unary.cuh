// Element-wise activations on the device: the unary kinds GELU, SILU, GELU_QUICK, TANH and RELU,
// LEAKY_RELU and SQR, f32 to f32 over densely packed tensors, 256 threads a block.
#pragma once

#include "ggml-cuda/flatten.h"
#include "ggml.h"

void ggml_cuda_op_gelu(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                       const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
void ggml_cuda_op_silu(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                       const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
void ggml_cuda_op_gelu_quick(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                             const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
void ggml_cuda_op_tanh(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                       const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
void ggml_cuda_op_relu(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                       const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
// The negative slope is word 0 of the destination's parameters.
void ggml_cuda_op_leaky_relu(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                             const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
void ggml_cuda_op_sqr(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                      const float * src1_dd, float * dst_dd, cudaStream_t main_stream);

// The element functions of the f32 kernel, for callers with pointers and a geometry of their own:
// k elements, param the negative slope of LEAKY_RELU (unread by the others).
enum ggml_cuda_unary_kind {
    GGML_CUDA_UNARY_GELU,
    GGML_CUDA_UNARY_SILU,
    GGML_CUDA_UNARY_GELU_QUICK,
    GGML_CUDA_UNARY_TANH,
    GGML_CUDA_UNARY_RELU,
    GGML_CUDA_UNARY_SQR,
    GGML_CUDA_UNARY_LEAKY_RELU,
};
void ggml_cuda_unary_f32_raw(ggml_cuda_unary_kind kind, float param, const float * x, float * dst, int k,
                             const ggml_cuda_launch_dims & dims, cudaStream_t stream);

// The dispatch's entries: UNARY picks its launcher by the node's kind.
void ggml_cuda_unary(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
void ggml_cuda_leaky_relu(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
void ggml_cuda_sqr(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);

// An f32 node over an f32 source, both packed, within the kernels' 32-bit element count: what
// every dense f32 launcher of the backend takes.
bool ggml_cuda_dense_f32_supported(const ggml_tensor * node);
