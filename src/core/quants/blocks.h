// Block records of the quantized types (core/quants/block_records.h) and the few helpers every
// quantizer and kernel shares.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/fp16.h"
#include "core/portable.h"
#include "core/quants/block_records.h"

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
LECTERN_HDI void unpack_scale_min(int j, const uint8_t * q, uint8_t * scale, uint8_t * min) {
    if (j < 4) {
        *scale = q[j] & 63;
        *min = q[j + 4] & 63;
    } else {
        *scale = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
        *min = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
    }
}

inline float half_to_float(uint16_t h) { return fp16_to_fp32(h); }
inline uint16_t float_to_half(float f) { return fp32_to_fp16(f); }

}  // namespace lectern::core
