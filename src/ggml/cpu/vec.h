// Row primitives shared by the CPU kernels: the f32 and f16 dot products and the multiply-adds.
// Their fused multiply-add lanes and reduction order are fixed, so every caller gets the same
// bits whatever thread computes a row.
#pragma once

#include <immintrin.h>
#include <cstdint>

#include "ggml.h"

// Dot product of two f32 rows of n elements into *s.
void ggml_vec_dot_f32(int n, float * s, const void * x, const void * y);
// Dot product of two f16 rows of n elements into *s (f32 result).
void ggml_vec_dot_f16(int n, float * s, const void * x, const void * y);
// y[i] += x[i] * v.
void ggml_vec_mad_f32(int n, float * y, const float * x, float v);
// y[i] += sum over k = 0..31 (in order) of x_k[i] * v_k, where x_k is at xv + k*xs bytes and
// v_k is the float at vv + k*vs bytes.
void ggml_vec_mad_f32_unroll(int n, int xs, int vs, float * y, const float * xv, const float * vv);
// Two dot products that share their second row: *s0 = x0 . y and *s1 = x1 . y, each with
// exactly the lanes, order and rounding of ggml_vec_dot_f32 / ggml_vec_dot_f16 (the shared row
// is loaded once for both).
void ggml_vec_dot_f32_x2(int n, float * s0, float * s1, const void * x0, const void * x1, const void * y);
void ggml_vec_dot_f16_x2(int n, float * s0, float * s1, const void * x0, const void * x1, const void * y);
// y[k] *= v for k < n (one rounding per element).
void ggml_cpu_scale_row(int n, float * y, float v);

namespace lectern::vec {

// Sum of the 8 lanes of the four accumulators, reduced as (a0 + a2) + (a1 + a3), then the upper
// four lanes onto the lower four, then pairwise ((l0 + l1) + (l2 + l3)).
inline float reduce4(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
    const __m256 s = _mm256_add_ps(_mm256_add_ps(a0, a2), _mm256_add_ps(a1, a3));
    const __m128 t = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    const __m128 h = _mm_hadd_ps(t, t);
    return _mm_cvtss_f32(_mm_hadd_ps(h, h));
}

// Element-wise row loops without contraction: 8 lanes, then 4, then one by one. Each element is
// one IEEE operation, so the vector and scalar paths agree bit for bit.
template <typename V8, typename V4, typename S>
inline void map2(int64_t n, float * z, const float * x, const float * y, V8 v8, V4 v4, S s) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(z + i, v8(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    }
    for (; i + 4 <= n; i += 4) {
        _mm_storeu_ps(z + i, v4(_mm_loadu_ps(x + i), _mm_loadu_ps(y + i)));
    }
    for (; i < n; ++i) {
        z[i] = s(x[i], y[i]);
    }
}

inline void add_f32(int64_t n, float * z, const float * x, const float * y) {
    map2(n, z, x, y, [](__m256 a, __m256 b) { return _mm256_add_ps(a, b); },
         [](__m128 a, __m128 b) { return _mm_add_ps(a, b); }, [](float a, float b) { return a + b; });
}
inline void sub_f32(int64_t n, float * z, const float * x, const float * y) {
    map2(n, z, x, y, [](__m256 a, __m256 b) { return _mm256_sub_ps(a, b); },
         [](__m128 a, __m128 b) { return _mm_sub_ps(a, b); }, [](float a, float b) { return a - b; });
}
inline void mul_f32(int64_t n, float * z, const float * x, const float * y) {
    map2(n, z, x, y, [](__m256 a, __m256 b) { return _mm256_mul_ps(a, b); },
         [](__m128 a, __m128 b) { return _mm_mul_ps(a, b); }, [](float a, float b) { return a * b; });
}
inline void div_f32(int64_t n, float * z, const float * x, const float * y) {
    map2(n, z, x, y, [](__m256 a, __m256 b) { return _mm256_div_ps(a, b); },
         [](__m128 a, __m128 b) { return _mm_div_ps(a, b); }, [](float a, float b) { return a / b; });
}

// y[i] = x[i] + v.
inline void acc1_f32(int64_t n, float * y, const float * x, float v) {
    int64_t i = 0;
    const __m256 v8 = _mm256_set1_ps(v);
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_loadu_ps(x + i), v8));
    }
    for (; i < n; ++i) {
        y[i] = x[i] + v;
    }
}

// y[i] *= v: 32 floats at a time, then 8, then 4, then singly.
inline void scale_f32(int64_t n, float * y, float v) {
    int64_t i = 0;
    const __m256 v8 = _mm256_set1_ps(v);
    for (; i + 32 <= n; i += 32) {
        for (int j = 0; j < 4; ++j) {
            _mm256_storeu_ps(y + i + 8 * j, _mm256_mul_ps(_mm256_loadu_ps(y + i + 8 * j), v8));
        }
    }
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(y + i), v8));
    }
    const __m128 v4 = _mm_set1_ps(v);
    for (; i + 4 <= n; i += 4) {
        _mm_storeu_ps(y + i, _mm_mul_ps(_mm_loadu_ps(y + i), v4));
    }
    for (; i < n; ++i) {
        y[i] *= v;
    }
}

}  // namespace lectern::vec
