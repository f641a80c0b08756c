#pragma once

#include "ggml-cuda/cuda_api.h"

// dst[i] = factor * x[i] for i < n, in blocks of `threads` threads (more than 1024 are refused).
void test_launch_scale(const float * x, float * dst, float factor, int n, unsigned threads, cudaStream_t stream);
// *out = x[0] + ... + x[n - 1], one thread in order.
void test_launch_sum(const float * x, float * out, int n, cudaStream_t stream);
// *out = the architecture the device code sees (GGML_CUDA_ARCH), one thread.
void test_launch_arch(int * out, cudaStream_t stream);
// out[i] = sinf(x[i]) in device code; test_host_sin: sinf(x) in the host code of the same unit.
void test_launch_sin(const float * x, float * out, int n, cudaStream_t stream);
float test_host_sin(float x);
