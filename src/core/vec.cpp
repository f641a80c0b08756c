// The row primitives of the matrix products. Lane order and fused multiply-adds are part of the
// results: a scalar model with std::fma in the same order reproduces them bit for bit.
#include "core/vec.h"

#include "core/fp16.h"

namespace lectern::vec {

void dot_f32(int n, float * s, const void * vx, const void * vy) {
    const float * x = static_cast<const float *>(vx);
    const float * y = static_cast<const float *>(vy);
    if (n <= 0) {
        *s = 0.0f;
        return;
    }
    const int np = n & ~31;
    float sumf = 0.0f;
    if (np > 0) {
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (int i = 0; i < np; i += 32) {
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 0), _mm256_loadu_ps(y + i + 0), a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(y + i + 8), a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 16), _mm256_loadu_ps(y + i + 16), a2);
            a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 24), _mm256_loadu_ps(y + i + 24), a3);
        }
        sumf = reduce4(a0, a1, a2, a3);
    }
    for (int i = np; i < n; ++i) {
        const float p = x[i] * y[i];
        sumf += p;
    }
    *s = sumf;
}

static inline __m256 load_f16x8(const uint16_t * p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

void dot_f16(int n, float * s, const void * vx, const void * vy) {
    const uint16_t * x = static_cast<const uint16_t *>(vx);
    const uint16_t * y = static_cast<const uint16_t *>(vy);
    if (n <= 0) {
        *s = 0.0f;
        return;
    }
    const int np = n & ~31;
    double sumf = 0.0;
    if (np > 0) {
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (int i = 0; i < np; i += 32) {
            a0 = _mm256_fmadd_ps(load_f16x8(x + i + 0), load_f16x8(y + i + 0), a0);
            a1 = _mm256_fmadd_ps(load_f16x8(x + i + 8), load_f16x8(y + i + 8), a1);
            a2 = _mm256_fmadd_ps(load_f16x8(x + i + 16), load_f16x8(y + i + 16), a2);
            a3 = _mm256_fmadd_ps(load_f16x8(x + i + 24), load_f16x8(y + i + 24), a3);
        }
        sumf = static_cast<double>(reduce4(a0, a1, a2, a3));
    }
    for (int i = np; i < n; ++i) {
        const float p = lectern::core::fp16_to_fp32(x[i]) * lectern::core::fp16_to_fp32(y[i]);
        sumf += static_cast<double>(p);
    }
    *s = static_cast<float>(sumf);
}

namespace {

inline __m256 load8(const float * p) { return _mm256_loadu_ps(p); }
inline __m256 load8(const uint16_t * p) { return load_f16x8(p); }

// The vector part of two dot products over the first n & ~31 elements.
template <typename T>
inline void dot_x2_vector(int np, const T * x0, const T * x1, const T * y, float * v0, float * v1) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    for (int i = 0; i < np; i += 32) {
        __m256 t = load8(y + i);
        a0 = _mm256_fmadd_ps(load8(x0 + i), t, a0);
        b0 = _mm256_fmadd_ps(load8(x1 + i), t, b0);
        t = load8(y + i + 8);
        a1 = _mm256_fmadd_ps(load8(x0 + i + 8), t, a1);
        b1 = _mm256_fmadd_ps(load8(x1 + i + 8), t, b1);
        t = load8(y + i + 16);
        a2 = _mm256_fmadd_ps(load8(x0 + i + 16), t, a2);
        b2 = _mm256_fmadd_ps(load8(x1 + i + 16), t, b2);
        t = load8(y + i + 24);
        a3 = _mm256_fmadd_ps(load8(x0 + i + 24), t, a3);
        b3 = _mm256_fmadd_ps(load8(x1 + i + 24), t, b3);
    }
    *v0 = np > 0 ? reduce4(a0, a1, a2, a3) : 0.0f;
    *v1 = np > 0 ? reduce4(b0, b1, b2, b3) : 0.0f;
}

// The vector part of three dot products over the first n & ~31 elements.
template <typename T>
inline void dot_x3_vector(int np, const T * x0, const T * x1, const T * x2, const T * y, float * v) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    __m256 c0 = a0, c1 = a0, c2 = a0, c3 = a0;
    for (int i = 0; i < np; i += 32) {
        __m256 t = load8(y + i);
        a0 = _mm256_fmadd_ps(load8(x0 + i), t, a0);
        b0 = _mm256_fmadd_ps(load8(x1 + i), t, b0);
        c0 = _mm256_fmadd_ps(load8(x2 + i), t, c0);
        t = load8(y + i + 8);
        a1 = _mm256_fmadd_ps(load8(x0 + i + 8), t, a1);
        b1 = _mm256_fmadd_ps(load8(x1 + i + 8), t, b1);
        c1 = _mm256_fmadd_ps(load8(x2 + i + 8), t, c1);
        t = load8(y + i + 16);
        a2 = _mm256_fmadd_ps(load8(x0 + i + 16), t, a2);
        b2 = _mm256_fmadd_ps(load8(x1 + i + 16), t, b2);
        c2 = _mm256_fmadd_ps(load8(x2 + i + 16), t, c2);
        t = load8(y + i + 24);
        a3 = _mm256_fmadd_ps(load8(x0 + i + 24), t, a3);
        b3 = _mm256_fmadd_ps(load8(x1 + i + 24), t, b3);
        c3 = _mm256_fmadd_ps(load8(x2 + i + 24), t, c3);
    }
    v[0] = np > 0 ? reduce4(a0, a1, a2, a3) : 0.0f;
    v[1] = np > 0 ? reduce4(b0, b1, b2, b3) : 0.0f;
    v[2] = np > 0 ? reduce4(c0, c1, c2, c3) : 0.0f;
}

}  // namespace

