// The v3 executor's per-node entry: which nodes the device takes, and their drivers.
#pragma once

#include "ggml-cuda/flatten.h"
#include "otherarch/ggml_v3-cuda/ops.h"
#include "otherarch/ggml_v3-cuda/placement.h"

struct ggml_v3_compute_params;

// A node's driver: (src0, src1, dst).
typedef void (*ggml_v3_cuda_func_t)(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst);

// The driver that computes the node on the device, or null when the node stays on the CPU. Reads
// only the node, its operands and the start-up's outcome.
ggml_v3_cuda_func_t ggml_v3_cuda_choose(const ggml_v3_tensor * tensor);

// The generic single-device driver: operands brought to the main device, the launcher run on its
// stream 0, a host result copied back and waited for.
void ggml_v3_cuda_op_flatten(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                             ggml_v3_cuda_op_flatten_t launcher);
// Copies src0 into src1, both on the main device.
void ggml_v3_cuda_cpy(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst);
// Peer access between the main device and the others: on for batches of up to 128 tokens.
void ggml_v3_cuda_set_peer_access(int n_tokens);
extern bool g_cuda_peer_access_on_v3;

// Rows [i1_low, i1_high) of plane (i2, i3) of src, packed into dst on the stream.
cudaError_t ggml_v3_cuda_cpy_tensor_2d(void * dst, const ggml_v3_tensor * src, int64_t i3, int64_t i2,
                                       int64_t i1_low, int64_t i1_high, cudaStream_t stream);
