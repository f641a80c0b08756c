// Half-precision conversion shared by every tensor-library generation and by device code.
//
// Two paths give the same bits for every input: F16C on the host CPU, and a portable integer
// path that device code and builds without F16C use. Both round to nearest, ties to even, turn
// overflow into infinity, keep subnormals, and keep a NaN a NaN with its top payload bits and the
// quiet bit set (the F16C behaviour).
#pragma once

#include <cstdint>
#include <cstring>

#include "core/portable.h"

#if defined(__F16C__) && defined(__AVX__) && !defined(__CUDA_ARCH__)
#define LECTERN_FP16_F16C 1
#include <immintrin.h>
#else
#define LECTERN_FP16_F16C 0
#endif

namespace lectern::core {

LECTERN_HDI uint32_t fp32_to_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

LECTERN_HDI float fp32_from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

// IEEE 754 binary16 rounding of x, round to nearest, ties to even, in integer operations.
LECTERN_HDI uint16_t fp32_to_fp16_portable(float x) {
    const uint32_t u = fp32_to_bits(x);
    const uint32_t sign = (u >> 16) & 0x8000u;
    const uint32_t a = u & 0x7fffffffu;
    if (a >= 0x7f800000u) {
        // Infinity, or a NaN: quiet, with the top ten payload bits.
        return static_cast<uint16_t>(sign | 0x7c00u | (a > 0x7f800000u ? 0x0200u | ((a >> 13) & 0x03ffu) : 0u));
    }
    if (a >= 0x47800000u) {
        return static_cast<uint16_t>(sign | 0x7c00u);  // 2^16 and beyond
    }
    if (a >= 0x38800000u) {
        // Normal halves: rebias the exponent by 127 - 15 and drop 13 mantissa bits. A carry out of
        // the mantissa steps the exponent, up to infinity from 65520 on.
        uint32_t h = (a - 0x38000000u) >> 13;
        const uint32_t rest = a & 0x1fffu;
        h += (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ? 1u : 0u;
        return static_cast<uint16_t>(sign | h);
    }
    // Subnormal halves (units of 2^-24) and zero: below 2^-25 everything rounds to zero.
    const uint32_t e = a >> 23;
    if (e < 102u) {
        return static_cast<uint16_t>(sign);
    }
    const uint32_t m = (a & 0x007fffffu) | 0x00800000u;
    const uint32_t shift = 126u - e;  // 14 ... 24
    uint32_t h = m >> shift;
    const uint32_t rest = m & ((1u << shift) - 1u);
    const uint32_t half = 1u << (shift - 1u);
    h += (rest > half || (rest == half && (h & 1u))) ? 1u : 0u;
    return static_cast<uint16_t>(sign | h);
}

// Exact widening of a binary16 bit pattern, in integer operations only (so a device that flushes
// subnormal arithmetic results still widens subnormal halves exactly).
LECTERN_HDI float fp16_to_fp32_portable(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t e = (h >> 10) & 0x1fu;
    uint32_t m = h & 0x03ffu;
    if (e == 0x1fu) {
        // Infinity, or a NaN: quiet, with its payload.
        return fp32_from_bits(sign | 0x7f800000u | (m != 0u ? 0x00400000u | (m << 13) : 0u));
    }
    if (e != 0u) {
        return fp32_from_bits(sign | ((e + 112u) << 23) | (m << 13));
    }
    if (m == 0u) {
        return fp32_from_bits(sign);
    }
    // A subnormal, m units of 2^-24: normalised, its leading bit becomes the implicit one.
    uint32_t s = 0;
    while ((m & 0x0400u) == 0u) {
        m <<= 1;
        ++s;
    }
    return fp32_from_bits(sign | ((113u - s) << 23) | ((m & 0x03ffu) << 13));
}

// The conversions every caller uses: F16C on the host CPU, the portable path elsewhere.
LECTERN_HDI uint16_t fp32_to_fp16(float x) {
#if LECTERN_FP16_F16C
    return static_cast<uint16_t>(_cvtss_sh(x, 0));
#else
    return fp32_to_fp16_portable(x);
#endif
}

LECTERN_HDI float fp16_to_fp32(uint16_t h) {
#if LECTERN_FP16_F16C
    return _cvtsh_ss(h);
#else
    return fp16_to_fp32_portable(h);
#endif
}

// Rows: eight values per vector instruction, then four, then one by one.
inline void fp32_to_fp16_row(const float * x, uint16_t * y, int64_t n) {
    int64_t i = 0;
#if LECTERN_FP16_F16C
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_loadu_ps(x + i);
        __m128i h = _mm256_cvtps_ph(v, 0);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(y + i), h);
    }
    for (; i + 4 <= n; i += 4) {
        __m128 v = _mm_loadu_ps(x + i);
        __m128i h = _mm_cvtps_ph(v, 0);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(y + i), h);
    }
#endif
    for (; i < n; ++i) {
        y[i] = fp32_to_fp16(x[i]);
    }
}

inline void fp16_to_fp32_row(const uint16_t * x, float * y, int64_t n) {
    int64_t i = 0;
#if LECTERN_FP16_F16C
    for (; i + 8 <= n; i += 8) {
        __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + i));
        _mm256_storeu_ps(y + i, _mm256_cvtph_ps(h));
    }
#endif
    for (; i < n; ++i) {
        y[i] = fp16_to_fp32(x[i]);
    }
}

}  // namespace lectern::core
