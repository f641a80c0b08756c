// The q4_0 x q8_0 tiles for AVX-512 with VNNI (dot_avx512.h), built for those instructions alone.
//
// The AVX2 tiles take blocks in pairs, one per 128-bit half of an eight-lane accumulator (lane
// l < 4 the exact sum of values 4l ... 4l + 3 and 16 + 4l ... 16 + 4l + 3 of the first block,
// lane 4 + l the same of the second), each pair one fused multiply-add by the product of the
// scales. Here blocks go four at a time: the exact integer sums of two pairs of one row come out
// of one 512-bit register (VNNI sums four byte products into each 32-bit lane, exactly as the
// 16-bit pair sums did), and two rows share one 512-bit accumulator, row r in the low half and
// row r + 1 in the high half, so that each half gets the same two multiply-adds, first pair then
// second, as the AVX2 accumulator of its row. The blocks after the last group of four go
// through the AVX2 pairs on the same accumulators.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/quants/blocks.h"
#include "core/quants/dot_avx512.h"
#include "core/quants/dot_tiles.h"
#include "core/quants/k_scales.h"
#include "core/quants/simd.h"
#include "core/vec_panel.h"

// The compiler's AVX-512 intrinsics leave the unused lanes of some results undefined on purpose,
// which its flow analysis reports as uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// clang takes no target from the GCC pragma: it gets the same features as an attribute of
// every function that follows.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,avx512vbmi"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,avx512vbmi")
#endif

namespace lectern::core {

namespace {

// Index tables for vpermt2b / vpermt2w over the bytes of two rows' groups of four q4_0 blocks
// (18 bytes each, the scale then 16 bytes of codes).
struct quad_indices {
    // The codes of blocks 0 and 1 of row r (low half) and of row r + 1 (high half), from the
    // 64 bytes at each row's group.
    alignas(64) uint8_t codes_a[64];
    // The same of blocks 2 and 3, from the 36 bytes at byte 36 of each row's group.
    alignas(64) uint8_t codes_b[64];
    // Words: the scales of blocks 0 and 1 of both rows over four lanes each (words 0 ... 15),
    // then those of blocks 2 and 3 (16 ... 31).
    alignas(64) uint16_t scales[32];
};

constexpr quad_indices make_quad_indices() {
    quad_indices q{};
    for (int j = 0; j < 64; ++j) {
        const int row = j / 32, blk = (j / 16) % 2, e = j % 16;
        q.codes_a[j] = static_cast<uint8_t>(64 * row + 18 * blk + 2 + e);
        q.codes_b[j] = static_cast<uint8_t>(64 * row + 18 * blk + 2 + e);
    }
    for (int l = 0; l < 32; ++l) {
        const int pair = l / 16, row = (l / 8) % 2, blk = (l / 4) % 2;
        q.scales[l] = static_cast<uint16_t>(32 * row + 9 * (2 * pair + blk));
    }
    return q;
}

constexpr quad_indices kQuad = make_quad_indices();

// The scales of a q8_0 pair (blocks i, i + 1 of a column) over lanes 0 ... 3 and 4 ... 7 of both
// 256-bit halves.
inline __m512 column_pair_scales(const block_q8_0 * y, int i) {
    uint16_t h0, h1;
    std::memcpy(&h0, &y[i].scale, 2);
    std::memcpy(&h1, &y[i + 1].scale, 2);
    const __m128i w =
        _mm_unpacklo_epi64(_mm_set1_epi16(static_cast<short>(h0)), _mm_set1_epi16(static_cast<short>(h1)));
    return _mm512_cvtph_ps(_mm256_broadcastsi128_si256(w));
}

// Sixteen bytes at p0 and at p1 in the low and high 128 bits of both 256-bit halves.
inline __m512i load_pair_halves(const void * p0, const void * p1) {
    const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(simd::loadu128(p0)), simd::loadu128(p1), 1);
    return _mm512_broadcast_i64x4(v);
}

// Sixteen bytes at each of p0 ... p3 in the four 128-bit lanes.
inline __m512i load_quarters(const void * p0, const void * p1, const void * p2, const void * p3) {
    __m512i v = _mm512_castsi128_si512(simd::loadu128(p0));
    v = _mm512_inserti32x4(v, simd::loadu128(p1), 1);
    v = _mm512_inserti32x4(v, simd::loadu128(p2), 2);
    return _mm512_inserti32x4(v, simd::loadu128(p3), 3);
}

// Two rows' groups of four blocks (at q0 and q1): the low and high code halves of blocks 0, 1
// (index 0) and 2, 3 (index 1), row q0 in the low 256 bits and q1 in the high, and the scales
// laid out to match. Each row's 72 bytes are read as the first 64 (blocks 0, 1 and the scales of
// all four) and the 36 from byte 36 (blocks 2, 3), no byte past the fourth block.
__attribute__((always_inline)) inline void q4_0_quad_rows(const char * q0, const char * q1, __m512i codes_a,
                                                          __m512i codes_b, __m512i scales, __m512i (&lo)[2],
                                                          __m512i (&hi)[2], __m512 (&fx)[2]) {
    const __m512i m4 = _mm512_set1_epi8(0x0F);
    const __m512i a0 = _mm512_loadu_si512(q0), a1 = _mm512_loadu_si512(q1);
    const __m512i b0 = _mm512_maskz_loadu_epi8(0xFFFFFFFFFull, q0 + 36);
    const __m512i b1 = _mm512_maskz_loadu_epi8(0xFFFFFFFFFull, q1 + 36);
    const __m512i ca = _mm512_permutex2var_epi8(a0, codes_a, a1);
    const __m512i cb = _mm512_permutex2var_epi8(b0, codes_b, b1);
    lo[0] = _mm512_and_si512(ca, m4);
    lo[1] = _mm512_and_si512(cb, m4);
    hi[0] = _mm512_and_si512(_mm512_srli_epi16(ca, 4), m4);
    hi[1] = _mm512_and_si512(_mm512_srli_epi16(cb, 4), m4);
    const __m512i sc = _mm512_permutex2var_epi16(a0, scales, a1);
    fx[0] = _mm512_cvtph_ps(_mm512_castsi512_si256(sc));
    fx[1] = _mm512_cvtph_ps(_mm512_extracti64x4_epi64(sc, 1));
}

// The row pairs' accumulators as the rows' own eight-lane ones (row 2p in the low half, 2p + 1
// in the high half), with the blocks [nq, nb) after the last group of four added by the AVX2
// pairs, for the reduction.
template <int R, int C, int RP, bool kPrefetch>
__attribute__((always_inline)) inline void q4_0_last_blocks(const __m512 (&acc2)[RP][C], __m256 (&acc)[R][C], int nq,
                                                            int nb, const block_q4_0 * const * x, size_t bx,
                                                            const block_q8_0 * const * y) {
#pragma GCC unroll 8
    for (int p = 0; p < RP; ++p) {
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            acc[2 * p][c] = _mm512_castps512_ps256(acc2[p][c]);
            if (R > 1) acc[2 * p + 1][c] = _mm512_extractf32x8_ps(acc2[p][c], 1);
        }
    }
    if (nq < nb) q4_0_tiles::pairs<R, C, kPrefetch ? q4_0_tiles::fetch::rows : q4_0_tiles::fetch::none>(nq, nb, acc, x, bx, y);
}

