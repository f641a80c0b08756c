// Image to columns on the device: an f32 image (1D or 2D, several channels and images) unfolded
// into f16 rows of kernel-sized patches, the first step of a convolution.
#pragma once

#include "ggml-cuda/flatten.h"
#include "ggml.h"

// src0 is the convolution kernel (only its shape is read), src1 the image; strides, paddings,
// dilations and the 2D flag are dst's words 0 to 6. One launch per image.
void ggml_cuda_op_im2col(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);

// The kernel over one image for callers with pointers and a geometry of their own: grid y the
// output rows, z the channels.
void ggml_cuda_im2col_f32_f16_raw(const float * x, void * dst, int offset_delta, int IW, int IH, int OW, int KW, int KH,
                                  int pelements, int CHW, int s0, int s1, int p0, int p1, int d0, int d1,
                                  const ggml_cuda_launch_dims & dims, cudaStream_t stream);

// The dispatch's entry, and what supports_op answers for IM2COL.
void ggml_cuda_im2col(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
bool ggml_cuda_im2col_supported(const ggml_tensor * node);
