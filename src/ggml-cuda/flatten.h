// The driver of every single-device element-wise and row-wise operation: operands placed on the
// main device, one launcher run on its stream 0, a host-resident result brought back.
#pragma once

#include <cstdint>

#include "ggml-cuda/cuda_api.h"
#include "ggml.h"

// A launcher enqueues its kernels on the stream and returns; it neither synchronises nor
// allocates outside the pools. The device pointers are typed float and reinterpreted by launchers
// whose operands have other types; src1 and its pointer may be null.
typedef void (*ggml_cuda_flatten_launcher)(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                                           const float * src0_dd, const float * src1_dd, float * dst_dd,
                                           cudaStream_t main_stream);

// The launch of one kernel as a caller with geometry of its own chooses it: the raw-pointer entries
// of the device units take it as it stands.
struct ggml_cuda_launch_dims {
    unsigned grid[3] = {1, 1, 1};
    unsigned block[3] = {1, 1, 1};
    size_t shared_bytes = 0;
};

void ggml_cuda_op_flatten(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                          ggml_cuda_flatten_launcher op);

// Rows i1_low to i1_high - 1 of plane (i2, i3) of src into the contiguous device buffer dst,
// asynchronously on the stream; src in host memory or on the current device.
cudaError_t ggml_cuda_cpy_tensor_2d(void * dst, const ggml_tensor * src, int64_t i3, int64_t i2, int64_t i1_low,
                                    int64_t i1_high, cudaStream_t stream);