template <int R, int C, bool kPrefetch>
void q4_0_tile(int n, float * s, size_t ldc, const void * vx, size_t bx, const void * const * vy) {
    static_assert(R % 2 == 0 || R == 1, "rows go in pairs");
    constexpr int RP = R == 1 ? 1 : R / 2;  // row pairs (a single row is paired with itself)
    const int nb = n / QK8_0;
    const block_q4_0 * x[R == 1 ? 2 : R];
    const block_q8_0 * y[C];
    for (int r = 0; r < R; ++r) x[r] = reinterpret_cast<const block_q4_0 *>(static_cast<const char *>(vx) + r * bx);
    if (R == 1) x[1] = x[0];
    for (int c = 0; c < C; ++c) y[c] = static_cast<const block_q8_0 *>(vy[c]);

    __m512 acc2[RP][C];
#pragma GCC unroll 8
    for (int p = 0; p < RP; ++p) {
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) acc2[p][c] = _mm512_setzero_ps();
    }
    const __m512i m8 = _mm512_set1_epi8(8);
    const __m512i codes_a = _mm512_load_si512(kQuad.codes_a);
    const __m512i codes_b = _mm512_load_si512(kQuad.codes_b);
    const __m512i scales = _mm512_load_si512(kQuad.scales);
    const int nq = nb / 4 * 4;
    for (int i = 0; i < nq; i += 4) {
        // Per column and pair of blocks (a: i, i + 1; b: i + 2, i + 3), in both 256-bit halves:
        // the low and high code halves, the exact sums of -8 * y (the offset of the weight
        // codes) and the scales.
        __m512i ylo[2][C], yhi[2][C], negoy[2][C];
        __m512 fy[2][C];
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                const block_q8_0 * b = &y[c][i + 2 * h];
                ylo[h][c] = load_pair_halves(b[0].codes, b[1].codes);
                yhi[h][c] = load_pair_halves(b[0].codes + 16, b[1].codes + 16);
                const __m512i oy =
                    _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), m8, ylo[h][c]), m8, yhi[h][c]);
                negoy[h][c] = _mm512_sub_epi32(_mm512_setzero_si512(), oy);
                fy[h][c] = column_pair_scales(y[c], i + 2 * h);
            }
        }
#pragma GCC unroll 8
        for (int p = 0; p < RP; ++p) {
            const char * q0 = reinterpret_cast<const char *>(&x[2 * p][i]);
            const char * q1 = reinterpret_cast<const char *>(&x[2 * p + 1][i]);
            if (kPrefetch) {
                _mm_prefetch(q0 + R * bx, _MM_HINT_T0);
                _mm_prefetch(q0 + R * bx + 64, _MM_HINT_T0);
                _mm_prefetch(q1 + R * bx, _MM_HINT_T0);
                _mm_prefetch(q1 + R * bx + 64, _MM_HINT_T0);
            }
            __m512i lo[2], hi[2];
            __m512 fx[2];
            q4_0_quad_rows(q0, q1, codes_a, codes_b, scales, lo, hi, fx);
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) {
#pragma GCC unroll 2
                for (int h = 0; h < 2; ++h) {
                    const __m512i sum =
                        _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(negoy[h][c], lo[h], ylo[h][c]), hi[h], yhi[h][c]);
                    acc2[p][c] = _mm512_fmadd_ps(_mm512_mul_ps(fx[h], fy[h][c]), _mm512_cvtepi32_ps(sum), acc2[p][c]);
                }
            }
        }
    }
    __m256 acc[R][C];
    q4_0_last_blocks<R, C, RP, kPrefetch>(acc2, acc, nq, nb, x, bx, y);
    for (int r = 0; r < R; ++r) {
        for (int c = 0; c < C; ++c) s[c * ldc + r] = simd::hsum_float_8(acc[r][c]);
    }
}

