#include "ggml-cuda/portable.cuh"

#include <cmath>

#include "ggml-cuda/quantize_q8_1.cuh"
#include "ggml-cuda/vecdotq.cuh"

namespace {

// The correctly rounded quotient; the backend builds with fast division, which is not.
static __device__ __forceinline__ float div_rn(const float a, const float b) {
#if defined(__CUDA_ARCH__)
    return __fdiv_rn(a, b);
#else
    return a / b;
#endif
}

// One thread per value, one warp per q8_1 block: the warp's butterflies give every lane the
// block's largest magnitude and its sum.
static __global__ void quantize_q8_1(const float * __restrict__ x, void * __restrict__ vy, const int kx,
                                     const int kx_padded) {
    const int ix = blockDim.x * blockIdx.x + threadIdx.x;
    // kx_padded is a multiple of 32, so whole warps stop together here.
    if (ix >= kx_padded) {
        return;
    }
    const int iy = blockDim.y * blockIdx.y + threadIdx.y;
    const int i_padded = iy * kx_padded + ix;
    block_q8_1_cuda * y = static_cast<block_q8_1_cuda *>(vy);
    const int ib = i_padded / QK8_1;
    const int iqs = i_padded % QK8_1;

    const float xi = ix < kx ? x[iy * kx + ix] : 0.0f;
    const float amax = warp_reduce_max(fabsf(xi));
    const float sum = warp_reduce_sum(xi);
    const float d = div_rn(amax, 127.0f);
    // roundf rounds halves away from zero.
    const int8_t q = amax == 0.0f ? 0 : (int8_t) roundf(div_rn(xi, d));
    y[ib].qs[iqs] = q;
    if (iqs > 0) {
        return;
    }
    y[ib].ds = __floats2half2_rn(d, sum);
}

}  // namespace

void quantize_row_q8_1_cuda(const float * x, void * vy, const int64_t kx, const int64_t ky, const int64_t kx_padded,
                            cudaStream_t stream) {
    GGML_ASSERT(kx_padded % QK8_1 == 0 && kx_padded >= kx);
    // The kernel indexes values of the padded rows and of the source in 32-bit arithmetic.
    GGML_ASSERT(ggml_cuda_fits_i32(kx_padded * ky, kx * ky));
    if (ky == 0 || kx_padded == 0) {
        return;
    }
    const int64_t block_num_x = (kx_padded + CUDA_QUANTIZE_BLOCK_SIZE - 1) / CUDA_QUANTIZE_BLOCK_SIZE;
    const dim3 num_blocks((unsigned) block_num_x, (unsigned) ky, 1);
    const dim3 block_size(CUDA_QUANTIZE_BLOCK_SIZE, 1, 1);
    GGML_CUDA_LAUNCH(num_blocks, block_size, 0, stream, quantize_q8_1)(x, vy, (int) kx, (int) kx_padded);
}
