#pragma once

#include "ggml-cuda/cuda_api.h"

// dst[i] = factor * x[i] for i < n, in blocks of `threads` threads (more than 1024 are refused).
void test_launch_scale(const float * x, float * dst, float factor, int n, unsigned threads, cudaStream_t stream);
