// The row primitives of the matrix products. Lane order and fused multiply-adds are part of the
// results: a scalar model with std::fma in the same order reproduces them bit for bit.
#include "core/vec.h"

#include "core/fp16.h"

#include <type_traits>

namespace lectern::vec {

// Thirty-two running sums, eight to a register, take the whole blocks; reduce4 folds them and the
// leftover elements are added one at a time. dot_rows repeats these steps for several rows, so a
// change to the order or rounding here has to be made there too.
void dot_f32(int n, float * s, const void * vx, const void * vy) {
    const float * x = static_cast<const float *>(vx);
    const float * y = static_cast<const float *>(vy);
    // A negative n must stop here: -5 & ~31 is -32, and the tail loop would then read from index
    // -32. An empty row gives 0.
    if (n <= 0) {
        *s = 0.0f;
        return;
    }
    // Rounds n down to a multiple of 32: n = 70 gives np = 64, two turns of the vector loop, and a
    // tail over 64 to 69.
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
        // Product and sum are rounded separately here, unlike the fused steps above. Letting the
        // compiler contract the pair would change the low bits of the result.
        const float p = x[i] * y[i];
        sumf += p;
    }
    *s = sumf;
}

// Reads 16 bytes with no alignment needed. Every half is exactly representable as a float, so
// widening adds no rounding.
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
    // Only the tail gains from the double, since the lanes are summed as floats. When n is a
    // multiple of 32, the float from reduce4 passes through the double and back unchanged.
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
        // Two 11-bit significands multiply to at most 22 bits, which a float holds exactly, so
        // this product loses nothing.
        const float p = lectern::core::fp16_to_fp32(x[i]) * lectern::core::fp16_to_fp32(y[i]);
        sumf += static_cast<double>(p);
    }
    *s = static_cast<float>(sumf);
}

namespace {

inline __m256 load8(const float * p) { return _mm256_loadu_ps(p); }
inline __m256 load8(const uint16_t * p) { return load_f16x8(p); }

// R dot products that share their second operand, s[r] = x[r] . y, each exactly dot_f32's (T
// float) or dot_f16's (T half): the same lanes and fused multiply-adds over the first n & ~31
// elements, reduce4, then the tail in index order (in double for halves). The rows' chains run
// side by side; y is loaded once for all of them.
template <int R, typename T>
__attribute__((always_inline)) inline void dot_rows(int n, float * const * s, const T * const * x, const T * y) {
    if (n <= 0) {
#pragma GCC unroll 3
        for (int r = 0; r < R; ++r) *s[r] = 0.0f;
        return;
    }
    const int np = n & ~31;
    // a[r][j] holds lanes 8j to 8j + 7 of result r. Three rows need twelve accumulators plus one
    // register for y, out of AVX2's sixteen; a fourth row would fill all sixteen with accumulators
    // alone.
    __m256 a[R][4];
#pragma GCC unroll 3
    for (int r = 0; r < R; ++r) {
        for (int j = 0; j < 4; ++j) a[r][j] = _mm256_setzero_ps();
    }
    for (int i = 0; i < np; i += 32) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            const __m256 t = load8(y + i + 8 * j);
#pragma GCC unroll 3
            for (int r = 0; r < R; ++r) a[r][j] = _mm256_fmadd_ps(load8(x[r] + i + 8 * j), t, a[r][j]);
        }
    }
    using acc_t = std::conditional_t<std::is_same_v<T, float>, float, double>;
    acc_t acc[R];
#pragma GCC unroll 3
    // With no whole block the sum starts at zero and the tail supplies everything. For halves the
    // reduced float is widened to double here.
    for (int r = 0; r < R; ++r) acc[r] = np > 0 ? reduce4(a[r][0], a[r][1], a[r][2], a[r][3]) : 0.0f;
    for (int i = np; i < n; ++i) {
        if constexpr (std::is_same_v<T, float>) {
            float p[R];
#pragma GCC unroll 3
            for (int r = 0; r < R; ++r) p[r] = x[r][i] * y[i];
#pragma GCC unroll 3
            for (int r = 0; r < R; ++r) acc[r] += p[r];
        } else {
            const float yi = lectern::core::fp16_to_fp32(y[i]);
            float p[R];
#pragma GCC unroll 3
            for (int r = 0; r < R; ++r) p[r] = lectern::core::fp16_to_fp32(x[r][i]) * yi;
#pragma GCC unroll 3
            for (int r = 0; r < R; ++r) acc[r] += static_cast<double>(p[r]);
        }
    }
#pragma GCC unroll 3
    // Results are stored only once every input has been read. For halves this is the single
    // rounding from double to float.
    for (int r = 0; r < R; ++r) *s[r] = static_cast<float>(acc[r]);
}

}  // namespace

void dot_f32_x3(int n, float * const * s, const void * vx0, const void * vx1, const void * vx2, const void * vy) {
    const float * const x[3] = {static_cast<const float *>(vx0), static_cast<const float *>(vx1),
                                static_cast<const float *>(vx2)};
    dot_rows<3>(n, s, x, static_cast<const float *>(vy));
}

void dot_f16_x3(int n, float * const * s, const void * vx0, const void * vx1, const void * vx2, const void * vy) {
    const uint16_t * const x[3] = {static_cast<const uint16_t *>(vx0), static_cast<const uint16_t *>(vx1),
                                   static_cast<const uint16_t *>(vx2)};
    dot_rows<3>(n, s, x, static_cast<const uint16_t *>(vy));
}

// Packs the separate result pointers into the array dot_rows expects. The rows are independent
// pointers and need not be adjacent.
void dot_f32_x2(int n, float * s0, float * s1, const void * vx0, const void * vx1, const void * vy) {
    const float * const x[2] = {static_cast<const float *>(vx0), static_cast<const float *>(vx1)};
    float * const s[2] = {s0, s1};
    dot_rows<2>(n, s, x, static_cast<const float *>(vy));
}

void dot_f16_x2(int n, float * s0, float * s1, const void * vx0, const void * vx1, const void * vy) {
    const uint16_t * const x[2] = {static_cast<const uint16_t *>(vx0), static_cast<const uint16_t *>(vx1)};
    float * const s[2] = {s0, s1};
    dot_rows<2>(n, s, x, static_cast<const uint16_t *>(vy));
}

// The vector loop steps by 8 but stops at a multiple of 32: n = 40 gives 32 fused elements and 8
// unfused ones. Carrying the vectors on to 40 would change how those last 8 are rounded.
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
        // k is widened before the multiplication so that a large byte stride cannot overflow int.
        xk[k] = reinterpret_cast<const float *>(xb + static_cast<int64_t>(k) * xs);
        v[k] = *reinterpret_cast<const float *>(vb + static_cast<int64_t>(k) * vs);
        v8[k] = _mm256_set1_ps(v[k]);
    }
    const int np = n & ~31;
    for (int i = 0; i < np; i += 8) {
        // Each group of eight y values stays in a register through all 32 terms, so it is loaded
        // and stored once. If y overlaps no input, the bits equal those of 32 mad_f32 calls in
        // order of k.
        __m256 acc = _mm256_loadu_ps(y + i);
        for (int k = 0; k < K; ++k) {
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(xk[k] + i), v8[k], acc);
        }
        _mm256_storeu_ps(y + i, acc);
    }
    // The loops are swapped relative to the vector part, yet each y[i] still receives its terms in
    // order of k, which its rounding depends on.
    for (int k = 0; k < K; ++k) {
        for (int i = np; i < n; ++i) {
            const float p = xk[k][i] * v[k];
            y[i] += p;
        }
    }
}

}  // namespace lectern::vec
