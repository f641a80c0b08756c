// q4_0 x q8_0 dot products, R weight rows against C activation columns at once, sharing the loads
// and unpacking of each block between the products that use it. The single dot product is the
// 1 x 1 tile, so every result of a larger tile is bit-identical to it.
//
// Blocks go two at a time, one per 128-bit half of a register: the low nibbles of blocks i and
// i + 1 in one register, their high nibbles in another, the activation halves arranged to match.
// Per pair and row that is one load, three unpacking steps, and one conversion and one fused
// multiply-add into the float lanes, half of what one block per register needs.
//
// The fixed summation order: the 32-bit lane l < 4 of a pair holds the exact sum of values
// 4l ... 4l + 3 and 16 + 4l ... 16 + 4l + 3 of its first block, lane 4 + l the same of its second;
// each lane gets one fused multiply-add by the product of the two half-precision scales (a lone
// last block adds 0 x 0 to lanes 4 ... 7); the eight float lanes are reduced in the fixed order of
// hsum_float_8.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "core/quants/blocks.h"
#include "core/quants/simd.h"

namespace lectern::core {

// The rows (at vx + r * bx bytes) and columns (at vy[c]) of a tile as blocks.
template <typename BX, typename BY, int R, int C>
__attribute__((always_inline)) inline void tile_operands(const void * vx, size_t bx, const void * const * vy,
                                                         const BX * (&x)[R], const BY * (&y)[C]) {
    for (int r = 0; r < R; ++r) x[r] = reinterpret_cast<const BX *>(static_cast<const char *>(vx) + r * bx);
    for (int c = 0; c < C; ++c) y[c] = static_cast<const BY *>(vy[c]);
}

namespace q4_0_tiles {

// What a tile fetches ahead while it works. Matrix-vector use streams each row once, in short
// runs: the rows of the tile after this one are fetched as it goes.
enum class fetch {
    none,
    // The same place of each of the next tile's rows, into L2 (the AVX-512 kernel's tail).
    rows,
    // The next tile's rows as the one span of memory they are, front to back, at the pace the
    // tile reads its own. One sequential stream keeps the memory system streaming where R
    // separate short ones, one per row, each start cold; and it takes fewer fetch instructions.
    span,
};

// The scales of rows 4g ... 4g + 3 at blocks i and i + 1, widened by one conversion and
// multiplied by the column's (fy: its scales of blocks i and i + 1, four lanes each): lanes 0 ... 3
// the four rows' first blocks, lanes 4 ... 7 their second. Each lane is the product the per-row
// form makes.
__attribute__((always_inline)) inline __m256 four_rows_scales(const block_q4_0 * const * x, int g, int i, __m256 fy) {
    auto half = [&](int r, int b) { return static_cast<uint64_t>(simd::half_bits(&x[4 * g + r][i + b].scale)); };
    const uint64_t first = half(0, 0) | half(1, 0) << 16 | half(2, 0) << 32 | half(3, 0) << 48;
    const uint64_t next = half(0, 1) | half(1, 1) << 16 | half(2, 1) << 32 | half(3, 1) << 48;
    const __m128i h = _mm_insert_epi64(_mm_cvtsi64_si128(static_cast<long long>(first)), static_cast<long long>(next), 1);
    return _mm256_mul_ps(_mm256_cvtph_ps(h), fy);
}

// The same of the four rows at x[0 ... 3] + o bytes, a pair of blocks there.
__attribute__((always_inline)) inline __m256 four_rows_scales_at(const char * const * x, size_t o, __m256 fy) {
    auto half = [&](int r, size_t b) { return static_cast<uint64_t>(simd::half_bits(x[r] + o + b * sizeof(block_q4_0))); };
    const uint64_t first = half(0, 0) | half(1, 0) << 16 | half(2, 0) << 32 | half(3, 0) << 48;
    const uint64_t next = half(0, 1) | half(1, 1) << 16 | half(2, 1) << 32 | half(3, 1) << 48;
    const __m128i h = _mm_insert_epi64(_mm_cvtsi64_si128(static_cast<long long>(first)), static_cast<long long>(next), 1);
    return _mm256_mul_ps(_mm256_cvtph_ps(h), fy);
}

// The pairs of blocks [i0, nb) of R rows against C columns into the eight-lane accumulators, a
// lone last block with zeros in the upper halves. Shared by the AVX2 tiles below and, for the
// blocks after its last group of four, by the AVX-512 kernel.
template <int R, int C, fetch kFetch>
__attribute__((always_inline)) inline void pairs(int i0, int nb, __m256 (&acc)[R][C], const block_q4_0 * const * x,
                                                 size_t bx, const block_q8_0 * const * y) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i off = _mm256_set1_epi8(8);
    const __m256i ones = _mm256_set1_epi16(1);
    // The span fetch: the bytes of a pair of blocks of all R rows, in whole lines, the next
    // window overlapping this one by less than a line.
    constexpr size_t kPairBytes = 2 * sizeof(block_q4_0) * R;
    constexpr int kLines = static_cast<int>((kPairBytes + 63) / 64);
    const char * ahead = reinterpret_cast<const char *>(x[0]) + R * bx + static_cast<size_t>(i0 / 2) * kPairBytes;
    // Blocks i and i + 1, or block i alone (second == false) with zeros in the upper halves.
    auto pair = [&](int i, bool second) __attribute__((always_inline)) {
        // Per column: codes arranged by halves, the exact pair sums of 8 * y, the two scales.
        __m256i ylo[C], yhi[C], oy[C];
        __m256 fy[C];
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            const block_q8_0 * b0 = &y[c][i];
            const block_q8_0 * b1 = second ? &y[c][i + 1] : nullptr;
            ylo[c] = simd::load_halves(b0->codes, b1 ? b1->codes : nullptr);
            yhi[c] = simd::load_halves(b0->codes + 16, b1 ? b1->codes + 16 : nullptr);
            oy[c] = _mm256_add_epi16(_mm256_maddubs_epi16(off, ylo[c]), _mm256_maddubs_epi16(off, yhi[c]));
            fy[c] = simd::broadcast_half_pair(&b0->scale, b1 ? &b1->scale : nullptr);
        }
        if (kFetch == fetch::span && second) {
#pragma GCC unroll 8
            for (int l = 0; l < kLines; ++l) _mm_prefetch(ahead + 64 * l, _MM_HINT_T0);
            ahead += kPairBytes;
        }
        if (kFetch == fetch::rows) {
            // Into L2 rather than L1: eight long rows ahead plus the eight in use fill more than
            // L1 holds, and lines fetched into it would leave again before they are read.
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                _mm_prefetch(reinterpret_cast<const char *>(&x[r][i]) + R * bx, _MM_HINT_T1);
            }
        }
        // A single column and whole groups of four rows: the scales of four rows are widened by
        // one conversion and multiplied by the column's by one product, lanes 0 ... 3 holding the
        // four rows' first blocks and lanes 4 ... 7 their second, and each row takes its two
        // products from there. Every product is the one the per-row form makes.
        constexpr bool kGrouped = C == 1 && R % 4 == 0;
        __m256 d4[kGrouped ? R / 4 : 1];
        if (kGrouped && second) {
#pragma GCC unroll 4
            for (int g = 0; g < R / 4; ++g) d4[g] = four_rows_scales(x, g, i, fy[0]);
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const block_q4_0 * b0 = &x[r][i];
            const block_q4_0 * b1 = second ? &x[r][i + 1] : nullptr;
            const __m256i v = simd::load_halves(b0->codes, b1 ? b1->codes : nullptr);
            const __m256i lo = _mm256_and_si256(v, m4);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), m4);
            const bool grouped = kGrouped && second;
            const __m256 fx = grouped ? _mm256_setzero_ps() : simd::broadcast_half_pair(&b0->scale, b1 ? &b1->scale : nullptr);
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) {
                // The product of the two scales rounds exactly as the scalar product does, and
                // (c - 8) * y = c * y - 8 * y stays exact in the 16-bit sums.
                const __m256 d = grouped ? simd::spread_lane(d4[r / 4], r % 4) : _mm256_mul_ps(fx, fy[c]);
                const __m256i p16 = _mm256_sub_epi16(
                    _mm256_add_epi16(_mm256_maddubs_epi16(lo, ylo[c]), _mm256_maddubs_epi16(hi, yhi[c])), oy[c]);
                const __m256 q = _mm256_cvtepi32_ps(_mm256_madd_epi16(p16, ones));
                acc[r][c] = _mm256_fmadd_ps(d, q, acc[r][c]);
            }
        }
    };
    int i = i0;
    for (; i + 1 < nb; i += 2) pair(i, true);
    if (i < nb) pair(i, false);
}

}  // namespace q4_0_tiles

