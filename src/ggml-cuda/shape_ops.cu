#include "ggml-cuda/portable.cuh"

#include "ggml-cuda/shape_ops.cuh"
#include "ggml/ggml-impl.h"

#define CUDA_SHAPE_BLOCK_SIZE 256
// Grid dimensions y and z take at most this many blocks.
#define CUDA_SHAPE_MAX_GRID_YZ 65535

namespace {

// Element (nidx, row y, plane z) of a packed destination of ne0 columns and gridDim.y rows.
static __device__ __forceinline__ int shape_dst_index(const int nidx, const int ne0) {
    return nidx + blockIdx.y * ne0 + blockIdx.z * ne0 * gridDim.y;
}

static __global__ void pad_f32(const float * x, float * dst, const int ne0, const int ne00, const int ne01,
                               const int ne02) {
    const int nidx = threadIdx.x + blockIdx.x * blockDim.x;
    if (nidx >= ne0) {
        return;
    }
    const int offset_dst = shape_dst_index(nidx, ne0);
    if (nidx < ne00 && (int) blockIdx.y < ne01 && (int) blockIdx.z < ne02) {
        const int offset_src = nidx + blockIdx.y * ne00 + blockIdx.z * ne00 * ne01;
        dst[offset_dst] = x[offset_src];
    } else {
        dst[offset_dst] = 0.0f;
    }
}

// nb02 is the source's plane size in elements (ne00 x ne01).
static __global__ void upscale_f32(const float * x, float * dst, const int ne00, const int nb02,
                                   const int scale_factor) {
    const int ne10 = ne00 * scale_factor;
    const int nidx = threadIdx.x + blockIdx.x * blockDim.x;
    if (nidx >= ne10) {
        return;
    }
    const int i00 = nidx / scale_factor;
    const int i01 = blockIdx.y / scale_factor;
    const int offset_src = i00 + i01 * ne00 + blockIdx.z * nb02;
    dst[shape_dst_index(nidx, ne10)] = x[offset_src];
}

// Planes below ne02 come from x, the rest from y; both have dst's rows and columns.
static __global__ void concat_f32(const float * x, const float * y, float * dst, const int ne0, const int ne02) {
    const int nidx = threadIdx.x + blockIdx.x * blockDim.x;
    if (nidx >= ne0) {
        return;
    }
    const int offset_dst = shape_dst_index(nidx, ne0);
    if ((int) blockIdx.z < ne02) {
        dst[offset_dst] = x[offset_dst];
    } else {
        const int offset_src = nidx + blockIdx.y * ne0 + (blockIdx.z - ne02) * ne0 * gridDim.y;
        dst[offset_dst] = y[offset_src];
    }
}

// dst = x, plus y in the window of strides nb1, nb2 (in floats) from offset.
static __global__ void acc_f32(const float * x, const float * y, float * dst, const int ne, const int ne10,
                               const int ne11, const int ne12, const int nb1, const int nb2, const int offset) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= ne) {
        return;
    }
    const int src1_idx = i - offset;
    const int oz = src1_idx / nb2;
    const int oy = (src1_idx - oz * nb2) / nb1;
    const int ox = src1_idx % nb1;
    if (src1_idx >= 0 && ox < ne10 && oy < ne11 && oz < ne12) {
        dst[i] = x[i] + y[(oz * ne11 + oy) * ne10 + ox];
    } else {
        dst[i] = x[i];
    }
}

int blocks_for(int64_t n) { return (int) ((n + CUDA_SHAPE_BLOCK_SIZE - 1) / CUDA_SHAPE_BLOCK_SIZE); }

bool f32_operands(const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst) {
    return src0->type == GGML_TYPE_F32 && (src1 == nullptr || src1->type == GGML_TYPE_F32) &&
           dst->type == GGML_TYPE_F32;
}

// Sources are read as packed arrays, and every element index stays within 32 bits.
bool dense_within_i32(const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst) {
    return ggml_is_contiguous(src0) && (src1 == nullptr || ggml_is_contiguous(src1)) &&
           ggml_cuda_fits_i32(ggml_nelements(src0), ggml_nelements(dst)) &&
           (src1 == nullptr || ggml_cuda_fits_i32(ggml_nelements(src1)));
}

