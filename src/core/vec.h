// Row primitives every tensor-library generation computes with: the f32 and f16 dot products,
// the multiply-adds, element-wise row loops and row sums. Their fused multiply-add lanes and
// reduction orders are fixed, so every caller gets the same bits whatever thread computes a row.
#pragma once

#include <immintrin.h>
#include <cstdint>

namespace lectern::vec {

// Dot product of two f32 rows of n elements into *s.
void dot_f32(int n, float * s, const void * x, const void * y);
// Dot product of two f16 rows of n elements into *s (f32 result).
void dot_f16(int n, float * s, const void * x, const void * y);
// y[i] += x[i] * v, eight lanes with a fused multiply-add, the tail unfused.
void mad_f32(int n, float * y, const float * x, float v);
// y[i] += sum over k = 0..31 (in order) of x_k[i] * v_k, where x_k is at xv + k*xs bytes and
// v_k is the float at vv + k*vs bytes.
void mad_f32_unroll(int n, int xs, int vs, float * y, const float * xv, const float * vv);
// Two dot products that share their second row: *s0 = x0 . y and *s1 = x1 . y, each with
// exactly the lanes, order and rounding of dot_f32 / dot_f16 (the shared row is loaded once).
void dot_f32_x2(int n, float * s0, float * s1, const void * x0, const void * x1, const void * y);
void dot_f16_x2(int n, float * s0, float * s1, const void * x0, const void * x1, const void * y);
// Three that share their second row, the same way: s[r] = x_r . y. Three rows' streams keep more
// of the memory busy than two, and their twelve chains still fit the registers.
void dot_f32_x3(int n, float * const * s, const void * x0, const void * x1, const void * x2, const void * y);
void dot_f16_x3(int n, float * const * s, const void * x0, const void * x1, const void * x2, const void * y);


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

// Sums in index order, in double, of f32 values or (kSquares) of their f32 squares: the products
// and widenings are formed eight at a time, the additions stay sequential, so results equal the
// plain loop's.
template <bool kSquares>
inline double sum_widened_f64(const float * x, int64_t n) {
    double s = 0.0;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_loadu_ps(x + i);
        if constexpr (kSquares) v = _mm256_mul_ps(v, v);
        alignas(32) double d[8];
        _mm256_store_pd(d, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
        _mm256_store_pd(d + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
        s += d[0]; s += d[1]; s += d[2]; s += d[3]; s += d[4]; s += d[5]; s += d[6]; s += d[7];
    }
    for (; i < n; ++i) {
        if constexpr (kSquares) {
            s += (double)(x[i] * x[i]);
        } else {
            s += (double)x[i];
        }
    }
    return s;
}

// The sum in double of the f32 squares of x, in eight running sums, one per lane of eight
// consecutive values, added in lane order at the end (then the values past the last eight): the
// sum of an RMS norm, whose definition leaves the order open. A sequential sum is a chain of
// dependent additions, four cycles each; this order is fixed just the same, so results do not
// depend on the thread count.
inline double sum_sq_f64_lanes(const float * x, int64_t n) {
    int64_t i = 0;
    double s = 0.0;
    if (n >= 8) {
        __m256d lo = _mm256_setzero_pd(), hi = lo;
        for (; i + 8 <= n; i += 8) {
            const __m256 v = _mm256_loadu_ps(x + i);
            const __m256 sq = _mm256_mul_ps(v, v);
            lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(sq)));
            hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(sq, 1)));
        }
        alignas(32) double d[8];
        _mm256_store_pd(d, lo);
        _mm256_store_pd(d + 4, hi);
        for (int k = 0; k < 8; ++k) s += d[k];
    }
    for (; i < n; ++i) s += (double)(x[i] * x[i]);
    return s;
}

inline double sum_f64(const float * x, int64_t n) { return sum_widened_f64<false>(x, n); }
inline double sum_sq_f64(const float * x, int64_t n) { return sum_widened_f64<true>(x, n); }

}  // namespace lectern::vec
