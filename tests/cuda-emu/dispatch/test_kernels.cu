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

// One thread adds up x[0] to x[n - 1].
__global__ void k_sum(const float * x, float * out, const int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        sum += x[i];
    }
    *out = sum;
}

// The architecture the device code sees.
__global__ void k_arch(int * out) { *out = GGML_CUDA_ARCH; }

// The plain single-precision sine, as device code writes it.
__global__ void k_sin(const float * x, float * out, const int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        out[i] = sinf(x[i]);
    }
}

}  // namespace

void test_launch_arch(int * out, cudaStream_t stream) { GGML_CUDA_LAUNCH(1, 1, 0, stream, k_arch)(out); }

void test_launch_sin(const float * x, float * out, int n, cudaStream_t stream) {
    GGML_CUDA_LAUNCH((n + 255) / 256, 256, 0, stream, k_sin)(x, out, n);
}

float test_host_sin(float x) { return sinf(x); }

void test_launch_sum(const float * x, float * out, int n, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(1, 1, 0, stream, k_sum)(x, out, n);
}

void test_launch_scale(const float * x, float * dst, float factor, int n, unsigned threads, cudaStream_t stream) {
    GGML_CUDA_LAUNCH((n + (int) threads - 1) / (int) threads, threads, 0, stream, k_scale)(x, dst, factor, n);
}
