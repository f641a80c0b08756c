// The one device entry the legacy variant exports by itself: the q4_3 to-float launcher, with C++
// linkage as its callers declare it.
#pragma once

#include "ggml-cuda/cuda_api.h"
#include "ggml_v2.h"

// k / 16 blocks of q4_3 at vx (device memory) to floats at y, on stream; a partial block at the
// end is left alone.
GGML_V2_API void dequantize_row_q4_3_cuda(const void * vx, float * y, int k, cudaStream_t stream);
