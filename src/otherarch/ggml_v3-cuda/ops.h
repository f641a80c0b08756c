// The v3 op entries of single-device nodes: each checks its operands in its own order with its own
// messages, chooses its geometry and queues the shared kernels of the device units through their
// raw-pointer launch functions. The node driver (compute.h) calls them with device pointers on the
// main device and its first stream; an operand it staged from host memory is seen with the strides
// of its packed copy.
#pragma once

#include <cstdint>
#include <cstring>

#include "ggml-cuda/binary.cuh"
#include "ggml-cuda/flatten.h"
#include "ggml-cuda/getrows.cuh"
#include "ggml-cuda/softmax.cuh"
#include "ggml_v3.h"

typedef void (*ggml_v3_cuda_op_flatten_t)(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1,
                                          ggml_v3_tensor * dst, const float * src0_dd, const float * src1_dd,
                                          float * dst_dd, cudaStream_t main_stream);

// Word i of a node's parameters as the float whose bits it holds.
inline float ggml_v3_cuda_param_f32(const ggml_v3_tensor * node, int i) {
    float v;
    memcpy(&v, &node->op_params[i], sizeof v);
    return v;
}

#define GGML_V3_CUDA_OP(name)                                                                                 \
    void name(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,                 \
              const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream)

// Broadcast binary operations and REPEAT.
GGML_V3_CUDA_OP(ggml_v3_cuda_op_add);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_mul);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_div);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_repeat);

// Element-wise, unary and layout nodes.
GGML_V3_CUDA_OP(ggml_v3_cuda_op_acc);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_scale);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_clamp);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_sqr);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_leaky_relu);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_relu);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_tanh);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_gelu);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_gelu_quick);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_silu);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_pad);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_upscale);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_concat);

// Normalisations, soft-max and the causal mask.
GGML_V3_CUDA_OP(ggml_v3_cuda_op_norm);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_rms_norm);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_group_norm);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_soft_max);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_diag_mask_inf);

// Rotary embedding, ALiBi, sorting, row sums, im2col and row gathering.
GGML_V3_CUDA_OP(ggml_v3_cuda_op_rope);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_alibi);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_argsort);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_sum_rows);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_im2col);
GGML_V3_CUDA_OP(ggml_v3_cuda_op_get_rows);

#undef GGML_V3_CUDA_OP

// The launch geometries, as pure functions of the shapes.
namespace lectern::v3::cuda {

// The broadcast launch: dimensions merged only where src0 (when read), src1 and dst are all
// contiguous; the one-dimensional kernel when grid y or z would pass 65,535.
ggml_cuda_bin_bcast_shape bin_bcast_geometry(const int64_t dst_ne[4], const size_t dst_nb[4], size_t dst_type_size,
                                             const int64_t src1_ne[4], const size_t src1_nb[4], bool all_contiguous);
// One thread per element in blocks of 256.
ggml_cuda_launch_dims elementwise_geometry(int64_t n);
// One block per (row, plane) pair of the destination, 256 columns a block: PAD, UPSCALE, CONCAT.
ggml_cuda_launch_dims planes_geometry(int64_t ne0, int64_t ne1, int64_t ne2);
// NORM and RMS_NORM: one block per row, a warp below 1024 columns, else 1024 threads.
ggml_cuda_launch_dims row_norm_geometry(int64_t ncols, int64_t nrows);
// GROUP_NORM: group_size elements (ne2 / n_groups channels rounded up), one block per group of
// every ne3 slice.
struct group_norm_plan {
    int group_size;
    int ne_elements;
    ggml_cuda_launch_dims dims;
};
group_norm_plan group_norm_geometry(const int64_t ne[4], int n_groups);
// SOFT_MAX: the kernel instance for the row length on a device with the given shared memory per
// block, one block per row.
ggml_cuda_soft_max_choice soft_max_geometry(int ncols, size_t shared_mem_per_block);
// DIAG_MASK_INF: (rows, column blocks of 32) blocks of (1, 32) threads.
ggml_cuda_launch_dims diag_mask_geometry(int64_t ncols, int64_t nrows);
// ROPE: (rows, pairs / 256) blocks of (1, 256) threads.
ggml_cuda_launch_dims rope_geometry(int64_t ncols, int64_t nrows);
// ALIBI: (columns / 32, rows) blocks of 32 threads.
ggml_cuda_launch_dims alibi_geometry(int64_t ncols, int64_t nrows);
// ARGSORT: one block of ncols threads per row; SUM_ROWS: one warp per row.
ggml_cuda_launch_dims argsort_geometry(int64_t ncols, int64_t nrows);
ggml_cuda_launch_dims sum_rows_geometry(int64_t nrows);
// IM2COL: (patch values / 256, OH, IC) blocks of 256 for one image.
ggml_cuda_launch_dims im2col_geometry(int64_t pelements, int64_t OH, int64_t IC);
// GET_ROWS: (row / 256, or / 512 quantized, ids, batches) blocks of 256.
ggml_cuda_launch_dims get_rows_geometry(int64_t ne00, bool quantized, int64_t ne10, int64_t ne11, int64_t ne12);

}  // namespace lectern::v3::cuda
