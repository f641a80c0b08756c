// Shape-changing copies of f32 tensors on the device, one thread per destination element:
// zero padding at the end of each dimension, nearest-neighbour upscaling by an integer factor,
// concatenation along dimension 2, and accumulation of src1 into a strided window of src0.
#pragma once

#include "ggml-cuda/flatten.h"
#include "ggml.h"

void ggml_cuda_op_pad(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                      const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
// The scale factor is dst's word 0.
void ggml_cuda_op_upscale(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                          const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
// One launch per index of dimension 3.
void ggml_cuda_op_concat(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
// The window's strides nb1, nb2 and its offset are dst's words 0, 1 and 3, in bytes.
void ggml_cuda_op_acc(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                      const float * src1_dd, float * dst_dd, cudaStream_t main_stream);

// The kernels for callers with pointers and a geometry of their own (grid y and z: the
// destination's rows and planes).
void ggml_cuda_pad_f32_raw(const float * x, float * dst, int ne0, int ne00, int ne01, int ne02,
                           const ggml_cuda_launch_dims & dims, cudaStream_t stream);
void ggml_cuda_upscale_f32_raw(const float * x, float * dst, int ne00, int nb02, int scale_factor,
                               const ggml_cuda_launch_dims & dims, cudaStream_t stream);
void ggml_cuda_concat_f32_raw(const float * x, const float * y, float * dst, int ne0, int ne02,
                              const ggml_cuda_launch_dims & dims, cudaStream_t stream);
void ggml_cuda_acc_f32_raw(const float * x, const float * y, float * dst, int ne, int ne10, int ne11, int ne12,
                           int nb1, int nb2, int offset, const ggml_cuda_launch_dims & dims, cudaStream_t stream);

// The dispatch's entries, and what supports_op answers for them.
void ggml_cuda_pad(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
void ggml_cuda_upscale(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
void ggml_cuda_concat(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
void ggml_cuda_acc(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
bool ggml_cuda_pad_supported(const ggml_tensor * node);
bool ggml_cuda_upscale_supported(const ggml_tensor * node);
bool ggml_cuda_concat_supported(const ggml_tensor * node);
bool ggml_cuda_acc_supported(const ggml_tensor * node);
