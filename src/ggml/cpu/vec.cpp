// The matrix-product row primitives. Lane order and fused multiply-adds are part of the
// results: a scalar model with std::fma in the same order reproduces them bit for bit.
#include "ggml/cpu/vec.h"

#include "core/fp16.h"

void ggml_vec_dot_f32(int n, float * s, const void * vx, const void * vy) {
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
        sumf = lectern::vec::reduce4(a0, a1, a2, a3);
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

void ggml_vec_dot_f16(int n, float * s, const void * vx, const void * vy) {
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
        sumf = static_cast<double>(lectern::vec::reduce4(a0, a1, a2, a3));
    }
    for (int i = np; i < n; ++i) {
        const float p = lectern::core::fp16_to_fp32(x[i]) * lectern::core::fp16_to_fp32(y[i]);
        sumf += static_cast<double>(p);
    }
    *s = static_cast<float>(sumf);
}

void ggml_vec_mad_f32(int n, float * y, const float * x, float v) {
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

void ggml_vec_mad_f32_unroll(int n, int xs, int vs, float * y, const float * xv, const float * vv) {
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

void ggml_cpu_scale_row(int n, float * y, float v) {
    lectern::vec::scale_f32(n, y, v);
}