// The grid's y and z extents of a launch over dst's rows and planes.
bool rows_planes_fit(const ggml_tensor * dst) {
    return dst->ne[1] <= CUDA_SHAPE_MAX_GRID_YZ && dst->ne[2] <= CUDA_SHAPE_MAX_GRID_YZ;
}

// The launchers' side of the two: each condition asserted on its own, for a clear message.
void require_dense_within_i32(const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst) {
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(src1 == nullptr || ggml_is_contiguous(src1));
    GGML_ASSERT(ggml_cuda_fits_i32(ggml_nelements(src0), ggml_nelements(dst)));
    GGML_ASSERT(src1 == nullptr || ggml_cuda_fits_i32(ggml_nelements(src1)));
}

void require_rows_planes_fit(const ggml_tensor * dst) {
    GGML_ASSERT(dst->ne[1] <= CUDA_SHAPE_MAX_GRID_YZ && dst->ne[2] <= CUDA_SHAPE_MAX_GRID_YZ);
}

// The ACC window in floats: nb1, nb2 and offset (words 0, 1 and 3) whole floats, the strides
// not 0.
bool acc_window_in_floats(const ggml_tensor * dst) {
    const int32_t nb1 = ggml_get_op_params_i32(dst, 0);
    const int32_t nb2 = ggml_get_op_params_i32(dst, 1);
    const int32_t offset = ggml_get_op_params_i32(dst, 3);
    return nb1 > 0 && nb2 > 0 && offset >= 0 && nb1 % 4 == 0 && nb2 % 4 == 0 && offset % 4 == 0;
}

}  // namespace

void ggml_cuda_op_pad(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                      const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src0->ne[3] == 1 && dst->ne[3] == 1);
    require_dense_within_i32(src0, nullptr, dst);
    require_rows_planes_fit(dst);

    const dim3 grid(blocks_for(dst->ne[0]), (unsigned) dst->ne[1], (unsigned) dst->ne[2]);
    GGML_CUDA_LAUNCH(grid, CUDA_SHAPE_BLOCK_SIZE, 0, main_stream, pad_f32)(
        src0_dd, dst_dd, (int) dst->ne[0], (int) src0->ne[0], (int) src0->ne[1], (int) src0->ne[2]);
}

void ggml_cuda_op_upscale(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                          const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src0->ne[3] == 1 && dst->ne[3] == 1);

    const int scale_factor = ggml_get_op_params_i32(dst, 0);
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    // The destination's shape is the source's, enlarged in dimensions 0 and 1.
    GGML_ASSERT(scale_factor >= 1 && dst->ne[0] == scale_factor * ne00 && dst->ne[1] == scale_factor * ne01 &&
                dst->ne[2] == ne02);
    require_dense_within_i32(src0, nullptr, dst);
    require_rows_planes_fit(dst);

    const dim3 grid(blocks_for(scale_factor * ne00), (unsigned) (scale_factor * ne01), (unsigned) ne02);
    GGML_CUDA_LAUNCH(grid, CUDA_SHAPE_BLOCK_SIZE, 0, main_stream, upscale_f32)(src0_dd, dst_dd, (int) ne00,
                                                                                (int) (ne00 * ne01), scale_factor);
}

void ggml_cuda_op_concat(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    require_dense_within_i32(src0, src1, dst);
    require_rows_planes_fit(dst);

    const dim3 grid(blocks_for(dst->ne[0]), (unsigned) dst->ne[1], (unsigned) dst->ne[2]);
    for (int64_t i3 = 0; i3 < dst->ne[3]; ++i3) {
        GGML_CUDA_LAUNCH(grid, CUDA_SHAPE_BLOCK_SIZE, 0, main_stream, concat_f32)(
            src0_dd + i3 * (src0->nb[3] / 4), src1_dd + i3 * (src1->nb[3] / 4), dst_dd + i3 * (dst->nb[3] / 4),
            (int) dst->ne[0], (int) src0->ne[2]);
    }
}

