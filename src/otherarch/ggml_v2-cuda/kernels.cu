// Device code of the current variant: the to-float conversion and the single-column product of the
// unshuffled block types and halves, each with its launcher.
#include "ggml-cuda/portable.cuh"

#include "otherarch/ggml_v2-cuda/common.h"
#include "otherarch/ggml_v2-cuda/dequantize.cuh"

#define CUDA_DMMV_BLOCK_SIZE 32
#define CUDA_DEQUANTIZE_BLOCK_SIZE 256

namespace lectern::v2::cuda {

namespace {

// Thread t of grid block b converts the pair at value 256 b + 2 t: a grid block covers 512
// values, so neighbours overlap by 256 and write those twice, with the same result.
template <int qk, int qr, dequantize_kernel_t f>
static __global__ void dequantize_block(const void * vx, float * y, const int k) {
    const int i = blockDim.x * blockIdx.x + 2 * threadIdx.x;
    if (i >= k) {
        return;
    }
    const int ib = i / qk;
    const int iqs = (i % qk) / qr;
    const int start = i - i % qk;
    constexpr int o = qr == 1 ? 1 : qk / 2;
    float2 v;
    f(vx, ib, iqs, v);
    y[start + iqs + 0] = v.x;
    y[start + iqs + o] = v.y;
}

// One row per grid block of 32 threads; each thread sums every 64th pair of the row, and the 32
// sums are added in shared memory by halving.
template <int qk, int qr, dequantize_kernel_t f>
static __global__ void dequantize_mul_mat_vec(const void * vx, const float * y, float * dst, const int ncols) {
    const int row = blockIdx.x;
    const int tid = threadIdx.x;
    constexpr int o = qr == 1 ? 1 : qk / 2;

    GGML_CUDA_SHARED(float, tmp, [CUDA_DMMV_BLOCK_SIZE]);
    tmp[tid] = 0.0f;
    for (int i = 0; i < ncols; i += 2 * CUDA_DMMV_BLOCK_SIZE) {
        const int col = i + 2 * tid;
        if (col >= ncols) {
            break;  // ncols is a multiple of 32, not necessarily of 64
        }
        const int64_t ib = ((int64_t) row * ncols + col) / qk;
        const int iqs = (col % qk) / qr;
        const int start = col - col % qk;
        float2 v;
        f(vx, ib, iqs, v);
        tmp[tid] += v.x * y[start + iqs + 0] + v.y * y[start + iqs + o];
    }
    __syncthreads();
    for (int s = CUDA_DMMV_BLOCK_SIZE / 2; s > 0; s >>= 1) {
        if (tid < s) {
            tmp[tid] += tmp[tid + s];
        }
        __syncthreads();
    }
    if (tid == 0) {
        dst[row] = tmp[0];
    }
}

template <int qr, dequantize_kernel_t f>
void to_fp32(const void * x, float * y, const int k, cudaStream_t stream) {
    const int blocks = (k + CUDA_DEQUANTIZE_BLOCK_SIZE - 1) / CUDA_DEQUANTIZE_BLOCK_SIZE;
    if (blocks > 0) {
        GGML_CUDA_LAUNCH(blocks, CUDA_DEQUANTIZE_BLOCK_SIZE, 0, stream, dequantize_block<32, qr, f>)(x, y, k);
    }
}

template <int qr, dequantize_kernel_t f>
void mul_mat_vec(const void * x, const float * y, float * dst, const int ncols, const int nrows,
                 cudaStream_t stream) {
    V2_CUDA_ASSERT(kCurrentSource, ncols % CUDA_DMMV_BLOCK_SIZE == 0);
    if (nrows > 0) {
        GGML_CUDA_LAUNCH(nrows, CUDA_DMMV_BLOCK_SIZE, 0, stream, dequantize_mul_mat_vec<32, qr, f>)(x, y, dst, ncols);
    }
}

}  // namespace

const void * image_probe() { return reinterpret_cast<const void *>(&dequantize_block<32, 2, pair_q4_0>); }

to_fp32_launcher to_fp32_current(ggml_v2_type type) {
    switch (type) {
        case GGML_V2_TYPE_Q4_0: return to_fp32<2, pair_q4_0>;
        case GGML_V2_TYPE_Q4_1: return to_fp32<2, pair_q4_1>;
        case GGML_V2_TYPE_Q5_0: return to_fp32<2, dequantize_q5_0>;
        case GGML_V2_TYPE_Q5_1: return to_fp32<2, dequantize_q5_1>;
        case GGML_V2_TYPE_Q8_0: return to_fp32<1, pair_q8_0>;
        case GGML_V2_TYPE_F16: return to_fp32<1, pair_f16>;
        default: return nullptr;
    }
}

mul_mat_vec_launcher mul_mat_vec_current(ggml_v2_type type) {
    switch (type) {
        case GGML_V2_TYPE_Q4_0: return mul_mat_vec<2, pair_q4_0>;
        case GGML_V2_TYPE_Q4_1: return mul_mat_vec<2, pair_q4_1>;
        case GGML_V2_TYPE_Q5_0: return mul_mat_vec<2, dequantize_q5_0>;
        case GGML_V2_TYPE_Q5_1: return mul_mat_vec<2, dequantize_q5_1>;
        case GGML_V2_TYPE_Q8_0: return mul_mat_vec<1, pair_q8_0>;
        case GGML_V2_TYPE_F16: return mul_mat_vec<1, pair_f16>;
        default: return nullptr;
    }
}

}  // namespace lectern::v2::cuda
