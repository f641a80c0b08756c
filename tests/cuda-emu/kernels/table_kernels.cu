#include "ggml-cuda/portable.cuh"

#include "ggml-cuda/iq2_tables.cuh"
#include "table_kernels.h"

namespace {

static __global__ void copy_iq2_tables(uint8_t * out) {
    const uint8_t * parts[4] = {reinterpret_cast<const uint8_t *>(iq2xxs_grid),
                                reinterpret_cast<const uint8_t *>(iq2xs_grid), ksigns_iq2xs, kmask_iq2xs};
    const int sizes[4] = {(int) sizeof(iq2xxs_grid), (int) sizeof(iq2xs_grid), (int) sizeof(ksigns_iq2xs),
                          (int) sizeof(kmask_iq2xs)};
    int at = 0;
    for (int p = 0; p < 4; ++p) {
        for (int i = threadIdx.x; i < sizes[p]; i += blockDim.x) {
            out[at + i] = parts[p][i];
        }
        at += sizes[p];
    }
}

}  // namespace

void launch_copy_iq2_tables(uint8_t * out, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(1, 256, 0, stream, copy_iq2_tables)(out);
}
