#include "ggml-cuda/portable.cuh"

#include "ggml-cuda/device.h"
#include "ggml-cuda/softmax.cuh"
#include "ggml/ggml-impl.h"

namespace {

// One block per row. vals_smem: the row's scaled values live in shared memory after the 32
// reduction slots (else in the destination row, which then serves as scratch). A non-zero
// ncols_template or block_size_template fixes the row length or block size at compile time, so
// the column loops unroll without bound checks.
template <bool vals_smem, int ncols_template, int block_size_template>
static __global__ void soft_max_f32(const float * x, const float * mask, float * dst, const int ncols_par,
                                    const int nrows_mask, const float scale) {
    const int ncols = ncols_template == 0 ? ncols_par : ncols_template;
    const int block_size = block_size_template == 0 ? (int) blockDim.x : block_size_template;

    const int tid = threadIdx.x;
    const int rowx = blockIdx.x;
    const int rowy = rowx % nrows_mask;
    const int warp_id = tid / WARP_SIZE;
    const int lane_id = tid % WARP_SIZE;

    float * buf_iw = ggml_cuda_dynamic_shared<float>();  // one slot per warp
    float * vals = vals_smem ? buf_iw + WARP_SIZE : dst + rowx * ncols;

    float max_val = -INFINITY;
#pragma unroll
    for (int col0 = 0; col0 < ncols; col0 += block_size) {
        const int col = col0 + tid;
        if (ncols_template == 0 && col >= ncols) {
            break;
        }
        const float val = fmaf(x[rowx * ncols + col], scale, mask ? mask[rowy * ncols + col] : 0.0f);
        vals[col] = val;
        max_val = fmaxf(max_val, val);
    }

    max_val = warp_reduce_max(max_val);
    if (block_size > WARP_SIZE) {
        if (warp_id == 0) {
            buf_iw[lane_id] = -INFINITY;
        }
        __syncthreads();
        if (lane_id == 0) {
            buf_iw[warp_id] = max_val;
        }
        __syncthreads();
        max_val = warp_reduce_max(buf_iw[lane_id]);
    }

    // A row of -INFINITY only has no finite maximum: exp(-inf - -inf) makes the row NaN.
    float sum = 0.0f;
#pragma unroll
    for (int col0 = 0; col0 < ncols; col0 += block_size) {
        const int col = col0 + tid;
        if (ncols_template == 0 && col >= ncols) {
            break;
        }
        const float val = __expf(vals[col] - max_val);
        sum += val;
        vals[col] = val;
    }

    sum = warp_reduce_sum(sum);
    if (block_size > WARP_SIZE) {
        // Every thread has read the maximum from the slots before they are seeded again.
        __syncthreads();
        if (warp_id == 0) {
            buf_iw[lane_id] = 0.0f;
        }
        __syncthreads();
        if (lane_id == 0) {
            buf_iw[warp_id] = sum;
        }
        __syncthreads();
        sum = warp_reduce_sum(buf_iw[lane_id]);
    }

    const float inv_sum = 1.0f / sum;
#pragma unroll
    for (int col0 = 0; col0 < ncols; col0 += block_size) {
        const int col = col0 + tid;
        if (ncols_template == 0 && col >= ncols) {
            return;
        }
        dst[rowx * ncols + col] = vals[col] * inv_sum;
    }
}

}  // namespace

ggml_cuda_soft_max_choice ggml_cuda_soft_max_choose(const int ncols, const size_t shared_mem_per_block) {
    int nth = WARP_SIZE;
    while (nth < ncols && nth < 1024) {
        nth *= 2;
    }
    // The 32 reduction slots, then the row rounded up to whole warps.
    const int shared_bytes = (GGML_PAD(ncols, WARP_SIZE) + WARP_SIZE) * (int) sizeof(float);
    if ((size_t) shared_bytes >= shared_mem_per_block) {
        return {false, 0, 0, nth, WARP_SIZE * (int) sizeof(float)};
    }
    switch (ncols) {
        case 32:
        case 64:
        case 128:
        case 256:
        case 512:
        case 1024: return {true, ncols, ncols, nth, shared_bytes};
        case 2048:
        case 4096: return {true, ncols, 1024, nth, shared_bytes};
        default: return {true, 0, 0, nth, shared_bytes};
    }
}

