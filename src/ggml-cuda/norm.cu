#include "ggml-cuda/portable.cuh"

#include "ggml-cuda/norm.cuh"
#include "ggml-cuda/op_params.h"
#include "ggml-cuda/unary.cuh"

namespace {

// The sum over the block, in every thread: a warp's butterfly, then for more than one warp the
// warps' totals through shared slots and a second butterfly. Each slot tag has its own array, so
// two reductions in a row need no barrier between them.
template <int block_size, int slot, typename T>
static __device__ __forceinline__ T block_reduce_sum(T v) {
    v = warp_reduce_sum(v);
    if (block_size > WARP_SIZE) {
        GGML_CUDA_SHARED(T, s_sum, [32]);
        const int warp_id = threadIdx.x / WARP_SIZE;
        const int lane_id = threadIdx.x % WARP_SIZE;
        if (lane_id == 0) {
            s_sum[warp_id] = v;
        }
        __syncthreads();
        v = s_sum[lane_id];
        v = warp_reduce_sum(v);
    }
    return v;
}

// One block per row; sum and sum of squares in one pass, the row read again for the output.
template <int block_size>
static __global__ void norm_f32(const float * x, float * dst, const int ncols, const float eps) {
    const int row = blockIdx.x;
    const int tid = threadIdx.x;
    float2 mean_var = make_float2(0.0f, 0.0f);
    for (int col = tid; col < ncols; col += block_size) {
        const float xi = x[row * ncols + col];
        mean_var.x += xi;
        mean_var.y = fmaf(xi, xi, mean_var.y);
    }
    mean_var = block_reduce_sum<block_size, 0>(mean_var);
    const float mean = mean_var.x / ncols;
    const float var = mean_var.y / ncols - mean * mean;
    const float inv_std = rsqrtf(var + eps);
    for (int col = tid; col < ncols; col += block_size) {
        dst[row * ncols + col] = (x[row * ncols + col] - mean) * inv_std;
    }
}

template <int block_size>
static __global__ void rms_norm_f32(const float * x, float * dst, const int ncols, const float eps) {
    const int row = blockIdx.x;
    const int tid = threadIdx.x;
    float tmp = 0.0f;
    for (int col = tid; col < ncols; col += block_size) {
        const float xi = x[row * ncols + col];
        tmp = fmaf(xi, xi, tmp);
    }
    tmp = block_reduce_sum<block_size, 0>(tmp);
    const float mean = tmp / ncols;
    const float scale = rsqrtf(mean + eps);
    for (int col = tid; col < ncols; col += block_size) {
        dst[row * ncols + col] = scale * x[row * ncols + col];
    }
}

// Block b normalises group b % n_groups of slice b / n_groups of dimension 3: group_size values
// from its start, cut short by the end of the slice (ne_elements values). The mean and variance
// divide by the values the group actually holds.
template <int block_size>
static __global__ void group_norm_f32(const float * x, float * dst, const int group_size, const int ne_elements,
                                      const int n_groups, const float eps) {
    const int slice = blockIdx.x / n_groups;
    const int g = blockIdx.x % n_groups;
    const int first = g * group_size;
    const int last = min(first + group_size, ne_elements);
    if (first >= last) {
        return;  // more groups than the channels fill
    }
    const int start = slice * ne_elements + first;
    const int end = slice * ne_elements + last;
    const float count = (float) (last - first);

    float tmp = 0.0f;
    for (int j = start + threadIdx.x; j < end; j += block_size) {
        tmp += x[j];
    }
    tmp = block_reduce_sum<block_size, 0>(tmp);
    const float mean = tmp / count;

    float tmp2 = 0.0f;
    for (int j = start + threadIdx.x; j < end; j += block_size) {
        const float xi = x[j] - mean;
        dst[j] = xi;
        tmp2 = fmaf(xi, xi, tmp2);
    }
    tmp2 = block_reduce_sum<block_size, 1>(tmp2);
    const float variance = tmp2 / count;
    const float scale = rsqrtf(variance + eps);
    for (int j = start + threadIdx.x; j < end; j += block_size) {
        dst[j] *= scale;
    }
}

// What the row kernels rely on: f32, packed, and every index within 32 bits.
void require_dense_f32(const ggml_tensor * src0, const ggml_tensor * dst) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_cuda_fits_i32(ggml_nelements(src0)));
}

typedef void (*row_norm_kernel_t)(const float * x, float * dst, const int ncols, const float eps);