// q8_0 x q8_0: per block, eight exact 32-bit lane sums (lane l: the products at 4l ... 4l + 3),
// one fused multiply-add per lane by the product of the two scales, block after block, as in
// vec_dot_q8_0_q8_0. Two rows share a 512-bit accumulator (row r low, row r + 1 high). The
// signed products come from VNNI's unsigned-by-signed sums with the weight's sign moved onto
// the activation, as the AVX2 kernel does; the sums are exact 32-bit ones, equal to the AVX2
// kernel's for every code the quantizers write (-127 ... 127).
template <int R, int C, bool kPrefetch>
void q8_0_tile(int n, float * s, size_t ldc, const void * vx, size_t bx, const void * const * vy) {
    static_assert(R % 2 == 0 || R == 1, "rows go in pairs");
    constexpr int RP = R == 1 ? 1 : R / 2;
    const int nb = n / QK8_0;
    const block_q8_0 * x[R == 1 ? 2 : R];
    const block_q8_0 * y[C];
    for (int r = 0; r < R; ++r) x[r] = reinterpret_cast<const block_q8_0 *>(static_cast<const char *>(vx) + r * bx);
    if (R == 1) x[1] = x[0];
    for (int c = 0; c < C; ++c) y[c] = static_cast<const block_q8_0 *>(vy[c]);
    __m512 acc[RP][C];
#pragma GCC unroll 8
    for (int p = 0; p < RP; ++p) {
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) acc[p][c] = _mm512_setzero_ps();
    }
    const __m512i zero = _mm512_setzero_si512();
    for (int i = 0; i < nb; ++i) {
        __m512i yc[C];
        __m512 fy[C];
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            yc[c] = _mm512_broadcast_i64x4(simd::loadu256(y[c][i].codes));
            uint16_t h;
            std::memcpy(&h, &y[c][i].scale, 2);
            fy[c] = _mm512_cvtph_ps(_mm256_set1_epi16(static_cast<short>(h)));
        }
#pragma GCC unroll 8
        for (int p = 0; p < RP; ++p) {
            const block_q8_0 * b0 = &x[2 * p][i];
            const block_q8_0 * b1 = &x[2 * p + 1][i];
            if (kPrefetch) {
                _mm_prefetch(reinterpret_cast<const char *>(b0) + R * bx, _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char *>(b1) + R * bx, _MM_HINT_T0);
            }
            const __m512i xv =
                _mm512_inserti64x4(_mm512_castsi256_si512(simd::loadu256(b0->codes)), simd::loadu256(b1->codes), 1);
            const __m512i ax = _mm512_abs_epi8(xv);
            const __mmask64 neg = _mm512_movepi8_mask(xv);
            uint16_t h0, h1;
            std::memcpy(&h0, &b0->scale, 2);
            std::memcpy(&h1, &b1->scale, 2);
            const __m512 fx = _mm512_cvtph_ps(
                _mm256_set_m128i(_mm_set1_epi16(static_cast<short>(h1)), _mm_set1_epi16(static_cast<short>(h0))));
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) {
                const __m512i sy = _mm512_mask_sub_epi8(yc[c], neg, zero, yc[c]);
                const __m512 q = _mm512_cvtepi32_ps(_mm512_dpbusd_epi32(zero, ax, sy));
                acc[p][c] = _mm512_fmadd_ps(_mm512_mul_ps(fx, fy[c]), q, acc[p][c]);
            }
        }
    }
    for (int p = 0; p < RP; ++p) {
        for (int c = 0; c < C; ++c) {
            s[c * ldc + 2 * p] = simd::hsum_float_8(_mm512_castps512_ps256(acc[p][c]));
            if (R > 1) s[c * ldc + 2 * p + 1] = simd::hsum_float_8(_mm512_extractf32x8_ps(acc[p][c], 1));
        }
    }
}

// A 256-bit value in both halves, or two in the low and high halves.
inline __m512i both_halves(__m256i lo, __m256i hi) { return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1); }
inline __m512 both_halves(__m256 lo, __m256 hi) { return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1); }

// The K types' int16 scale shuffles (k_scales.h) over both 256-bit halves.
struct wide_scale_masks {
    alignas(64) uint8_t group[4][64];
    alignas(64) uint8_t broadcast[8][64];
};

constexpr wide_scale_masks make_wide_scale_masks() {
    wide_scale_masks w{};
    for (int b = 0; b < 64; ++b) {
        for (int kk = 0; kk < 4; ++kk) w.group[kk][b] = k_scales::kMasks.group[kk][b % 32];
        for (int j = 0; j < 8; ++j) w.broadcast[j][b] = k_scales::kMasks.broadcast[j][b % 32];
    }
    return w;
}

constexpr wide_scale_masks kWideMasks = make_wide_scale_masks();

inline __m512i group_mask512(int kk) { return _mm512_load_si512(kWideMasks.group[kk]); }
inline __m512i broadcast_mask512(int j) { return _mm512_load_si512(kWideMasks.broadcast[j]); }