// s[c * ldc + r] = dot(row r, column c), rows at vx + r * bx bytes, columns at vy[c].
template <int R, int C, bool kPrefetch = (C == 1)>
inline void vec_dot_q4_0_q8_0_tile(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                   const void * const * vy) {
    const int nb = n / QK8_0;
    const block_q4_0 * x[R];
    const block_q8_0 * y[C];
    tile_operands(vx, bx, vy, x, y);
    __m256 acc[R][C];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_ps();
    }
    q4_0_tiles::pairs<R, C, kPrefetch ? q4_0_tiles::fetch::span : q4_0_tiles::fetch::none>(0, nb, acc, x, bx, y);
    for (int r = 0; r < R; ++r) {
        for (int c = 0; c < C; ++c) s[c * ldc + r] = simd::hsum_float_8(acc[r][c]);
    }
}

// One q8_0 column made ready, once, for many q4_0 rows against it (a matrix-vector product):
// per pair of blocks, what pairs() works out from the column for every tile — the codes by
// halves, the exact pair sums of 8 * y, the two scales widened — so that the rows read it as
// memory operands, and the registers hold the rows' accumulators and nothing else. A lone last
// block has zeros in the upper halves, as pairs() gives it.
struct q4_0_column_pair {
    __m256i ylo, yhi, oy;
    __m256 fy;
};

