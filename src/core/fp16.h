// Half-precision conversion shared by every tensor-library generation.
#pragma once

#include <immintrin.h>
#include <cstdint>
#include <cstring>

namespace lectern::core {

// IEEE 754 binary16 rounding, round to nearest, ties to even (F16C, rounding mode 0).
inline uint16_t fp32_to_fp16(float x) {
    return static_cast<uint16_t>(_cvtss_sh(x, 0));
}

// Exact widening of a binary16 bit pattern.
inline float fp16_to_fp32(uint16_t h) {
    return _cvtsh_ss(h);
}

inline uint32_t fp32_to_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

inline float fp32_from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Rows: eight values per vector instruction, then four, then one by one.
inline void fp32_to_fp16_row(const float * x, uint16_t * y, int64_t n) {
    int64_t i = 0;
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
    for (; i < n; ++i) {
        y[i] = fp32_to_fp16(x[i]);
    }
}

inline void fp16_to_fp32_row(const uint16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + i));
        _mm256_storeu_ps(y + i, _mm256_cvtph_ps(h));
    }
    for (; i < n; ++i) {
        y[i] = fp16_to_fp32(x[i]);
    }
}

}  // namespace lectern::core