// q4_K x q8_K, as vec_dot_q4_K_q8_K: per super-block and row, the exact eight-lane sum of the
// scaled code products (VNNI adds the scaled 16-bit pair sums straight into the 32-bit lanes),
// one fused multiply-add by d into eight lanes, and the minimums times the activation sums into
// four lanes by dmin. Rows go in pairs: row r in the low half of each register, row r + 1 in the
// high half.
template <int R, int C>
void q4_K_tile(int n, float * s, size_t ldc, const void * vx, size_t bx, const void * const * vy) {
    using namespace k_scales;
    static_assert(R % 2 == 0 || R == 1, "rows go in pairs");
    constexpr int RP = R == 1 ? 1 : R / 2;
    const int nb = n / QK_K;
    const block_q4_K * x[R == 1 ? 2 : R];
    const block_q8_K * y[C];
    for (int r = 0; r < R; ++r) x[r] = reinterpret_cast<const block_q4_K *>(static_cast<const char *>(vx) + r * bx);
    if (R == 1) x[1] = x[0];
    for (int c = 0; c < C; ++c) y[c] = static_cast<const block_q8_K *>(vy[c]);
    __m512 acc[RP][C];
    __m256 acc_m[RP][C];
    for (int p = 0; p < RP; ++p) {
        for (int c = 0; c < C; ++c) {
            acc[p][c] = _mm512_setzero_ps();
            acc_m[p][c] = _mm256_setzero_ps();
        }
    }
    const __m512i m4 = _mm512_set1_epi8(0xF);
    for (int i = 0; i < nb; ++i) {
        __m256i mins[RP];
        __m512i scales[RP];
#pragma GCC unroll 4
        for (int p = 0; p < RP; ++p) {
            const __m256i ms0 = unpack_scales_mins_16(x[2 * p][i].sub_scales);
            const __m256i ms1 = unpack_scales_mins_16(x[2 * p + 1][i].sub_scales);
            mins[p] = _mm256_permute2x128_si256(ms0, ms1, 0x31);
            scales[p] =
                both_halves(_mm256_permute2x128_si256(ms0, ms0, 0x00), _mm256_permute2x128_si256(ms1, ms1, 0x00));
        }
        // Two chains of integer sums per result (their total is exact in any order), so that
        // the multiply-adds of one do not wait on those of the other.
        __m512i sumi[RP][C], sumi2[RP][C];
#pragma GCC unroll 4
        for (int p = 0; p < RP; ++p) {
#pragma GCC unroll 4
            for (int c = 0; c < C; ++c) sumi[p][c] = sumi2[p][c] = _mm512_setzero_si512();
        }
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            __m512i ylo[C], yhi[C];
#pragma GCC unroll 4
            for (int c = 0; c < C; ++c) {
                ylo[c] = _mm512_broadcast_i64x4(simd::loadu256(y[c][i].codes + 64 * q));
                yhi[c] = _mm512_broadcast_i64x4(simd::loadu256(y[c][i].codes + 64 * q + 32));
            }
#pragma GCC unroll 4
            for (int p = 0; p < RP; ++p) {
                const __m512i bits = both_halves(simd::loadu256(x[2 * p][i].codes + 32 * q),
                                                 simd::loadu256(x[2 * p + 1][i].codes + 32 * q));
                const __m512i lo = _mm512_and_si512(bits, m4);
                const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(bits, 4), m4);
                const __m512i sc_lo = _mm512_shuffle_epi8(scales[p], broadcast_mask512(2 * q));
                const __m512i sc_hi = _mm512_shuffle_epi8(scales[p], broadcast_mask512(2 * q + 1));
#pragma GCC unroll 4
                for (int c = 0; c < C; ++c) {
                    sumi[p][c] = _mm512_dpwssd_epi32(sumi[p][c], _mm512_maddubs_epi16(lo, ylo[c]), sc_lo);
                    sumi2[p][c] = _mm512_dpwssd_epi32(sumi2[p][c], _mm512_maddubs_epi16(hi, yhi[c]), sc_hi);
                }
            }
        }
#pragma GCC unroll 4
        for (int c = 0; c < C; ++c) {
            const float ys = y[c][i].scale;
            const __m256i bsums = _mm256_broadcastsi128_si256(sub_block_sums_32(y[c][i]));
#pragma GCC unroll 4
            for (int p = 0; p < RP; ++p) {
                const block_q4_K & x0 = x[2 * p][i];
                const block_q4_K & x1 = x[2 * p + 1][i];
                const __m256 dmin = _mm256_set_m128(_mm_set1_ps(-ys * half_to_float(x1.min_scale)),
                                                    _mm_set1_ps(-ys * half_to_float(x0.min_scale)));
                const __m256i prod = _mm256_madd_epi16(mins[p], bsums);
                acc_m[p][c] = _mm256_fmadd_ps(dmin, _mm256_cvtepi32_ps(prod), acc_m[p][c]);
                const __m512 d = both_halves(_mm256_set1_ps(ys * half_to_float(x0.scale)),
                                             _mm256_set1_ps(ys * half_to_float(x1.scale)));
                const __m512i total = _mm512_add_epi32(sumi[p][c], sumi2[p][c]);
                acc[p][c] = _mm512_fmadd_ps(d, _mm512_cvtepi32_ps(total), acc[p][c]);
            }
        }
    }
    for (int p = 0; p < RP; ++p) {
        for (int c = 0; c < C; ++c) {
            s[c * ldc + 2 * p] = simd::hsum_float_4(_mm256_castps256_ps128(acc_m[p][c])) +
                                 simd::hsum_float_8(_mm512_castps512_ps256(acc[p][c]));
            if (R > 1) {
                s[c * ldc + 2 * p + 1] = simd::hsum_float_4(_mm256_extractf128_ps(acc_m[p][c], 1)) +
                                         simd::hsum_float_8(_mm512_extractf32x8_ps(acc[p][c], 1));
            }
        }
    }
}