void ggml_cuda_op_soft_max(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                           const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(!src1 || src1->type == GGML_TYPE_F32);
    // Rows are read and written at r x ncols, the mask's at m x ncols.
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(!src1 || (ggml_is_contiguous(src1) && src1->ne[0] == src0->ne[0]));
    GGML_ASSERT(ggml_cuda_fits_i32(ggml_nelements(src0)));
    GGML_ASSERT(!src1 || ggml_cuda_fits_i32(ggml_nelements(src1)));

    const int ncols = (int) src0->ne[0];
    const int nrows_x = (int) ggml_nrows(src0);
    const int nrows_mask = src1 ? (int) ggml_nrows(src1) : 1;
    const float * mask = src1 ? src1_dd : nullptr;
    const float scale = ggml_get_op_params_f32(dst, 0);

    const ggml_cuda_soft_max_choice c = ggml_cuda_soft_max_choose(ncols, g_device_caps[g_main_device].shared_mem_per_block);
    ggml_cuda_soft_max_f32_raw(c, src0_dd, mask, dst_dd, ncols, nrows_mask, scale, (unsigned) nrows_x, main_stream);
}

void ggml_cuda_soft_max_f32_raw(const ggml_cuda_soft_max_choice & c, const float * x, const float * mask, float * dst,
                                const int ncols, const int nrows_y, const float scale, const unsigned nrows_x,
                                cudaStream_t stream) {
    const dim3 grid(nrows_x, 1, 1);
    const dim3 block(c.nth, 1, 1);
    const size_t shmem = (size_t) c.shared_bytes;
    // Every instance is named in full at its launch.
#define SOFT_MAX_LAUNCH(...)                                                   \
    GGML_CUDA_LAUNCH(grid, block, shmem, stream, soft_max_f32<__VA_ARGS__>)( \
        x, mask, dst, ncols, nrows_y, scale)
    if (!c.cached) {
        SOFT_MAX_LAUNCH(false, 0, 0);
        return;
    }
    switch (c.ncols_template) {
        case 32: SOFT_MAX_LAUNCH(true, 32, 32); break;
        case 64: SOFT_MAX_LAUNCH(true, 64, 64); break;
        case 128: SOFT_MAX_LAUNCH(true, 128, 128); break;
        case 256: SOFT_MAX_LAUNCH(true, 256, 256); break;
        case 512: SOFT_MAX_LAUNCH(true, 512, 512); break;
        case 1024: SOFT_MAX_LAUNCH(true, 1024, 1024); break;
        case 2048: SOFT_MAX_LAUNCH(true, 2048, 1024); break;
        case 4096: SOFT_MAX_LAUNCH(true, 4096, 1024); break;
        default: SOFT_MAX_LAUNCH(true, 0, 0); break;
    }
#undef SOFT_MAX_LAUNCH
}

void ggml_cuda_soft_max(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    ggml_cuda_op_flatten(src0, src1, dst, ggml_cuda_op_soft_max);
}

bool ggml_cuda_soft_max_supported(const ggml_tensor * node) {
    const ggml_tensor * src0 = node->src[0];
    const ggml_tensor * mask = node->src[1];
    return src0->type == GGML_TYPE_F32 && node->type == GGML_TYPE_F32 && ggml_is_contiguous(src0) &&
           ggml_cuda_fits_i32(ggml_nelements(src0)) &&
           (mask == nullptr || (mask->type == GGML_TYPE_F32 && ggml_is_contiguous(mask) &&
                                mask->ne[0] == src0->ne[0] && ggml_cuda_fits_i32(ggml_nelements(mask))));
}