void dot_f32_x3(int n, float * const * s, const void * vx0, const void * vx1, const void * vx2, const void * vy) {
    if (n <= 0) {
        *s[0] = *s[1] = *s[2] = 0.0f;
        return;
    }
    const float * x[3] = {static_cast<const float *>(vx0), static_cast<const float *>(vx1),
                          static_cast<const float *>(vx2)};
    const float * y = static_cast<const float *>(vy);
    const int np = n & ~31;
    float r[3];
    dot_x3_vector(np, x[0], x[1], x[2], y, r);
    // The three rows' tails side by side: three chains of additions, not one after another.
    for (int i = np; i < n; ++i) {
        const float p0 = x[0][i] * y[i], p1 = x[1][i] * y[i], p2 = x[2][i] * y[i];
        r[0] += p0;
        r[1] += p1;
        r[2] += p2;
    }
    for (int k = 0; k < 3; ++k) *s[k] = r[k];
}

void dot_f16_x3(int n, float * const * s, const void * vx0, const void * vx1, const void * vx2, const void * vy) {
    if (n <= 0) {
        *s[0] = *s[1] = *s[2] = 0.0f;
        return;
    }
    const uint16_t * x[3] = {static_cast<const uint16_t *>(vx0), static_cast<const uint16_t *>(vx1),
                             static_cast<const uint16_t *>(vx2)};
    const uint16_t * y = static_cast<const uint16_t *>(vy);
    const int np = n & ~31;
    float r[3];
    dot_x3_vector(np, x[0], x[1], x[2], y, r);
    double d0 = r[0], d1 = r[1], d2 = r[2];
    for (int i = np; i < n; ++i) {
        const float yi = lectern::core::fp16_to_fp32(y[i]);
        const float p0 = lectern::core::fp16_to_fp32(x[0][i]) * yi;
        const float p1 = lectern::core::fp16_to_fp32(x[1][i]) * yi;
        const float p2 = lectern::core::fp16_to_fp32(x[2][i]) * yi;
        d0 += static_cast<double>(p0);
        d1 += static_cast<double>(p1);
        d2 += static_cast<double>(p2);
    }
    *s[0] = static_cast<float>(d0);
    *s[1] = static_cast<float>(d1);
    *s[2] = static_cast<float>(d2);
}

void dot_f32_x2(int n, float * s0, float * s1, const void * vx0, const void * vx1, const void * vy) {
    if (n <= 0) {
        *s0 = *s1 = 0.0f;
        return;
    }
    const float * x0 = static_cast<const float *>(vx0);
    const float * x1 = static_cast<const float *>(vx1);
    const float * y = static_cast<const float *>(vy);
    const int np = n & ~31;
    float r0, r1;
    dot_x2_vector(np, x0, x1, y, &r0, &r1);
    for (int i = np; i < n; ++i) {
        const float p0 = x0[i] * y[i];
        const float p1 = x1[i] * y[i];
        r0 += p0;
        r1 += p1;
    }
    *s0 = r0;
    *s1 = r1;
}

void dot_f16_x2(int n, float * s0, float * s1, const void * vx0, const void * vx1, const void * vy) {
    if (n <= 0) {
        *s0 = *s1 = 0.0f;
        return;
    }
    const uint16_t * x0 = static_cast<const uint16_t *>(vx0);
    const uint16_t * x1 = static_cast<const uint16_t *>(vx1);
    const uint16_t * y = static_cast<const uint16_t *>(vy);
    const int np = n & ~31;
    float r0, r1;
    dot_x2_vector(np, x0, x1, y, &r0, &r1);
    double d0 = r0, d1 = r1;
    for (int i = np; i < n; ++i) {
        const float yi = lectern::core::fp16_to_fp32(y[i]);
        const float p0 = lectern::core::fp16_to_fp32(x0[i]) * yi;
        const float p1 = lectern::core::fp16_to_fp32(x1[i]) * yi;
        d0 += static_cast<double>(p0);
        d1 += static_cast<double>(p1);
    }
    *s0 = static_cast<float>(d0);
    *s1 = static_cast<float>(d1);
}

void mad_f32(int n, float * y, const float * x, float v) {
    if (n <= 0) {
        return;
    }
    const int np = n & ~31;
    const __m256 vv = _mm256_set1_ps(v);
    for (int i = 0; i < np; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(_mm256_loadu_ps(x + i), vv, _mm256_loadu_ps(y + i)));
    }
    for (int i = np; i < n; ++i) {
        const float p = x[i] * v;
        y[i] += p;
    }
}

void mad_f32_unroll(int n, int xs, int vs, float * y, const float * xv, const float * vv) {
    constexpr int K = 32;
    if (n <= 0) {
        return;
    }
    const char * xb = reinterpret_cast<const char *>(xv);
    const char * vb = reinterpret_cast<const char *>(vv);
    const float * xk[K];
    float v[K];
    __m256 v8[K];
    for (int k = 0; k < K; ++k) {
        xk[k] = reinterpret_cast<const float *>(xb + static_cast<int64_t>(k) * xs);
        v[k] = *reinterpret_cast<const float *>(vb + static_cast<int64_t>(k) * vs);
        v8[k] = _mm256_set1_ps(v[k]);
    }
    const int np = n & ~31;
    for (int i = 0; i < np; i += 8) {
        __m256 acc = _mm256_loadu_ps(y + i);
        for (int k = 0; k < K; ++k) {
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(xk[k] + i), v8[k], acc);
        }
        _mm256_storeu_ps(y + i, acc);
    }
    for (int k = 0; k < K; ++k) {
        for (int i = np; i < n; ++i) {
            const float p = xk[k][i] * v[k];
            y[i] += p;
        }
    }
}

}  // namespace lectern::vec