// q6_K x q8_K, as vec_dot_q6_K_q8_K: per super-block and row the exact eight-lane sum of
// (code - 32) * activation times the 16-value sub-block scales, one fused multiply-add by d.
// Rows in pairs as above.
template <int R, int C>
void q6_K_tile(int n, float * s, size_t ldc, const void * vx, size_t bx, const void * const * vy) {
    using namespace k_scales;
    static_assert(R % 2 == 0 || R == 1, "rows go in pairs");
    constexpr int RP = R == 1 ? 1 : R / 2;
    const int nb = n / QK_K;
    const block_q6_K * x[R == 1 ? 2 : R];
    const block_q8_K * y[C];
    for (int r = 0; r < R; ++r) x[r] = reinterpret_cast<const block_q6_K *>(static_cast<const char *>(vx) + r * bx);
    if (R == 1) x[1] = x[0];
    for (int c = 0; c < C; ++c) y[c] = static_cast<const block_q8_K *>(vy[c]);
    __m512 acc[RP][C];
    for (int p = 0; p < RP; ++p) {
        for (int c = 0; c < C; ++c) acc[p][c] = _mm512_setzero_ps();
    }
    const __m512i m4 = _mm512_set1_epi8(0xF);
    const __m512i m3 = _mm512_set1_epi8(3);
    const __m512i m32 = _mm512_set1_epi8(32);
    for (int i = 0; i < nb; ++i) {
        for (int p = 0; p < RP; ++p) {
            const block_q6_K & x0 = x[2 * p][i];
            const block_q6_K & x1 = x[2 * p + 1][i];
            const scale_halves h0 = split_scale_halves(_mm256_cvtepi8_epi16(simd::loadu128(x0.sub_scales)));
            const scale_halves h1 = split_scale_halves(_mm256_cvtepi8_epi16(simd::loadu128(x1.sub_scales)));
            __m512i sumi[C];
            for (int c = 0; c < C; ++c) sumi[c] = _mm512_setzero_si512();
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                const __m512i q4a =
                    both_halves(simd::loadu256(x0.low_bits + 64 * h), simd::loadu256(x1.low_bits + 64 * h));
                const __m512i q4b =
                    both_halves(simd::loadu256(x0.low_bits + 64 * h + 32), simd::loadu256(x1.low_bits + 64 * h + 32));
                const __m512i qh =
                    both_halves(simd::loadu256(x0.high_bits + 32 * h), simd::loadu256(x1.high_bits + 32 * h));
                const __m512i scales = both_halves(h0.h[h], h1.h[h]);
                const __m512i low[4] = {_mm512_and_si512(q4a, m4), _mm512_and_si512(q4b, m4),
                                        _mm512_and_si512(_mm512_srli_epi16(q4a, 4), m4),
                                        _mm512_and_si512(_mm512_srli_epi16(q4b, 4), m4)};
#pragma GCC unroll 4
                for (int kk = 0; kk < 4; ++kk) {
                    const __m512i high = _mm512_slli_epi16(_mm512_and_si512(_mm512_srli_epi16(qh, 2 * kk), m3), 4);
                    const __m512i q = _mm512_or_si512(low[kk], high);
                    const __m512i sc = _mm512_shuffle_epi8(scales, group_mask512(kk));
#pragma GCC unroll 4
                    for (int c = 0; c < C; ++c) {
                        const __m512i qy = _mm512_broadcast_i64x4(simd::loadu256(y[c][i].codes + 128 * h + 32 * kk));
                        const __m512i p16 =
                            _mm512_sub_epi16(_mm512_maddubs_epi16(q, qy), _mm512_maddubs_epi16(m32, qy));
                        sumi[c] = _mm512_dpwssd_epi32(sumi[c], p16, sc);
                    }
                }
            }
            const float xd0 = half_to_float(x0.scale), xd1 = half_to_float(x1.scale);
            for (int c = 0; c < C; ++c) {
                const float ys = y[c][i].scale;
                const __m512 d = both_halves(_mm256_set1_ps(xd0 * ys), _mm256_set1_ps(xd1 * ys));
                acc[p][c] = _mm512_fmadd_ps(d, _mm512_cvtepi32_ps(sumi[c]), acc[p][c]);
            }
        }
    }
    for (int p = 0; p < RP; ++p) {
        for (int c = 0; c < C; ++c) {
            s[c * ldc + 2 * p] = simd::hsum_float_8(_mm512_castps512_ps256(acc[p][c]));
            if (R > 1) s[c * ldc + 2 * p + 1] = simd::hsum_float_8(_mm512_extractf32x8_ps(acc[p][c], 1));
        }
    }
}

// ---- panels: many rows against a few columns made ready once ----
//
// In a panel every column is rearranged once (its codes where a broadcast load finds them, the
// exact sums that offset the codes and the scales already widened), and every row's scales are
// widened once, so that the inner loop over rows and blocks spends its instructions on the
// products themselves. Each result still gets the multiply-adds of its tile above, in the same
// order, so its bits do not change.

// A 64-byte aligned buffer kept per thread, grown as needed.
struct panel_buffer {
    void * p = nullptr;
    size_t size = 0;
    void * get(size_t bytes) {
        if (bytes > size) {
            std::free(p);
            size = (bytes + 4095) & ~size_t(4095);
            p = std::aligned_alloc(64, size);
            if (!p) {
                size = 0;
                throw std::bad_alloc();
            }
        }
        return p;
    }
    ~panel_buffer() { std::free(p); }
};

struct panel_buffers {
    panel_buffer cols, col_scales, row_scales;
};

panel_buffers & buffers() {
    static thread_local panel_buffers b;
    return b;
}

// The columns of a panel go through the kernels this many at a time; their rearranged blocks
// stay in the first-level cache while every row of the panel passes by.
constexpr int kKernelCols = 4;
// Row pairs per kernel call.
constexpr int kKernelRowPairs = 2;

inline float half_bits_to_float(uint16_t h) { return _cvtsh_ss(h); }

// q8_0 x q8_0. The weight codes go in with their sign bit flipped, as unsigned x + 128, so VNNI
// takes them as they are: each lane starts from -128 times the sum of its four activation codes
// and ends at the exact sum of the four products, the one the tiles compute.
struct alignas(64) q8_0_column_block {
    int8_t codes[32];
    int32_t offset[8];  // -128 times the sum of codes 4l ... 4l + 3
};

