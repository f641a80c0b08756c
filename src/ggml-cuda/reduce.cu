#include "ggml-cuda/portable.cuh"

#include <algorithm>

#include "ggml-cuda/reduce.cuh"

// The device's limit of a grid's y extent.
#define CUDA_MAX_GRID_Y 65535

namespace {

// One warp per row: each lane sums every 32nd value in order, then the butterfly.
static __global__ void k_sum_rows_f32(const float * x, float * dst, const int ncols, const int nrows) {
    const int lane = threadIdx.x;
    for (int row = blockIdx.y; row < nrows; row += gridDim.y) {
        float sum = 0.0f;
        for (int i = lane; i < ncols; i += blockDim.x) {
            sum += x[row * ncols + i];
        }
        sum = warp_reduce_sum(sum);
        if (lane == 0) {
            dst[row] = sum;
        }
    }
}

template <typename T>
static __device__ __forceinline__ void swap_indices(T & a, T & b) {
    T tmp = a;
    a = b;
    b = tmp;
}

// A bitonic network over one row per block, one thread per column, sorting the row's indices in
// place in the destination; a barrier after each step makes its swaps visible to the next. The
// comparisons are ordered: a pair with a NaN, or of equal values, is never swapped.
template <ggml_sort_order order>
static __global__ void k_argsort_f32_i32(const float * x, int * dst, const int ncols, const int nrows) {
    const int col = threadIdx.x;
    if (col >= ncols) {
        return;
    }
    for (int row = blockIdx.y; row < nrows; row += gridDim.y) {
        const float * x_row = x + row * ncols;
        int * dst_row = dst + row * ncols;
        dst_row[col] = col;
        __syncthreads();
        for (int k = 2; k <= ncols; k *= 2) {
            for (int j = k / 2; j > 0; j /= 2) {
                const int ixj = col ^ j;
                if (ixj > col) {
                    const float a = x_row[dst_row[col]];
                    const float b = x_row[dst_row[ixj]];
                    if ((col & k) == 0) {
                        if (order == GGML_SORT_ASC ? a > b : a < b) {
                            swap_indices(dst_row[col], dst_row[ixj]);
                        }
                    } else {
                        if (order == GGML_SORT_ASC ? a < b : a > b) {
                            swap_indices(dst_row[col], dst_row[ixj]);
                        }
                    }
                }
                __syncthreads();
            }
        }
    }
}

bool power_of_two(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

void ggml_cuda_op_sum_rows(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                           const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1, (void) src1_dd;
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_nelements(dst) == ggml_nrows(src0));
    GGML_ASSERT(ggml_cuda_fits_i32(ggml_nelements(src0)));
    const int ncols = (int) src0->ne[0];
    const int nrows = (int) ggml_nrows(src0);
    if (nrows == 0) {
        return;
    }
    const dim3 block_dims(WARP_SIZE, 1, 1);
    const dim3 block_nums(1, (unsigned) std::min(nrows, CUDA_MAX_GRID_Y), 1);
    GGML_CUDA_LAUNCH(block_nums, block_dims, 0, main_stream, k_sum_rows_f32)(src0_dd, dst_dd, ncols, nrows);
}

void ggml_cuda_op_argsort(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                          const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1, (void) src1_dd;
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_I32);
    const int64_t ncols = src0->ne[0];
    GGML_ASSERT((ncols & (ncols - 1)) == 0);
    // A row runs in one block of ncols threads.
    GGML_ASSERT(ncols <= 1024);
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_cuda_fits_i32(ggml_nelements(src0)));
    const int nrows = (int) ggml_nrows(src0);
    if (nrows == 0 || ncols == 0) {
        return;
    }
    const dim3 block_dims((unsigned) ncols, 1, 1);
    const dim3 block_nums(1, (unsigned) std::min(nrows, CUDA_MAX_GRID_Y), 1);
    int * d = reinterpret_cast<int *>(dst_dd);
    const enum ggml_sort_order order = (enum ggml_sort_order) dst->op_params[0];
    if (order == GGML_SORT_ASC) {
        GGML_CUDA_LAUNCH(block_nums, block_dims, 0, main_stream, k_argsort_f32_i32<GGML_SORT_ASC>)(
            src0_dd, d, (int) ncols, nrows);
    } else if (order == GGML_SORT_DESC) {
        GGML_CUDA_LAUNCH(block_nums, block_dims, 0, main_stream, k_argsort_f32_i32<GGML_SORT_DESC>)(
            src0_dd, d, (int) ncols, nrows);
    } else {
        GGML_ASSERT(false);
    }
}

void ggml_cuda_sum_rows(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    GGML_ASSERT(ggml_is_contiguous(src0));
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_sum_rows);
}

void ggml_cuda_argsort(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    GGML_ASSERT(ggml_is_contiguous(src0));
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_argsort);
}

bool ggml_cuda_sum_rows_supported(const ggml_tensor * node) {
    const ggml_tensor * src0 = node->src[0];
    return src0 != nullptr && src0->type == GGML_TYPE_F32 && node->type == GGML_TYPE_F32 &&
           ggml_is_contiguous(src0) && ggml_is_contiguous(node) && ggml_nelements(node) == ggml_nrows(src0) &&
           ggml_cuda_fits_i32(ggml_nelements(src0));
}

bool ggml_cuda_argsort_supported(const ggml_tensor * node) {
    const ggml_tensor * src0 = node->src[0];
    const int32_t order = node->op_params[0];
    return src0 != nullptr && src0->type == GGML_TYPE_F32 && node->type == GGML_TYPE_I32 &&
           power_of_two(src0->ne[0]) && src0->ne[0] <= 1024 && (order == GGML_SORT_ASC || order == GGML_SORT_DESC) &&
           ggml_is_contiguous(src0) && ggml_is_contiguous(node) && ggml_are_same_shape(src0, node) &&
           ggml_cuda_fits_i32(ggml_nelements(src0));
}

void ggml_cuda_sum_rows_f32_raw(const float * x, float * dst, const int ncols, const int nrows,
                                const ggml_cuda_launch_dims & dims, cudaStream_t stream) {
    GGML_CUDA_LAUNCH_DIMS(dims, stream, k_sum_rows_f32)(x, dst, ncols, nrows);
}

bool ggml_cuda_argsort_f32_i32_raw(const int order, const float * x, int * dst, const int ncols, const int nrows,
                                   const ggml_cuda_launch_dims & dims, cudaStream_t stream) {
    if (order == GGML_SORT_ASC) {
        GGML_CUDA_LAUNCH_DIMS(dims, stream, k_argsort_f32_i32<GGML_SORT_ASC>)(
            x, dst, ncols, nrows);
    } else if (order == GGML_SORT_DESC) {
        GGML_CUDA_LAUNCH_DIMS(dims, stream, k_argsort_f32_i32<GGML_SORT_DESC>)(
            x, dst, ncols, nrows);
    } else {
        return false;
    }
    return true;
}
