// Scaled and masked soft-max of f32 rows on the device: one block per row, the row kept in shared
// memory when it fits (in the destination row otherwise), one launch per node.
#pragma once

#include <cstddef>

#include "ggml-cuda/flatten.h"
#include "ggml.h"

// Which instance of the kernel family a row length takes on a device with the given shared
// memory per block: whether the row is cached in shared memory, the row length and block size
// the instance is built for (0: taken from the launch), the launched block size and the dynamic
// shared bytes.
struct ggml_cuda_soft_max_choice {
    bool cached;
    int ncols_template;
    int block_template;
    int nth;
    int shared_bytes;
};
ggml_cuda_soft_max_choice ggml_cuda_soft_max_choose(int ncols, size_t shared_mem_per_block);

// Queues the instance of the choice: one block of c.nth threads per row over the grid's x extent,
// mask (may be null) rows reused modulo nrows_y.
void ggml_cuda_soft_max_f32_raw(const ggml_cuda_soft_max_choice & c, const float * x, const float * mask, float * dst,
                                int ncols, int nrows_y, float scale, unsigned nrows_x, cudaStream_t stream);

// dst = soft_max(src0 x scale + src1), src1 (the mask, may be null) of rows reused modulo its
// row count; scale is word 0 of dst's parameters.
void ggml_cuda_op_soft_max(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                           const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);

// The dispatch's entry and what supports_op answers for SOFT_MAX.
void ggml_cuda_soft_max(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
bool ggml_cuda_soft_max_supported(const ggml_tensor * node);