// Pairs of a column of n values.
inline int q4_0_column_pairs(int n) { return (n / QK8_0 + 1) / 2; }

inline size_t q4_0_column_bytes(int n) { return sizeof(q4_0_column_pair) * static_cast<size_t>(q4_0_column_pairs(n)); }

// out: q4_0_column_bytes(n) bytes, 32-byte aligned.
inline void prepare_q4_0_column(int n, const void * vy, void * vout) {
    q4_0_column_pair * out = static_cast<q4_0_column_pair *>(vout);
    const int nb = n / QK8_0;
    const block_q8_0 * y = static_cast<const block_q8_0 *>(vy);
    const __m256i off = _mm256_set1_epi8(8);
    for (int i = 0; i < nb; i += 2) {
        const block_q8_0 * b0 = &y[i];
        const block_q8_0 * b1 = i + 1 < nb ? &y[i + 1] : nullptr;
        q4_0_column_pair & p = out[i / 2];
        p.ylo = simd::load_halves(b0->codes, b1 ? b1->codes : nullptr);
        p.yhi = simd::load_halves(b0->codes + 16, b1 ? b1->codes + 16 : nullptr);
        p.oy = _mm256_add_epi16(_mm256_maddubs_epi16(off, p.ylo), _mm256_maddubs_epi16(off, p.yhi));
        p.fy = simd::broadcast_half_pair(&b0->scale, b1 ? &b1->scale : nullptr);
    }
}

