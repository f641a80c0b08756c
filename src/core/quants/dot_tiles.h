// Several q4_0 x q8_0 dot products at once: R weight rows against C activation columns, sharing
// the loads and unpacking of each block between the products that use it.
//
// Every one of the R x C results is produced by exactly the operations of vec_dot_q4_0_q8_0 in
// the same order (per block: the exact 32-bit lane sums, one fused multiply-add by the product of
// the two half-precision scales into the same float lane; the fixed eight-lane reduction at the
// end), so each result is bit-identical to the single dot product of its row and column. The
// tiles only add independent accumulator chains, which the single product lacks.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "core/quants/blocks.h"
#include "core/quants/simd.h"

namespace lectern::core {

// s[c * ldc + r] = dot(row r, column c), rows at vx + r * bx bytes, columns at vy[c].
template <int R, int C>
inline void vec_dot_q4_0_q8_0_tile(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                   const void * const * vy) {
    const int nb = n / QK8_0;
    const block_q4_0 * x[R];
    const block_q8_0 * y[C];
    for (int r = 0; r < R; ++r) x[r] = reinterpret_cast<const block_q4_0 *>(static_cast<const char *>(vx) + r * bx);
    for (int c = 0; c < C; ++c) y[c] = static_cast<const block_q8_0 *>(vy[c]);
    __m256 acc[R][C];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_ps();
    }
    const __m256i off = _mm256_set1_epi8(8);
    const __m256i ones = _mm256_set1_epi16(1);
    for (int i = 0; i < nb; ++i) {
        // Per column: its codes and the exact lane sums of 8 * y, shared by all rows.
        __m256i qy[C];
        __m256i oy[C];
        __m256 fy[C];
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            qy[c] = simd::loadu256(y[c][i].codes);
            oy[c] = _mm256_maddubs_epi16(off, qy[c]);
            fy[c] = simd::broadcast_half(reinterpret_cast<const char *>(&y[c][i]) + offsetof(block_q8_0, scale));
        }
        if (C == 1 && (i & 1) == 0) {
            // Matrix-vector use streams each row once, in short runs: fetch the same place of the
            // rows after this tile's, so the next tile starts on data already on its way.
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                _mm_prefetch(reinterpret_cast<const char *>(&x[r][i]) + R * bx, _MM_HINT_T0);
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m256i qx = simd::bytes_from_nibbles_32_bcast(x[r][i].codes);
            const __m256 fx = simd::broadcast_half(reinterpret_cast<const char *>(&x[r][i]) + offsetof(block_q4_0, scale));
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) {
                // The product of the two scales rounds exactly as the scalar product does.
                const __m256 d = _mm256_mul_ps(fx, fy[c]);
                const __m256i p16 = _mm256_sub_epi16(_mm256_maddubs_epi16(qx, qy[c]), oy[c]);
                const __m256 q = _mm256_cvtepi32_ps(_mm256_madd_epi16(p16, ones));
                acc[r][c] = _mm256_fmadd_ps(d, q, acc[r][c]);
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        for (int c = 0; c < C; ++c) s[c * ldc + r] = simd::hsum_float_8(acc[r][c]);
    }
}

}  // namespace lectern::core
