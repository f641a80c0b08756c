// Device code of the dispatch suites: launchers the flatten driver runs.
#include "ggml-cuda/portable.cuh"

#include "ggml-cuda/cuda_api.h"
#include "test_kernels.h"

namespace {

__global__ void k_scale(const float * x, float * dst, const float factor, const int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        dst[i] = factor * x[i];
    }
}

}  // namespace

void test_launch_scale(const float * x, float * dst, float factor, int n, unsigned threads, cudaStream_t stream) {
    GGML_CUDA_LAUNCH((n + (int) threads - 1) / (int) threads, threads, 0, stream, k_scale)(x, dst, factor, n);
}
