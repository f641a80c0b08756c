// The values of this generation's blocks, as host-and-device functions: the device kernels run
// them, and the CPU calls the very same code to check them against the library's row functions.
//
// Pair functions read two values of a 32-value block of the unshuffled layout (code byte iqs holds
// values iqs and iqs + 16; the 8-bit types and halves give values iqs and iqs + 1). Block
// functions read one whole block of the legacy layout (code byte j holds values 2j and 2j + 1).
// q5_0 and q5_1 are the current library's records in the unshuffled order, so their pair
// functions are the current backend's.
#pragma once

#include <cstdint>

#include "ggml-cuda/dequantize.cuh"
#include "ggml-cuda/portable.cuh"
#include "otherarch/ggml_v2/quants.h"

namespace lectern::v2::cuda {

// ---- unshuffled pairs ----

static __host__ __device__ __forceinline__ void pair_q4_0(const void * vx, const int64_t ib, const int iqs, float2 & v) {
    const ggml_v2_block_q4_0 * x = static_cast<const ggml_v2_block_q4_0 *>(vx);
    const float d = x[ib].scale;
    const int q = x[ib].codes[iqs];
    v.x = (float) ((q & 0xF) - 8) * d;
    v.y = (float) ((q >> 4) - 8) * d;
}

static __host__ __device__ __forceinline__ void pair_q4_1(const void * vx, const int64_t ib, const int iqs, float2 & v) {
    const ggml_v2_block_q4_1 * x = static_cast<const ggml_v2_block_q4_1 *>(vx);
    const float d = x[ib].scale;
    const float m = x[ib].min;
    const int q = x[ib].codes[iqs];
    v.x = (float) (q & 0xF) * d + m;
    v.y = (float) (q >> 4) * d + m;
}

static __host__ __device__ __forceinline__ void pair_q8_0(const void * vx, const int64_t ib, const int iqs, float2 & v) {
    const ggml_v2_block_q8_0 * x = static_cast<const ggml_v2_block_q8_0 *>(vx);
    const float d = x[ib].scale;
    v.x = (float) x[ib].codes[iqs + 0] * d;
    v.y = (float) x[ib].codes[iqs + 1] * d;
}

// Halves read as blocks of 32: values ib x 32 + iqs and the next.
static __host__ __device__ __forceinline__ void pair_f16(const void * vx, const int64_t ib, const int iqs, float2 & v) {
    const uint16_t * x = static_cast<const uint16_t *>(vx) + ib * 32 + iqs;
    v.x = ggml_cuda_half_bits_to_float(x[0]);
    v.y = ggml_cuda_half_bits_to_float(x[1]);
}

// ---- legacy blocks: block b to y[b x L ... b x L + L - 1] ----

// Values 2j and 2j + 1 of 4-bit codes, (c - off) x d (+ m).
template <int kPairs, bool kMin>
static __host__ __device__ __forceinline__ void legacy_nibbles(const uint8_t * qs, const float d, const float m,
                                                               const int off, float * y) {
    for (int j = 0; j < kPairs; ++j) {
        const int q = qs[j];
        float a = (float) ((q & 0xF) - off) * d;
        float b = (float) ((q >> 4) - off) * d;
        if (kMin) {
            a = a + m;
            b = b + m;
        }
        y[2 * j + 0] = a;
        y[2 * j + 1] = b;
    }
}

// As above with the fifth bit of value k from bit k of qh (four bytes, least significant first).
template <bool kMin>
static __host__ __device__ __forceinline__ void legacy_nibbles5(const uint8_t * qs, const uint8_t * high,
                                                                const float d, const float m, const int off,
                                                                float * y) {
    const uint32_t qh = ggml_cuda_load_u32_le(high);
    for (int j = 0; j < 16; ++j) {
        const int q = qs[j];
        const int c0 = (q & 0xF) | (int) (((qh >> (2 * j + 0)) & 1u) << 4);
        const int c1 = (q >> 4) | (int) (((qh >> (2 * j + 1)) & 1u) << 4);
        float a = (float) (c0 - off) * d;
        float b = (float) (c1 - off) * d;
        if (kMin) {
            a = a + m;
            b = b + m;
        }
        y[2 * j + 0] = a;
        y[2 * j + 1] = b;
    }
}

static __host__ __device__ __forceinline__ void legacy_block_q4_0(const void * vx, const int64_t b, float * y) {
    const ggml_v2_block_q4_0 & x = static_cast<const ggml_v2_block_q4_0 *>(vx)[b];
    legacy_nibbles<16, false>(x.codes, x.scale, 0.0f, 8, y + b * 32);
}

static __host__ __device__ __forceinline__ void legacy_block_q4_1(const void * vx, const int64_t b, float * y) {
    const ggml_v2_block_q4_1 & x = static_cast<const ggml_v2_block_q4_1 *>(vx)[b];
    legacy_nibbles<16, true>(x.codes, x.scale, x.min, 0, y + b * 32);
}

static __host__ __device__ __forceinline__ void legacy_block_q4_2(const void * vx, const int64_t b, float * y) {
    const ggml_v2_block_q4_2 & x = static_cast<const ggml_v2_block_q4_2 *>(vx)[b];
    legacy_nibbles<8, false>(x.codes, ggml_cuda_half_bits_to_float(x.scale), 0.0f, 8, y + b * 16);
}

static __host__ __device__ __forceinline__ void legacy_block_q4_3(const void * vx, const int64_t b, float * y) {
    const ggml_v2_block_q4_3 & x = static_cast<const ggml_v2_block_q4_3 *>(vx)[b];
    legacy_nibbles<8, true>(x.codes, ggml_cuda_half_bits_to_float(x.scale), ggml_cuda_half_bits_to_float(x.min), 0,
                            y + b * 16);
}

static __host__ __device__ __forceinline__ void legacy_block_q5_0(const void * vx, const int64_t b, float * y) {
    const ggml_v2_block_q5_0 & x = static_cast<const ggml_v2_block_q5_0 *>(vx)[b];
    legacy_nibbles5<false>(x.codes, x.high_bits, ggml_cuda_half_bits_to_float(x.scale), 0.0f, 16, y + b * 32);
}

static __host__ __device__ __forceinline__ void legacy_block_q5_1(const void * vx, const int64_t b, float * y) {
    const ggml_v2_block_q5_1 & x = static_cast<const ggml_v2_block_q5_1 *>(vx)[b];
    legacy_nibbles5<true>(x.codes, x.high_bits, ggml_cuda_half_bits_to_float(x.scale),
                          ggml_cuda_half_bits_to_float(x.min), 0, y + b * 32);
}

static __host__ __device__ __forceinline__ void legacy_block_q8_0(const void * vx, const int64_t b, float * y) {
    const ggml_v2_block_q8_0 & x = static_cast<const ggml_v2_block_q8_0 *>(vx)[b];
    for (int k = 0; k < 32; ++k) y[b * 32 + k] = (float) x.codes[k] * x.scale;
}

static __host__ __device__ __forceinline__ void legacy_block_f16(const void * vx, const int64_t b, float * y) {
    y[b] = ggml_cuda_half_bits_to_float(static_cast<const uint16_t *>(vx)[b]);
}

}  // namespace lectern::v2::cuda
