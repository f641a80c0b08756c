// The device copies of the iq2 lattice tables: grids of 8-byte points (magnitudes 8, 25 or 43),
// the even-parity sign completions and the sign bit of each value of a group of eight. They are
// initialised from the host tables of core/quants/iq2.h, so both sides decode the same values.
//
// The device code is built without relocatable device code, so a unit that reads them includes
// this header and gets its own copy.
#pragma once

#include <cstdint>

#include "core/quants/iq2.h"
#include "ggml-cuda/portable.cuh"

#define GGML_CUDA_IQ2_SEQ4(f, b) f((b) + 0), f((b) + 1), f((b) + 2), f((b) + 3)
#define GGML_CUDA_IQ2_SEQ16(f, b) \
    GGML_CUDA_IQ2_SEQ4(f, b), GGML_CUDA_IQ2_SEQ4(f, (b) + 4), GGML_CUDA_IQ2_SEQ4(f, (b) + 8), GGML_CUDA_IQ2_SEQ4(f, (b) + 12)
#define GGML_CUDA_IQ2_SEQ128(f, b)                                                                          \
    GGML_CUDA_IQ2_SEQ16(f, b), GGML_CUDA_IQ2_SEQ16(f, (b) + 16), GGML_CUDA_IQ2_SEQ16(f, (b) + 32),          \
        GGML_CUDA_IQ2_SEQ16(f, (b) + 48), GGML_CUDA_IQ2_SEQ16(f, (b) + 64), GGML_CUDA_IQ2_SEQ16(f, (b) + 80), \
        GGML_CUDA_IQ2_SEQ16(f, (b) + 96), GGML_CUDA_IQ2_SEQ16(f, (b) + 112)

#define GGML_CUDA_IQ2XXS_AT(i) ::lectern::core::iq2xxs_grid[i]
#define GGML_CUDA_IQ2XS_AT(i) ::lectern::core::iq2xs_grid[i]
#define GGML_CUDA_KSIGNS_AT(i) ::lectern::core::ksigns_iq2xs[i]
#define GGML_CUDA_KMASK_AT(i) ::lectern::core::kmask_iq2xs[i]

static __device__ const uint64_t iq2xxs_grid[256] = {
    GGML_CUDA_IQ2_SEQ128(GGML_CUDA_IQ2XXS_AT, 0), GGML_CUDA_IQ2_SEQ128(GGML_CUDA_IQ2XXS_AT, 128),
};

static __device__ const uint64_t iq2xs_grid[512] = {
    GGML_CUDA_IQ2_SEQ128(GGML_CUDA_IQ2XS_AT, 0),   GGML_CUDA_IQ2_SEQ128(GGML_CUDA_IQ2XS_AT, 128),
    GGML_CUDA_IQ2_SEQ128(GGML_CUDA_IQ2XS_AT, 256), GGML_CUDA_IQ2_SEQ128(GGML_CUDA_IQ2XS_AT, 384),
};

static __device__ const uint8_t ksigns_iq2xs[128] = {
    GGML_CUDA_IQ2_SEQ128(GGML_CUDA_KSIGNS_AT, 0),
};

static __device__ const uint8_t kmask_iq2xs[8] = {
    GGML_CUDA_IQ2_SEQ4(GGML_CUDA_KMASK_AT, 0), GGML_CUDA_IQ2_SEQ4(GGML_CUDA_KMASK_AT, 4),
};
