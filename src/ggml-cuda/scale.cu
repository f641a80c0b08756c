#include "ggml-cuda/portable.cuh"

#include <algorithm>
#include <cfloat>

#include "ggml-cuda/errors.h"
#include "ggml-cuda/op_params.h"
#include "ggml-cuda/scale.cuh"

#define CUDA_SCALE_BLOCK_SIZE 256
#define CUDA_CLAMP_BLOCK_SIZE 256
#define CUDA_DIAG_MASK_INF_BLOCK_SIZE 32
// The device's limit of a grid's y extent.
#define CUDA_MAX_GRID_Y 65535

namespace {

static __global__ void scale_f32(const float * x, float * dst, const float scale, const int k) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    dst[i] = scale * x[i];
}

static __global__ void clamp_f32(const float * x, float * dst, const float min, const float max, const int k) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    dst[i] = x[i] < min ? min : (x[i] > max ? max : x[i]);
}

// One thread per element; the grid's x index is the tensor row, its y index strides over the
// columns, past the grid's limit when a row needs more than it holds.
static __global__ void diag_mask_inf_f32(const float * x, float * dst, const int ncols, const int rows_per_channel,
                                         const int n_past) {
    const int row = blockDim.x * blockIdx.x + threadIdx.x;
    for (int col = blockDim.y * blockIdx.y + threadIdx.y; col < ncols; col += blockDim.y * gridDim.y) {
        const int i = row * ncols + col;
        const float masked = col > n_past + row % rows_per_channel ? 1.0f : 0.0f;
        dst[i] = fmaf(masked, -FLT_MAX, x[i]);
    }
}

// f32, packed, every index within 32 bits.
int dense_f32_count(const ggml_tensor * src0, const ggml_tensor * dst) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_nelements(src0) == ggml_nelements(dst));
    GGML_ASSERT(ggml_cuda_fits_i32(ggml_nelements(src0)));
    return (int) ggml_nelements(src0);
}

}  // namespace

void ggml_cuda_op_scale(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                        const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1, (void) src1_dd;
    const int k = dense_f32_count(src0, dst);
    const float scale = ggml_cuda_param_f32(dst, 0);
    if (k > 0) {
        const int num_blocks = (k + CUDA_SCALE_BLOCK_SIZE - 1) / CUDA_SCALE_BLOCK_SIZE;
        GGML_CUDA_LAUNCH(num_blocks, CUDA_SCALE_BLOCK_SIZE, 0, main_stream, scale_f32)(src0_dd, dst_dd, scale, k);
    }
    CUDA_CHECK(cudaGetLastError());
}

void ggml_cuda_op_clamp(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                        const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1, (void) src1_dd;
    const int k = dense_f32_count(src0, dst);
    const float min = ggml_cuda_param_f32(dst, 0);
    const float max = ggml_cuda_param_f32(dst, 1);
    if (k > 0) {
        const int num_blocks = (k + CUDA_CLAMP_BLOCK_SIZE - 1) / CUDA_CLAMP_BLOCK_SIZE;
        GGML_CUDA_LAUNCH(num_blocks, CUDA_CLAMP_BLOCK_SIZE, 0, main_stream, clamp_f32)(src0_dd, dst_dd, min, max, k);
    }
    CUDA_CHECK(cudaGetLastError());
}

void ggml_cuda_op_diag_mask_inf(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                                const float * src0_dd, const float * src1_dd, float * dst_dd,
                                cudaStream_t main_stream) {
    (void) src1, (void) src1_dd;
    dense_f32_count(src0, dst);
    const int64_t ncols = src0->ne[0];
    const int64_t nrows = ggml_nrows(src0);
    const int rows_per_channel = (int) src0->ne[1];
    const int n_past = dst->op_params[0];
    if (nrows == 0 || ncols == 0) {
        return;
    }
    const int64_t col_blocks = (ncols + CUDA_DIAG_MASK_INF_BLOCK_SIZE - 1) / CUDA_DIAG_MASK_INF_BLOCK_SIZE;
    const dim3 block_dims(1, CUDA_DIAG_MASK_INF_BLOCK_SIZE, 1);
    const dim3 block_nums((unsigned) nrows, (unsigned) std::min<int64_t>(col_blocks, CUDA_MAX_GRID_Y), 1);
    GGML_CUDA_LAUNCH(block_nums, block_dims, 0, main_stream, diag_mask_inf_f32)(src0_dd, dst_dd, (int) ncols,
                                                                              rows_per_channel, n_past);
}

void ggml_cuda_scale(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_scale);
}

void ggml_cuda_clamp(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_clamp);
}

void ggml_cuda_diag_mask_inf(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_diag_mask_inf);
}

void ggml_cuda_scale_f32_raw(const float * x, float * dst, const float scale, const int k,
                             const ggml_cuda_launch_dims & dims, cudaStream_t stream) {
    GGML_CUDA_LAUNCH_DIMS(dims, stream, scale_f32)(x, dst, scale, k);
}

void ggml_cuda_clamp_f32_raw(const float * x, float * dst, const float min, const float max, const int k,
                             const ggml_cuda_launch_dims & dims, cudaStream_t stream) {
    GGML_CUDA_LAUNCH_DIMS(dims, stream, clamp_f32)(x, dst, min, max, k);
}

void ggml_cuda_diag_mask_inf_f32_raw(const float * x, float * dst, const int ncols, const int rows_per_channel,
                                     const int n_past, const ggml_cuda_launch_dims & dims, cudaStream_t stream) {
    GGML_CUDA_LAUNCH_DIMS(dims, stream, diag_mask_inf_f32)(x, dst, ncols,
                                                                                        rows_per_channel, n_past);
}
