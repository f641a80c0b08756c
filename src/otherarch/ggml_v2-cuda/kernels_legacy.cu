// Device code of the legacy variant: one thread per block of the shuffled layouts (and per half),
// writing the block's values in order, with the to-float launchers.
#include "ggml-cuda/portable.cuh"

#include "otherarch/ggml_v2-cuda/common.h"
#include "otherarch/ggml_v2-cuda/dequantize.cuh"
#include "otherarch/ggml_v2-cuda/legacy.h"

namespace lectern::v2::cuda {

namespace {

using block_fn = void (*)(const void * vx, int64_t b, float * y);

template <block_fn f>
static __global__ void dequantize_block_legacy(const void * vx, float * y) {
    f(vx, blockIdx.x, y);
}

// k / values-per-block grid blocks of one thread (a partial last block is left alone).
template <int kValues, block_fn f>
void to_fp32(const void * x, float * y, const int k, cudaStream_t stream) {
    const int blocks = k / kValues;
    if (blocks > 0) {
        GGML_CUDA_LAUNCH(blocks, 1, 0, stream, dequantize_block_legacy<f>)(x, y);
    }
}

}  // namespace

to_fp32_launcher to_fp32_legacy(ggml_v2_type type) {
    switch (type) {
        case GGML_V2_TYPE_F16: return to_fp32<1, legacy_block_f16>;
        case GGML_V2_TYPE_Q4_0: return to_fp32<32, legacy_block_q4_0>;
        case GGML_V2_TYPE_Q4_1: return to_fp32<32, legacy_block_q4_1>;
        case GGML_V2_TYPE_Q4_2: return to_fp32<16, legacy_block_q4_2>;
        case GGML_V2_TYPE_Q4_3: return to_fp32<16, legacy_block_q4_3>;
        case GGML_V2_TYPE_Q5_0: return to_fp32<32, legacy_block_q5_0>;
        case GGML_V2_TYPE_Q5_1: return to_fp32<32, legacy_block_q5_1>;
        case GGML_V2_TYPE_Q8_0: return to_fp32<32, legacy_block_q8_0>;
        default: return nullptr;
    }
}

}  // namespace lectern::v2::cuda

void dequantize_row_q4_3_cuda(const void * vx, float * y, int k, cudaStream_t stream) {
    lectern::v2::cuda::to_fp32<16, lectern::v2::cuda::legacy_block_q4_3>(vx, y, k, stream);
}