void q8_0_ready_column(const block_q8_0 * y, int nb, q8_0_column_block * out, float * scales) {
    const __m256i m128 = _mm256_set1_epi8(static_cast<char>(0x80));
    for (int i = 0; i < nb; ++i) {
        const __m256i v = simd::loadu256(y[i].codes);
        const __m256i sums = _mm256_dpbusd_epi32(_mm256_setzero_si256(), m128, v);
        _mm256_store_si256(reinterpret_cast<__m256i *>(out[i].codes), v);
        _mm256_store_si256(reinterpret_cast<__m256i *>(out[i].offset), _mm256_sub_epi32(_mm256_setzero_si256(), sums));
        uint16_t h;
        std::memcpy(&h, &y[i].scale, 2);
        scales[i] = half_bits_to_float(h);
    }
}

// The scales of row pair (r, r + 1) at block i: float pairs, pair-major.
inline __m512 row_pair_scales(const float * pair) {
    uint64_t bits;
    std::memcpy(&bits, pair, 8);
    const __m512i idx = _mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
    return _mm512_permutexvar_ps(idx, _mm512_castsi512_ps(_mm512_set1_epi64(static_cast<long long>(bits))));
}

// RP row pairs (rows x[2p], x[2p + 1]; their scale pairs at xs + p * nb * 2) against C ready
// columns; results of the rows r < nrows into d[c][r0 + r].
template <int RP, int C>
void q8_0_panel_kernel(int nb, const block_q8_0 * const * x, const float * xs, const q8_0_column_block * const * yb,
                       const float * const * ys, int nrows, float * const * d, int r0) {
    __m512 acc[RP][C];
#pragma GCC unroll 8
    for (int p = 0; p < RP; ++p) {
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) acc[p][c] = _mm512_setzero_ps();
    }
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    for (int i = 0; i < nb; ++i) {
        __m512i xu[RP];
        __m512 fx[RP];
#pragma GCC unroll 8
        for (int p = 0; p < RP; ++p) {
            const __m512i xv = _mm512_inserti64x4(_mm512_castsi256_si512(simd::loadu256(x[2 * p][i].codes)),
                                                  simd::loadu256(x[2 * p + 1][i].codes), 1);
            xu[p] = _mm512_xor_si512(xv, flip);
            fx[p] = row_pair_scales(xs + (size_t(p) * nb + i) * 2);
        }
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            const __m512i yv = _mm512_broadcast_i64x4(_mm256_load_si256(reinterpret_cast<const __m256i *>(yb[c][i].codes)));
            const __m512i off =
                _mm512_broadcast_i64x4(_mm256_load_si256(reinterpret_cast<const __m256i *>(yb[c][i].offset)));
            const __m512 fy = _mm512_set1_ps(ys[c][i]);
#pragma GCC unroll 8
            for (int p = 0; p < RP; ++p) {
                const __m512 q = _mm512_cvtepi32_ps(_mm512_dpbusd_epi32(off, xu[p], yv));
                acc[p][c] = _mm512_fmadd_ps(_mm512_mul_ps(fx[p], fy), q, acc[p][c]);
            }
        }
    }
    for (int p = 0; p < RP; ++p) {
        for (int c = 0; c < C; ++c) {
            if (2 * p < nrows) d[c][r0 + 2 * p] = simd::hsum_float_8(_mm512_castps512_ps256(acc[p][c]));
            if (2 * p + 1 < nrows) d[c][r0 + 2 * p + 1] = simd::hsum_float_8(_mm512_extractf32x8_ps(acc[p][c], 1));
        }
    }
}

// q4_0 x q8_0 as q4_0_tile: blocks four at a time, each pair of them one multiply-add per row
// and column; the column's pair (blocks i, i + 1) ready as its two code halves, the offsets of
// the weight codes (-8 times the activation sums) and the scales, each 256 bits for a broadcast.
struct alignas(64) q4_0_column_pair {
    int8_t lo[32];
    int8_t hi[32];
    int32_t offset[8];
    float scales[8];
};

void q4_0_ready_column(const block_q8_0 * y, int nq, q4_0_column_pair * out) {
    const __m256i m8 = _mm256_set1_epi8(8);
    for (int i = 0; i < nq; i += 2) {
        const __m256i lo = _mm256_inserti128_si256(_mm256_castsi128_si256(simd::loadu128(y[i].codes)),
                                                   simd::loadu128(y[i + 1].codes), 1);
        const __m256i hi = _mm256_inserti128_si256(_mm256_castsi128_si256(simd::loadu128(y[i].codes + 16)),
                                                   simd::loadu128(y[i + 1].codes + 16), 1);
        const __m256i sums = _mm256_dpbusd_epi32(_mm256_dpbusd_epi32(_mm256_setzero_si256(), m8, lo), m8, hi);
        q4_0_column_pair & o = out[i / 2];
        _mm256_store_si256(reinterpret_cast<__m256i *>(o.lo), lo);
        _mm256_store_si256(reinterpret_cast<__m256i *>(o.hi), hi);
        _mm256_store_si256(reinterpret_cast<__m256i *>(o.offset), _mm256_sub_epi32(_mm256_setzero_si256(), sums));
        _mm256_store_ps(o.scales, _mm512_castps512_ps256(column_pair_scales(y, i)));
    }
}

