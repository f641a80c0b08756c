// The v1 dense dot product, over f32 or f16 rows: 32 elements a step in four 8-lane fused
// multiply-add accumulators, reduced as (a0 + a1) + (a2 + a3), the upper four lanes onto the lower
// four, then (l0 + l1) + (l2 + l3); the elements past the last 32 are added in double, one f32
// product at a time. The pairing of the accumulators and the double tail are this generation's
// own, so the current library's dot (which pairs a0 with a2 and sums the tail in float) is not it.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "core/fp16.h"

namespace lectern::v1 {

namespace dot_detail {

inline __m256 load8(const float * p) { return _mm256_loadu_ps(p); }
inline __m256 load8(const uint16_t * p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}
inline float widen(float x) { return x; }
inline float widen(uint16_t h) { return core::fp16_to_fp32(h); }

inline float reduce(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
    const __m256 t = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    const __m128 h = _mm_add_ps(_mm256_extractf128_ps(t, 1), _mm256_castps256_ps128(t));
    const __m128 p = _mm_hadd_ps(h, h);  // h0 + h1, h2 + h3
    return _mm_cvtss_f32(_mm_hadd_ps(p, p));
}

template <typename T>
inline float dot(int n, const T * x, const T * y) {
    const int np = n > 0 ? n & ~31 : 0;
    float s = 0.0f;
    if (np > 0) {
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (int i = 0; i < np; i += 32) {
            a0 = _mm256_fmadd_ps(load8(x + i + 0), load8(y + i + 0), a0);
            a1 = _mm256_fmadd_ps(load8(x + i + 8), load8(y + i + 8), a1);
            a2 = _mm256_fmadd_ps(load8(x + i + 16), load8(y + i + 16), a2);
            a3 = _mm256_fmadd_ps(load8(x + i + 24), load8(y + i + 24), a3);
        }
        s = reduce(a0, a1, a2, a3);
    }
    double sum = s;
    for (int i = np; i < n; ++i) {
        const float p = widen(x[i]) * widen(y[i]);
        sum += (double)p;
    }
    return (float)sum;
}

}  // namespace dot_detail

inline float dot_f32(int n, const float * x, const float * y) { return dot_detail::dot(n, x, y); }
inline float dot_f16(int n, const uint16_t * x, const uint16_t * y) { return dot_detail::dot(n, x, y); }

}  // namespace lectern::v1
