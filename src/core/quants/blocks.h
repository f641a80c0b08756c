// Block records of the quantized types and the few helpers every quantizer and kernel shares.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/fp16.h"
#include "ggml-quants.h"

// The layouts are the on-disk form of quantized tensor data: every size and offset is binding.
static_assert(sizeof(block_q4_0) == 18 && offsetof(block_q4_0, codes) == 2, "block_q4_0 layout");
static_assert(sizeof(block_q4_1) == 20 && offsetof(block_q4_1, min) == 2 && offsetof(block_q4_1, codes) == 4,
              "block_q4_1 layout");
static_assert(sizeof(block_q5_0) == 22 && offsetof(block_q5_0, high_bits) == 2 && offsetof(block_q5_0, codes) == 6,
              "block_q5_0 layout");
static_assert(sizeof(block_q5_1) == 24 && offsetof(block_q5_1, min) == 2 && offsetof(block_q5_1, high_bits) == 4 &&
              offsetof(block_q5_1, codes) == 8, "block_q5_1 layout");
static_assert(sizeof(block_q8_0) == 34 && offsetof(block_q8_0, codes) == 2, "block_q8_0 layout");
static_assert(sizeof(block_q8_1) == 40 && offsetof(block_q8_1, sum) == 4 && offsetof(block_q8_1, codes) == 8,
              "block_q8_1 layout");
static_assert(sizeof(block_q2_K) == 84 && offsetof(block_q2_K, codes) == 16 && offsetof(block_q2_K, scale) == 80 &&
              offsetof(block_q2_K, min_scale) == 82, "block_q2_K layout");
static_assert(sizeof(block_q3_K) == 110 && offsetof(block_q3_K, codes) == 32 &&
              offsetof(block_q3_K, sub_scales) == 96 && offsetof(block_q3_K, scale) == 108, "block_q3_K layout");
static_assert(sizeof(block_q4_K) == 144 && offsetof(block_q4_K, min_scale) == 2 &&
              offsetof(block_q4_K, sub_scales) == 4 && offsetof(block_q4_K, codes) == 16, "block_q4_K layout");
static_assert(sizeof(block_q5_K) == 176 && offsetof(block_q5_K, sub_scales) == 4 &&
              offsetof(block_q5_K, high_bits) == 16 && offsetof(block_q5_K, codes) == 48, "block_q5_K layout");
static_assert(sizeof(block_q6_K) == 210 && offsetof(block_q6_K, high_bits) == 128 &&
              offsetof(block_q6_K, sub_scales) == 192 && offsetof(block_q6_K, scale) == 208, "block_q6_K layout");
static_assert(sizeof(block_q8_K) == 292 && offsetof(block_q8_K, codes) == 4 &&
              offsetof(block_q8_K, block_sums) == 260, "block_q8_K layout");
static_assert(sizeof(block_iq2_xxs) == 66 && offsetof(block_iq2_xxs, codes) == 2, "block_iq2_xxs layout");
static_assert(sizeof(block_iq2_xs) == 74 && offsetof(block_iq2_xs, codes) == 2 &&
              offsetof(block_iq2_xs, sub_scales) == 66, "block_iq2_xs layout");

namespace lectern::core {

// Nearest integer, halves to even, for |v| < 2^22: the addition of 1.5 * 2^23 leaves the
// rounded integer in the low mantissa bits.
inline int round_nearest_even(float v) {
    float val = v + 12582912.f;
    int32_t i;
    std::memcpy(&i, &val, sizeof i);
    return (i & 0x007fffff) - 0x00400000;
}

inline int clampi(int v, int lo, int hi) { return std::min(hi, std::max(lo, v)); }

// The value of largest magnitude among n, with its sign; of equal magnitudes the first.
inline float signed_absmax(const float * x, int n) {
    float amax = 0.0f, max = 0.0f;
    for (int j = 0; j < n; ++j) {
        const float a = std::fabs(x[j]);
        if (a > amax) {
            amax = a;
            max = x[j];
        }
    }
    return max;
}

// The 6-bit scale and minimum of sub-block j (0 ... 7) of a q4_K or q5_K super-block.
inline void unpack_scale_min(int j, const uint8_t * q, uint8_t * scale, uint8_t * min) {
    if (j < 4) {
        *scale = q[j] & 63;
        *min = q[j + 4] & 63;
    } else {
        *scale = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
        *min = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
    }
}

inline float half_to_float(ggml_fp16_t h) { return fp16_to_fp32(h); }
inline ggml_fp16_t float_to_half(float f) { return fp32_to_fp16(f); }

}  // namespace lectern::core