template <int RP, int C>
void q4_0_panel_kernel(int nb, const block_q4_0 * const * x, const q4_0_column_pair * const * yp,
                       const block_q8_0 * const * y, int nrows, float * const * d, int r0) {
    constexpr int R = 2 * RP;
    __m512 acc2[RP][C];
#pragma GCC unroll 8
    for (int p = 0; p < RP; ++p) {
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) acc2[p][c] = _mm512_setzero_ps();
    }
    const __m512i codes_a = _mm512_load_si512(kQuad.codes_a);
    const __m512i codes_b = _mm512_load_si512(kQuad.codes_b);
    const __m512i scales = _mm512_load_si512(kQuad.scales);
    const int nq = nb / 4 * 4;
    for (int i = 0; i < nq; i += 4) {
        __m512i lo[RP][2], hi[RP][2];
        __m512 fx[RP][2];
#pragma GCC unroll 8
        for (int p = 0; p < RP; ++p) {
            q4_0_quad_rows(reinterpret_cast<const char *>(&x[2 * p][i]), reinterpret_cast<const char *>(&x[2 * p + 1][i]),
                           codes_a, codes_b, scales, lo[p], hi[p], fx[p]);
        }
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                const q4_0_column_pair & py = yp[c][i / 2 + h];
                const __m512i ylo = _mm512_broadcast_i64x4(_mm256_load_si256(reinterpret_cast<const __m256i *>(py.lo)));
                const __m512i yhi = _mm512_broadcast_i64x4(_mm256_load_si256(reinterpret_cast<const __m256i *>(py.hi)));
                const __m512i off =
                    _mm512_broadcast_i64x4(_mm256_load_si256(reinterpret_cast<const __m256i *>(py.offset)));
                const __m512 fy = _mm512_broadcast_f32x8(_mm256_load_ps(py.scales));
#pragma GCC unroll 8
                for (int p = 0; p < RP; ++p) {
                    const __m512i sum = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(off, lo[p][h], ylo), hi[p][h], yhi);
                    acc2[p][c] = _mm512_fmadd_ps(_mm512_mul_ps(fx[p][h], fy), _mm512_cvtepi32_ps(sum), acc2[p][c]);
                }
            }
        }
    }
    __m256 acc[R][C];
    q4_0_last_blocks<R, C, RP, false>(acc2, acc, nq, nb, x, 0, y);
    for (int r = 0; r < R && r < nrows; ++r) {
        for (int c = 0; c < C; ++c) d[c][r0 + r] = simd::hsum_float_8(acc[r][c]);
    }
}

typedef void (*q8_0_panel_kernel_t)(int, const block_q8_0 * const *, const float *, const q8_0_column_block * const *,
                                    const float * const *, int, float * const *, int);
typedef void (*q4_0_panel_kernel_t)(int, const block_q4_0 * const *, const q4_0_column_pair * const *,
                                    const block_q8_0 * const *, int, float * const *, int);

static_assert(kKernelRowPairs == 2 && kKernelCols == 4, "the kernel tables below");

q8_0_panel_kernel_t q8_0_kernel_for(int rp, int c) {
    static const q8_0_panel_kernel_t t[2][4] = {
        {q8_0_panel_kernel<1, 1>, q8_0_panel_kernel<1, 2>, q8_0_panel_kernel<1, 3>, q8_0_panel_kernel<1, 4>},
        {q8_0_panel_kernel<2, 1>, q8_0_panel_kernel<2, 2>, q8_0_panel_kernel<2, 3>, q8_0_panel_kernel<2, 4>}};
    return t[rp - 1][c - 1];
}

q4_0_panel_kernel_t q4_0_kernel_for(int rp, int c) {
    static const q4_0_panel_kernel_t t[2][4] = {
        {q4_0_panel_kernel<1, 1>, q4_0_panel_kernel<1, 2>, q4_0_panel_kernel<1, 3>, q4_0_panel_kernel<1, 4>},
        {q4_0_panel_kernel<2, 1>, q4_0_panel_kernel<2, 2>, q4_0_panel_kernel<2, 3>, q4_0_panel_kernel<2, 4>}};
    return t[rp - 1][c - 1];
}

// The panel's rows, an odd last one paired with itself.
template <typename Block>
void panel_rows(int nr, const void * vx, size_t bx, const Block ** rows) {
    for (int r = 0; r < nr; ++r) rows[r] = reinterpret_cast<const Block *>(static_cast<const char *>(vx) + r * bx);
    rows[nr] = rows[nr - 1];
}

void q8_0_panel(int n, int nr, int nc, const void * vx, size_t bx, const void * const * vy, float * const * d,
                bool same_rows) {
    if (nr <= 0 || nc <= 0) return;
    const int nb = n / QK8_0;
    panel_buffers & b = buffers();
    const block_q8_0 * rows[lectern::vec::kPanelRows + 1];
    panel_rows(nr, vx, bx, rows);
    const int npairs = (nr + 1) / 2;
    float * xs = static_cast<float *>(b.row_scales.get(sizeof(float) * 2 * size_t(npairs) * nb + 64));
    for (int p = 0; p < npairs && !same_rows; ++p) {
        for (int i = 0; i < nb; ++i) {
            uint16_t h0, h1;
            std::memcpy(&h0, &rows[2 * p][i].scale, 2);
            std::memcpy(&h1, &rows[2 * p + 1][i].scale, 2);
            xs[(size_t(p) * nb + i) * 2] = half_bits_to_float(h0);
            xs[(size_t(p) * nb + i) * 2 + 1] = half_bits_to_float(h1);
        }
    }
    auto * cols = static_cast<q8_0_column_block *>(b.cols.get(sizeof(q8_0_column_block) * kKernelCols * size_t(nb) + 64));
    float * col_scales = static_cast<float *>(b.col_scales.get(sizeof(float) * kKernelCols * size_t(nb) + 64));
    for (int c0 = 0; c0 < nc; c0 += kKernelCols) {
        const int cn = nc - c0 < kKernelCols ? nc - c0 : kKernelCols;
        const q8_0_column_block * yb[kKernelCols];
        const float * ys[kKernelCols];
        float * dc[kKernelCols];
        for (int j = 0; j < cn; ++j) {
            q8_0_ready_column(static_cast<const block_q8_0 *>(vy[c0 + j]), nb, cols + size_t(j) * nb,
                              col_scales + size_t(j) * nb);
            yb[j] = cols + size_t(j) * nb;
            ys[j] = col_scales + size_t(j) * nb;
            dc[j] = d[c0 + j];
        }
        for (int r = 0; r < nr; r += 2 * kKernelRowPairs) {
            const int rn = nr - r < 2 * kKernelRowPairs ? nr - r : 2 * kKernelRowPairs;
            q8_0_kernel_for((rn + 1) / 2, cn)(nb, rows + r, xs + size_t(r / 2) * nb * 2, yb, ys, rn, dc, r);
        }
    }
}