// One block per row: a warp below 1024 columns, else 1024 threads; eps is word 0 of the
// destination's parameters.
void launch_row_norm(const ggml_tensor * src0, const ggml_tensor * dst, const float * x, float * d,
                     row_norm_kernel_t warp_kernel, row_norm_kernel_t block_kernel, cudaStream_t stream) {
    require_dense_f32(src0, dst);
    const int ncols = (int) src0->ne[0];
    const int nrows = (int) ggml_nrows(src0);
    GGML_ASSERT(ncols % WARP_SIZE == 0);
    if (nrows == 0) {
        return;
    }
    const float eps = ggml_cuda_param_f32(dst, 0);
    if (ncols < 1024) {
        GGML_CUDA_LAUNCH(nrows, WARP_SIZE, 0, stream, warp_kernel)(x, d, ncols, eps);
    } else {
        GGML_CUDA_LAUNCH(nrows, 1024, 0, stream, block_kernel)(x, d, ncols, eps);
    }
}

}  // namespace

void ggml_cuda_op_norm(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, const float * src0_dd,
                       const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1, (void) src1_dd;
    launch_row_norm(src0, dst, src0_dd, dst_dd, norm_f32<WARP_SIZE>, norm_f32<1024>, main_stream);
}

void ggml_cuda_op_rms_norm(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                           const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1, (void) src1_dd;
    launch_row_norm(src0, dst, src0_dd, dst_dd, rms_norm_f32<WARP_SIZE>, rms_norm_f32<1024>, main_stream);
}

void ggml_cuda_op_group_norm(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                             const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1, (void) src1_dd;
    require_dense_f32(src0, dst);
    const int num_groups = dst->op_params[0];
    GGML_ASSERT(num_groups >= 1);
    const int group_size = (int) (src0->ne[0] * src0->ne[1] * ((src0->ne[2] + num_groups - 1) / num_groups));
    const int ne_elements = (int) (src0->ne[0] * src0->ne[1] * src0->ne[2]);
    const int64_t num_blocks = (int64_t) num_groups * src0->ne[3];
    GGML_ASSERT(ggml_cuda_fits_i32(num_blocks));
    if (ne_elements == 0 || num_blocks == 0) {
        return;
    }
    const float eps = 1e-6f;
    if (group_size < 1024) {
        GGML_CUDA_LAUNCH((unsigned) num_blocks, WARP_SIZE, 0, main_stream, group_norm_f32<WARP_SIZE>)(
            src0_dd, dst_dd, group_size, ne_elements, num_groups, eps);
    } else {
        GGML_CUDA_LAUNCH((unsigned) num_blocks, 1024, 0, main_stream, group_norm_f32<1024>)(
            src0_dd, dst_dd, group_size, ne_elements, num_groups, eps);
    }
}

void ggml_cuda_norm(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_norm);
}

void ggml_cuda_rms_norm(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_rms_norm);
}

void ggml_cuda_group_norm(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_group_norm);
}

bool ggml_cuda_row_norm_supported(const ggml_tensor * node) {
    return ggml_cuda_dense_f32_supported(node) && node->src[0]->ne[0] % WARP_SIZE == 0;
}

bool ggml_cuda_group_norm_supported(const ggml_tensor * node) {
    return ggml_cuda_dense_f32_supported(node) && node->op_params[0] >= 1 &&
           ggml_cuda_fits_i32(node->op_params[0] * node->src[0]->ne[3]);
}

void ggml_cuda_norm_f32_raw(const bool rms, const float * x, float * dst, const int ncols, const float eps,
                            const ggml_cuda_launch_dims & dims, cudaStream_t stream) {
    const bool wide = dims.block[0] > WARP_SIZE;
    const row_norm_kernel_t kernel = rms ? (wide ? rms_norm_f32<1024> : rms_norm_f32<WARP_SIZE>)
                                         : (wide ? norm_f32<1024> : norm_f32<WARP_SIZE>);
    GGML_CUDA_LAUNCH_DIMS(dims, stream, kernel)(x, dst, ncols, eps);
}

void ggml_cuda_group_norm_f32_raw(const float * x, float * dst, const int group_size, const int ne_elements,
                                  const int n_groups, const float eps, const ggml_cuda_launch_dims & dims,
                                  cudaStream_t stream) {
    if (dims.block[0] > WARP_SIZE) {
        GGML_CUDA_LAUNCH_DIMS(dims, stream, group_norm_f32<1024>)(
            x, dst, group_size, ne_elements, n_groups, eps);
    } else {
        GGML_CUDA_LAUNCH_DIMS(dims, stream, group_norm_f32<WARP_SIZE>)(
            x, dst, group_size, ne_elements, n_groups, eps);
    }
}