// s[r] = dot(row r, the column made ready in yp), rows at vx + r * bx bytes, R a multiple of
// four: the products of pairs<R, 1> with the grouped scales, operation for operation.
//
// The loop walks one byte offset shared by the rows and one pointer through the column: indexing
// by block number cost a halving, a sign extension and a scaling per pair of blocks, a few
// percent of a loop this short.
template <int R, bool kPrefetch>
inline void vec_dot_q4_0_q8_0_rows_ready(int n, float * s, const void * vx, size_t bx, const void * ready) {
    const q4_0_column_pair * p = static_cast<const q4_0_column_pair *>(ready);
    static_assert(R % 4 == 0, "whole groups of four rows");
    const int nb = n / QK8_0;
    const char * xr[R];
    for (int r = 0; r < R; ++r) xr[r] = static_cast<const char *>(vx) + r * bx;
    __m256 acc[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i ones = _mm256_set1_epi16(1);
    constexpr size_t kPairBytes = 2 * sizeof(block_q4_0) * R;
    constexpr int kLines = static_cast<int>((kPairBytes + 63) / 64);
    constexpr size_t kPair = 2 * sizeof(block_q4_0);  // one row's bytes of a pair of blocks
    const char * ahead = xr[0] + R * bx;
    const size_t pairs_end = static_cast<size_t>(nb / 2) * kPair;
    for (size_t o = 0; o != pairs_end; o += kPair, ++p) {
        if (kPrefetch) {
#pragma GCC unroll 8
            for (int l = 0; l < kLines; ++l) _mm_prefetch(ahead + 64 * l, _MM_HINT_T0);
            ahead += kPairBytes;
        }
        __m256 d4[R / 4];
#pragma GCC unroll 4
        for (int g = 0; g < R / 4; ++g) d4[g] = q4_0_tiles::four_rows_scales_at(xr + 4 * g, o, p->fy);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            // The column's part read afresh by every row, as memory operands: held in registers
            // it would push the accumulators out to the stack.
            const q4_0_column_pair * pc = p;
            __asm__("" : "+r"(pc));
            // The codes of the two blocks by halves without a lane insertion, which has one
            // pipe of its own that the shifts and the fused multiply-adds also use: the first
            // block's broadcast, blended with the 32 bytes that end at the second's last code.
            const char * b = xr[r] + o;
            constexpr size_t kCodes = offsetof(block_q4_0, codes);
            const __m256i v = _mm256_blend_epi32(_mm256_broadcastsi128_si256(simd::loadu128(b + kCodes)),
                                                 simd::loadu256(b + 2 * sizeof(block_q4_0) - 32), 0xF0);
            const __m256i lo = _mm256_and_si256(v, m4);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), m4);
            const __m256 d = simd::spread_lane(d4[r / 4], r % 4);
            const __m256i p16 = _mm256_sub_epi16(
                _mm256_add_epi16(_mm256_maddubs_epi16(lo, pc->ylo), _mm256_maddubs_epi16(hi, pc->yhi)), pc->oy);
            const __m256 q = _mm256_cvtepi32_ps(_mm256_madd_epi16(p16, ones));
            acc[r] = _mm256_fmadd_ps(d, q, acc[r]);
        }
    }
    if (nb % 2 != 0) {
        const block_q4_0 * x[R];
        for (int r = 0; r < R; ++r) x[r] = reinterpret_cast<const block_q4_0 *>(xr[r]);
        const int i = nb - 1;
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m256i v = simd::load_halves(x[r][i].codes, nullptr);
            const __m256i lo = _mm256_and_si256(v, m4);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), m4);
            const __m256 d = _mm256_mul_ps(simd::broadcast_half_pair(&x[r][i].scale, nullptr), p->fy);
            const __m256i p16 = _mm256_sub_epi16(
                _mm256_add_epi16(_mm256_maddubs_epi16(lo, p->ylo), _mm256_maddubs_epi16(hi, p->yhi)), p->oy);
            const __m256 q = _mm256_cvtepi32_ps(_mm256_madd_epi16(p16, ones));
            acc[r] = _mm256_fmadd_ps(d, q, acc[r]);
        }
    }
    for (int r = 0; r < R; ++r) s[r] = simd::hsum_float_8(acc[r]);
}

