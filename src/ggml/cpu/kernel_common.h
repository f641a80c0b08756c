// Small helpers of the row, reduction, rearrangement, normalisation and rotary kernels, on top
// of the shared kernel helpers and row primitives.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/fp16.h"
#include "ggml/cpu/kernel.h"
#include "ggml/cpu/vec.h"
#include "ggml/ggml-impl.h"

namespace lectern::cpu {

inline bool is_compute(const ggml_compute_params * p) { return p->type == GGML_TASK_COMPUTE; }

// Every count of b is a multiple of a's, and a has no empty dimension.
inline bool can_repeat_nonempty(const ggml_tensor * a, const ggml_tensor * b) {
    for (int i = 0; i < 4; ++i) {
        if (a->ne[i] == 0 || b->ne[i] % a->ne[i] != 0) return false;
    }
    return true;
}

inline int32_t param_i32(const ggml_tensor * t, int i) { return t->op_params[i]; }
inline float param_f32(const ggml_tensor * t, int i) { return op_param_f32(t, i); }

inline float h2f(ggml_fp16_t h) { return ggml_table_f32_f16[h]; }
inline ggml_fp16_t f2h(float f) { return lectern::core::fp32_to_fp16(f); }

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

}  // namespace lectern::cpu
