// src1 rows of floats to the device's q8_1 blocks, the input form of the quantized matrix products.
#pragma once

#include <cstdint>

#include "ggml-cuda/cuda_api.h"

// Threads per block of the conversion kernel.
#define CUDA_QUANTIZE_BLOCK_SIZE 256

// ky rows of kx floats (x, rows back to back) to rows of kx_padded / 32 q8_1 blocks at vy; the
// positions kx ... kx_padded - 1 of each row become zero blocks. kx_padded is a multiple of 32
// (the driver pads to 512) and at least kx.
void quantize_row_q8_1_cuda(const float * x, void * vy, const int64_t kx, const int64_t ky, const int64_t kx_padded,
                            cudaStream_t stream);