void q4_0_panel(int n, int nr, int nc, const void * vx, size_t bx, const void * const * vy, float * const * d) {
    if (nr <= 0 || nc <= 0) return;
    const int nb = n / QK8_0;
    const int nq = nb / 4 * 4;
    panel_buffers & b = buffers();
    const block_q4_0 * rows[lectern::vec::kPanelRows + 1];
    panel_rows(nr, vx, bx, rows);
    const size_t col_pairs = size_t(nq / 2);
    auto * cols = static_cast<q4_0_column_pair *>(b.cols.get(sizeof(q4_0_column_pair) * kKernelCols * col_pairs + 64));
    for (int c0 = 0; c0 < nc; c0 += kKernelCols) {
        const int cn = nc - c0 < kKernelCols ? nc - c0 : kKernelCols;
        const q4_0_column_pair * yp[kKernelCols];
        const block_q8_0 * y[kKernelCols];
        float * dc[kKernelCols];
        for (int j = 0; j < cn; ++j) {
            y[j] = static_cast<const block_q8_0 *>(vy[c0 + j]);
            q4_0_ready_column(y[j], nq, cols + j * col_pairs);
            yp[j] = cols + j * col_pairs;
            dc[j] = d[c0 + j];
        }
        for (int r = 0; r < nr; r += 2 * kKernelRowPairs) {
            const int rn = nr - r < 2 * kKernelRowPairs ? nr - r : 2 * kKernelRowPairs;
            q4_0_kernel_for((rn + 1) / 2, cn)(nb, rows + r, yp, y, rn, dc, r);
        }
    }
}

// A tile of four columns as two of two, which keep their sums in registers.
template <void (*Tile)(int, float *, size_t, const void *, size_t, const void * const *)>
void four_columns(int n, float * s, size_t ldc, const void * vx, size_t bx, const void * const * vy) {
    Tile(n, s, ldc, vx, bx, vy);
    Tile(n, s + 2 * ldc, ldc, vx, bx, vy + 2);
}

}  // namespace

void vec_dot_q4_K_q8_K_tile_4x4_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy) {
    four_columns<q4_K_tile<4, 2>>(n, s, ldc, vx, bx, vy);
}
void vec_dot_q4_K_q8_K_tile_8x1_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy) {
    q4_K_tile<8, 1>(n, s, ldc, vx, bx, vy);
}
void vec_dot_q4_K_q8_K_tile_1x4_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy) {
    q4_K_tile<1, 4>(n, s, ldc, vx, bx, vy);
}
void vec_dot_q6_K_q8_K_tile_4x4_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy) {
    four_columns<q6_K_tile<4, 2>>(n, s, ldc, vx, bx, vy);
}
void vec_dot_q6_K_q8_K_tile_8x1_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy) {
    q6_K_tile<8, 1>(n, s, ldc, vx, bx, vy);
}
void vec_dot_q6_K_q8_K_tile_1x4_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy) {
    q6_K_tile<1, 4>(n, s, ldc, vx, bx, vy);
}

void vec_dot_q8_0_q8_0_tile_4x4_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy) {
    q8_0_tile<4, 4, false>(n, s, ldc, vx, bx, vy);
}
void vec_dot_q8_0_q8_0_tile_8x1_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy) {
    q8_0_tile<8, 1, true>(n, s, ldc, vx, bx, vy);
}
void vec_dot_q8_0_q8_0_tile_8x1_last_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                            const void * const * vy) {
    q8_0_tile<8, 1, false>(n, s, ldc, vx, bx, vy);
}
void vec_dot_q8_0_q8_0_tile_1x4_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy) {
    q8_0_tile<1, 4, false>(n, s, ldc, vx, bx, vy);
}

void vec_dot_q4_0_q8_0_tile_4x4_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy) {
    q4_0_tile<4, 4, false>(n, s, ldc, vx, bx, vy);
}
void vec_dot_q4_0_q8_0_tile_8x1_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy) {
    q4_0_tile<8, 1, true>(n, s, ldc, vx, bx, vy);
}
void vec_dot_q4_0_q8_0_tile_8x1_last_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                            const void * const * vy) {
    q4_0_tile<8, 1, false>(n, s, ldc, vx, bx, vy);
}
void vec_dot_q4_0_q8_0_tile_1x4_avx512(int n, float * s, size_t ldc, const void * vx, size_t bx,
                                       const void * const * vy) {
    q4_0_tile<1, 4, false>(n, s, ldc, vx, bx, vy);
}

void vec_dot_q8_0_q8_0_panel_avx512(int n, int nr, int nc, const void * vx, size_t bx, const void * const * vy,
                                    float * const * d, bool same_rows) {
    q8_0_panel(n, nr, nc, vx, bx, vy, d, same_rows);
}
void vec_dot_q4_0_q8_0_panel_avx512(int n, int nr, int nc, const void * vx, size_t bx, const void * const * vy,
                                    float * const * d, bool) {
    q4_0_panel(n, nr, nc, vx, bx, vy, d);
}

}  // namespace lectern::core

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
