// Small helpers shared by the row, reduction, rearrangement, normalisation and rotary kernels:
// shape predicates on plain element types, op_params access, row primitives and the assertion
// form with a fixed message text.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/fp16.h"
#include "ggml/ggml-impl.h"

// Assertion whose printed condition is the given text rather than the expression.
#define KASSERT_MSG(cond, text)                                           \
    do {                                                                  \
        if (!(cond)) { ggml_assert_fail(GGML_ASSERT_FILE, __LINE__, text); } \
    } while (0)

namespace lectern::cpu {

inline bool is_compute(const ggml_compute_params * p) { return p->type == GGML_TASK_COMPUTE; }

// Element size of the plain (one element per block) types the kernels here handle.
inline size_t plain_size(ggml_type t) {
    switch (t) {
        case GGML_TYPE_F32: case GGML_TYPE_I32: return 4;
        case GGML_TYPE_F16: case GGML_TYPE_I16: return 2;
        case GGML_TYPE_I8: return 1;
        default: return 0;
    }
}

inline int64_t nrows(const ggml_tensor * t) { return t->ne[1] * t->ne[2] * t->ne[3]; }
inline int64_t nelements(const ggml_tensor * t) { return t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3]; }

inline bool same_shape(const ggml_tensor * a, const ggml_tensor * b) {
    return a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[2] == b->ne[2] && a->ne[3] == b->ne[3];
}

// Every count of b is a multiple of a's (a non-empty).
inline bool can_repeat(const ggml_tensor * a, const ggml_tensor * b) {
    for (int i = 0; i < 4; ++i) {
        if (a->ne[i] == 0 || b->ne[i] % a->ne[i] != 0) return false;
    }
    return true;
}

// Packed layout of a plain-typed tensor.
inline bool is_contiguous(const ggml_tensor * t) {
    const size_t es = plain_size(t->type);
    return es != 0 && t->nb[0] == es && t->nb[1] == t->nb[0] * (size_t)t->ne[0] &&
           t->nb[2] == t->nb[1] * (size_t)t->ne[1] && t->nb[3] == t->nb[2] * (size_t)t->ne[2];
}

// Bytes spanned by a plain-typed tensor: one element plus the reach of every dimension.
inline size_t nbytes(const ggml_tensor * t) {
    for (int i = 0; i < 4; ++i) {
        if (t->ne[i] <= 0) return 0;
    }
    size_t n = plain_size(t->type);
    for (int i = 0; i < 4; ++i) n += (size_t)(t->ne[i] - 1) * t->nb[i];
    return n;
}

inline int32_t param_i32(const ggml_tensor * t, int i) { return t->op_params[i]; }
inline float param_f32(const ggml_tensor * t, int i) {
    float f;
    std::memcpy(&f, &t->op_params[i], sizeof f);
    return f;
}

template <typename T> inline T * at(const ggml_tensor * t, size_t off) {
    return reinterpret_cast<T *>(static_cast<char *>(t->data) + off);
}

inline float h2f(ggml_fp16_t h) { return lectern::core::fp16_to_fp32(h); }
inline ggml_fp16_t f2h(float f) { return lectern::core::fp32_to_fp16(f); }

// Element-wise row primitives: one IEEE operation per element, so 8-lane and scalar paths agree.
inline void vec_scale_f32(int64_t n, float * y, float v) {
    int64_t i = 0;
    const __m256 vv = _mm256_set1_ps(v);
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(y + i), vv));
    for (; i < n; ++i) y[i] *= v;
}

inline void vec_add_f32(int64_t n, float * z, const float * x, const float * y) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(z + i, _mm256_add_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) z[i] = x[i] + y[i];
}

inline void vec_mul_f32(int64_t n, float * z, const float * x, const float * y) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(z + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) z[i] = x[i] * y[i];
}

inline void vec_acc1_f32(int64_t n, float * y, float v) {
    int64_t i = 0;
    const __m256 vv = _mm256_set1_ps(v);
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_loadu_ps(y + i), vv));
    for (; i < n; ++i) y[i] += v;
}

// f32 dot product: four 8-lane FMA accumulators over 32-element steps, reduced as
// (acc0 + acc2) + (acc1 + acc3), upper half onto lower half, then (l0 + l1) + (l2 + l3);
// the tail adds rounded products one by one.
inline float vec_dot_f32(int64_t n, const float * x, const float * y) {
    const int64_t np = n & ~int64_t(31);
    float sum = 0.0f;
    if (np > 0) {
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (int64_t i = 0; i < np; i += 32) {
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(y + i + 8), a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 16), _mm256_loadu_ps(y + i + 16), a2);
            a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 24), _mm256_loadu_ps(y + i + 24), a3);
        }
        const __m256 s = _mm256_add_ps(_mm256_add_ps(a0, a2), _mm256_add_ps(a1, a3));
        const __m128 h = _mm_add_ps(_mm256_extractf128_ps(s, 1), _mm256_castps256_ps128(s));
        float l[4];
        _mm_storeu_ps(l, h);
        sum = (l[0] + l[1]) + (l[2] + l[3]);
    }
    for (int64_t i = np; i < n; ++i) {
        const float p = x[i] * y[i];
        sum += p;
    }
    return sum;
}

// Block split of n units: [*i0, *i1) for task ith of nth.
inline void block_split(int n, int ith, int nth, int * i0, int * i1) {
    const int dr = (n + nth - 1) / nth;
    int a = dr * ith;
    int b = a + dr < n ? a + dr : n;
    if (a > n) a = n;
    *i0 = a;
    *i1 = b < a ? a : b;
}

// Half-precision exponential, entry h = half(expf(x)) for the half x with bit pattern h.
const ggml_fp16_t * exp_f16_table();

}  // namespace lectern::cpu