// q8_0 x q8_0 dot products, R weight rows against C activation columns at once, each result
// with the bits of vec_dot_q8_0_q8_0: per block, the eight 32-bit lanes of the exact sums of
// |x| * sign(y, x) pairs, converted and added by one fused multiply-add with the product of the
// two half-precision scales; the lanes reduced by hsum_float_8. The codes and scale of a block
// are loaded once for all the products that use them.
namespace q8_0_tiles {

template <int R, int C, bool kPrefetch>
__attribute__((always_inline)) inline void blocks(int nb, __m256 (&acc)[R][C], const block_q8_0 * const * x, size_t bx,
                                                  const block_q8_0 * const * y) {
    const __m256i ones = _mm256_set1_epi16(1);
    // As the q4_0 tiles: the rows after this tile's as one span, at the pace of the tile's own.
    constexpr size_t kStep = sizeof(block_q8_0) * R;
    constexpr int kLines = static_cast<int>((kStep + 63) / 64);
    const char * ahead = reinterpret_cast<const char *>(x[0]) + R * bx;
    for (int i = 0; i < nb; ++i) {
        __m256i qy[C];
        __m256 fy[C];
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            qy[c] = simd::loadu256(y[c][i].codes);
            fy[c] = simd::broadcast_half(&y[c][i].scale);
        }
        if (kPrefetch) {
#pragma GCC unroll 8
            for (int l = 0; l < kLines; ++l) _mm_prefetch(ahead + 64 * l, _MM_HINT_T0);
            ahead += kStep;
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m256i qx = simd::loadu256(x[r][i].codes);
            const __m256i ax = _mm256_sign_epi8(qx, qx);
            const __m256 fx = simd::broadcast_half(&x[r][i].scale);
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) {
                const __m256 d = _mm256_mul_ps(fx, fy[c]);
                const __m256i p = _mm256_madd_epi16(_mm256_maddubs_epi16(ax, _mm256_sign_epi8(qy[c], qx)), ones);
                acc[r][c] = _mm256_fmadd_ps(d, _mm256_cvtepi32_ps(p), acc[r][c]);
            }
        }
    }
}

// Columns [c0, c0 + C) of a tile: s[c * ldc + r] = dot(row r, column c).
template <int R, int C, bool kPrefetch>
inline void columns(int nb, float * s, size_t ldc, const block_q8_0 * const * x, size_t bx,
                    const block_q8_0 * const * y) {
    __m256 acc[R][C];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_ps();
    }
    blocks<R, C, kPrefetch>(nb, acc, x, bx, y);
    for (int r = 0; r < R; ++r) {
        for (int c = 0; c < C; ++c) s[c * ldc + r] = simd::hsum_float_8(acc[r][c]);
    }
}

}  // namespace q8_0_tiles

// s[c * ldc + r] = dot(row r, column c), rows at vx + r * bx bytes, columns at vy[c]. Four rows
// go against two columns at a time: four by four would leave no register for the operands.
template <int R, int C, bool kPrefetch = (C == 1)>
inline void vec_dot_q8_0_q8_0_tile(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                   const void * const * vy) {
    const int nb = n / QK8_0;
    const block_q8_0 * x[R];
    const block_q8_0 * y[C];
    tile_operands(vx, bx, vy, x, y);
    constexpr int kStep = R * C > 8 ? 2 : C;
    static_assert(C % kStep == 0, "whole steps of columns");
    for (int c0 = 0; c0 < C; c0 += kStep) {
        q8_0_tiles::columns<R, kStep, kPrefetch>(nb, s + c0 * ldc, ldc, x, bx, y + c0);
    }
}

}  // namespace lectern::core