void ggml_cuda_op_acc(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                      const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->ne[3] == 1);
    // The window covers three dimensions of src1, each stride a whole number of floats.
    GGML_ASSERT(src1->ne[3] == 1 && acc_window_in_floats(dst));
    require_dense_within_i32(src0, src1, dst);

    const int64_t n = ggml_nelements(dst);
    const int nb1 = ggml_get_op_params_i32(dst, 0) / 4;
    const int nb2 = ggml_get_op_params_i32(dst, 1) / 4;
    const int offset = ggml_get_op_params_i32(dst, 3) / 4;
    GGML_CUDA_LAUNCH(blocks_for(n), CUDA_SHAPE_BLOCK_SIZE, 0, main_stream, acc_f32)(
        src0_dd, src1_dd, dst_dd, (int) n, (int) src1->ne[0], (int) src1->ne[1], (int) src1->ne[2], nb1, nb2, offset);
}

void ggml_cuda_pad(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_pad);
}

void ggml_cuda_upscale(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_upscale);
}

void ggml_cuda_concat(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_concat);
}

void ggml_cuda_acc(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_acc);
}

bool ggml_cuda_pad_supported(const ggml_tensor * node) {
    const ggml_tensor * src0 = node->src[0];
    return f32_operands(src0, nullptr, node) && src0->ne[3] == 1 && node->ne[3] == 1 &&
           dense_within_i32(src0, nullptr, node) && rows_planes_fit(node);
}

bool ggml_cuda_upscale_supported(const ggml_tensor * node) {
    const ggml_tensor * src0 = node->src[0];
    const int64_t sf = ggml_get_op_params_i32(node, 0);
    return f32_operands(src0, nullptr, node) && src0->ne[3] == 1 && node->ne[3] == 1 && sf >= 1 &&
           node->ne[0] == sf * src0->ne[0] && node->ne[1] == sf * src0->ne[1] && node->ne[2] == src0->ne[2] &&
           dense_within_i32(src0, nullptr, node) && rows_planes_fit(node);
}

bool ggml_cuda_concat_supported(const ggml_tensor * node) {
    const ggml_tensor * src0 = node->src[0];
    const ggml_tensor * src1 = node->src[1];
    return f32_operands(src0, src1, node) && dense_within_i32(src0, src1, node) && rows_planes_fit(node);
}

bool ggml_cuda_acc_supported(const ggml_tensor * node) {
    const ggml_tensor * src0 = node->src[0];
    const ggml_tensor * src1 = node->src[1];
    return f32_operands(src0, src1, node) && node->ne[3] == 1 && src1->ne[3] == 1 && acc_window_in_floats(node) &&
           dense_within_i32(src0, src1, node);
}

void ggml_cuda_pad_f32_raw(const float * x, float * dst, const int ne0, const int ne00, const int ne01, const int ne02,
                           const ggml_cuda_launch_dims & dims, cudaStream_t stream) {
    GGML_CUDA_LAUNCH_DIMS(dims, stream, pad_f32)(x, dst, ne0, ne00, ne01, ne02);
}

void ggml_cuda_upscale_f32_raw(const float * x, float * dst, const int ne00, const int nb02, const int scale_factor,
                               const ggml_cuda_launch_dims & dims, cudaStream_t stream) {
    GGML_CUDA_LAUNCH_DIMS(dims, stream, upscale_f32)(x, dst, ne00, nb02, scale_factor);
}

void ggml_cuda_concat_f32_raw(const float * x, const float * y, float * dst, const int ne0, const int ne02,
                              const ggml_cuda_launch_dims & dims, cudaStream_t stream) {
    GGML_CUDA_LAUNCH_DIMS(dims, stream, concat_f32)(x, y, dst, ne0, ne02);
}

void ggml_cuda_acc_f32_raw(const float * x, const float * y, float * dst, const int ne, const int ne10, const int ne11,
                           const int ne12, const int nb1, const int nb2, const int offset,
                           const ggml_cuda_launch_dims & dims, cudaStream_t stream) {
    GGML_CUDA_LAUNCH_DIMS(dims, stream, acc_f32)(x, y, dst, ne, ne10, ne11, ne12, nb1,
                                                                             nb2, offset);
}
