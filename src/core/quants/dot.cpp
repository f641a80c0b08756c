// Dot products of a block-quantized weight row with an activation row (AVX2 + FMA).
//
// All kernels share one rounding order: per block, eight exact 32-bit lane sums (lane l holds the
// products at positions 4l..4l+3 of every 32-value group), each added to its own float lane with a
// fused multiply-add by the block's combined scale; the eight lanes are reduced at the end as
// ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)). q4_0 alone takes its blocks in pairs, one per
// register half (dot_tiles.h), with the same final reduction.
#include <immintrin.h>

#include "core/quants/dot_tiles.h"
#include "core/quants/k_scales.h"
#include "core/quants/quants.h"
#include "core/quants/simd.h"

namespace lectern::core {

using namespace simd;
using namespace k_scales;

namespace {

inline float f16(uint16_t h) { return half_to_float(h); }

}  // namespace

namespace {

// Codes 0 ... 15, or 0 ... 31 with the fifth bit (kFifth, q5_0), with the offset 8 or 16 taken off.
// q4_0 itself goes through the two-blocks-per-register tiles.
template <typename Block, bool kFifth>
inline void vec_dot_offset_q8_0(int n, float * s, const void * vx, const void * vy) {
    const int nb = n / QK8_0;
    const Block * x = static_cast<const Block *>(vx);
    const block_q8_0 * y = static_cast<const block_q8_0 *>(vy);
    __m256 acc = _mm256_setzero_ps();
    // The offset of q5_0 is also the mask of its fifth bit.
    const __m256i off = _mm256_set1_epi8(kFifth ? 0x10 : 8);
    for (int i = 0; i < nb; ++i) {
        const __m256 d = _mm256_set1_ps(f16(x[i].scale) * f16(y[i].scale));
        __m256i qx = bytes_from_nibbles_32_bcast(x[i].codes);
        if constexpr (kFifth) qx = _mm256_or_si256(qx, _mm256_and_si256(bytes_from_bits_32(x[i].high_bits), off));
        const __m256i qy = loadu256(y[i].codes);
        // (c - off) * y = c * y - off * y, both exact in the 16-bit pair sums.
        const __m256i p16 = _mm256_sub_epi16(_mm256_maddubs_epi16(qx, qy), _mm256_maddubs_epi16(off, qy));
        const __m256 q = _mm256_cvtepi32_ps(_mm256_madd_epi16(p16, _mm256_set1_epi16(1)));
        acc = _mm256_fmadd_ps(d, q, acc);
    }
    *s = hsum_float_8(acc);
}

// q4_1 and q5_1 (kFifth): unsigned codes, the minimum times the activation sum added apart.
template <typename Block, bool kFifth>
inline void vec_dot_min_q8_1(int n, float * s, const void * vx, const void * vy) {
    const int nb = n / QK8_1;
    const Block * x = static_cast<const Block *>(vx);
    const block_q8_1 * y = static_cast<const block_q8_1 *>(vy);
    __m256 acc = _mm256_setzero_ps();
    float summs = 0.0f;
    const __m256i bit4 = _mm256_set1_epi8(0x10);
    for (int i = 0; i < nb; ++i) {
        const float m = f16(x[i].min);
        summs = summs + m * y[i].sum;
        const __m256 d = _mm256_set1_ps(f16(x[i].scale) * y[i].scale);
        __m256i qx = bytes_from_nibbles_32_bcast(x[i].codes);
        if constexpr (kFifth) qx = _mm256_or_si256(qx, _mm256_and_si256(bytes_from_bits_32(x[i].high_bits), bit4));
        const __m256i qy = loadu256(y[i].codes);
        acc = _mm256_fmadd_ps(d, _mm256_cvtepi32_ps(mul_sum_us8_pairs(qx, qy)), acc);
    }
    *s = hsum_float_8(acc) + summs;
}

}  // namespace

void vec_dot_q4_0_q8_0(int n, float * s, const void * vx, const void * vy) {
    vec_dot_q4_0_q8_0_tile<1, 1>(n, s, 0, vx, 0, &vy);
}
void vec_dot_q5_0_q8_0(int n, float * s, const void * vx, const void * vy) {
    vec_dot_offset_q8_0<block_q5_0, true>(n, s, vx, vy);
}
void vec_dot_q4_1_q8_1(int n, float * s, const void * vx, const void * vy) {
    vec_dot_min_q8_1<block_q4_1, false>(n, s, vx, vy);
}
void vec_dot_q5_1_q8_1(int n, float * s, const void * vx, const void * vy) {
    vec_dot_min_q8_1<block_q5_1, true>(n, s, vx, vy);
}

void vec_dot_q8_0_q8_0(int n, float * s, const void * vx, const void * vy) {
    const int nb = n / QK8_0;
    const block_q8_0 * x = static_cast<const block_q8_0 *>(vx);
    const block_q8_0 * y = static_cast<const block_q8_0 *>(vy);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const __m256 d = _mm256_set1_ps(f16(x[i].scale) * f16(y[i].scale));
        const __m256i qx = loadu256(x[i].codes);
        const __m256i qy = loadu256(y[i].codes);
        acc = _mm256_fmadd_ps(d, _mm256_cvtepi32_ps(mul_sum_i8_pairs(qx, qy)), acc);
    }
    *s = hsum_float_8(acc);
}

void vec_dot_q2_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    const int nb = n / QK_K;
    const block_q2_K * x = static_cast<const block_q2_K *>(vx);
    const block_q8_K * y = static_cast<const block_q8_K *>(vy);
    const __m256i m3 = _mm256_set1_epi8(3);
    const __m128i m4 = _mm_set1_epi8(0xF);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = y[i].scale * f16(x[i].scale);
        const float dmin = -y[i].scale * f16(x[i].min_scale);
        const __m128i mins_and_scales = loadu128(x[i].sub_scales);
        const __m128i scales8 = _mm_and_si128(mins_and_scales, m4);
        const __m128i mins8 = _mm_and_si128(_mm_srli_epi16(mins_and_scales, 4), m4);
        const __m256i mins = _mm256_cvtepi8_epi16(mins8);
        const __m256i prod = _mm256_madd_epi16(mins, loadu256(y[i].block_sums));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(dmin), _mm256_cvtepi32_ps(prod), acc);

        const __m256i all_scales = _mm256_cvtepi8_epi16(scales8);
        const scale_halves half_scales = split_scale_halves(all_scales);
        __m256i sumi = _mm256_setzero_si256();
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            const __m256i q2bits = loadu256(x[i].codes + 32 * h);
#pragma GCC unroll 4
            for (int kk = 0; kk < 4; ++kk) {
                const __m256i q = _mm256_and_si256(_mm256_srli_epi16(q2bits, 2 * kk), m3);
                const __m256i qy = loadu256(y[i].codes + 128 * h + 32 * kk);
                const __m256i sc = _mm256_shuffle_epi8(half_scales.h[h], group_scale_mask(kk));
                const __m256i p = _mm256_madd_epi16(_mm256_maddubs_epi16(q, qy), sc);
                sumi = _mm256_add_epi32(sumi, p);
            }
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = hsum_float_8(acc);
}

void vec_dot_q3_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    const int nb = n / QK_K;
    const block_q3_K * x = static_cast<const block_q3_K *>(vx);
    const block_q8_K * y = static_cast<const block_q8_K *>(vy);
    constexpr uint32_t kmask1 = 0x03030303, kmask2 = 0x0f0f0f0f;
    const __m256i m3 = _mm256_set1_epi8(3);
    const __m256i m1 = _mm256_set1_epi8(1);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = y[i].scale * f16(x[i].scale);
        uint32_t aux[4];
        std::memcpy(aux, x[i].sub_scales, 12);
        const uint32_t tmp = aux[2];
        aux[2] = ((aux[0] >> 4) & kmask2) | (((tmp >> 4) & kmask1) << 4);
        aux[3] = ((aux[1] >> 4) & kmask2) | (((tmp >> 6) & kmask1) << 4);
        aux[0] = (aux[0] & kmask2) | (((tmp >> 0) & kmask1) << 4);
        aux[1] = (aux[1] & kmask2) | (((tmp >> 2) & kmask1) << 4);
        const __m128i scales8 = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(aux)),
                                             _mm_set1_epi8(32));
        const __m256i all_scales = _mm256_cvtepi8_epi16(scales8);
        const scale_halves half_scales = split_scale_halves(all_scales);
        const __m256i hbits = loadu256(x[i].high_mask);
        __m256i sumi = _mm256_setzero_si256();
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            const __m256i q2bits = loadu256(x[i].codes + 32 * h);
#pragma GCC unroll 4
            for (int kk = 0; kk < 4; ++kk) {
                const int g = 4 * h + kk;
                const __m256i q = _mm256_and_si256(_mm256_srli_epi16(q2bits, 2 * kk), m3);
                const __m256i hb = _mm256_and_si256(_mm256_srli_epi16(hbits, g), m1);
                const __m256i off4 = _mm256_slli_epi16(_mm256_xor_si256(hb, m1), 2);  // 4 where the bit is clear
                const __m256i qy = loadu256(y[i].codes + 32 * g);
                const __m256i p16 = _mm256_sub_epi16(_mm256_maddubs_epi16(q, qy), _mm256_maddubs_epi16(off4, qy));
                const __m256i sc = _mm256_shuffle_epi8(half_scales.h[h], group_scale_mask(kk));
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(p16, sc));
            }
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = hsum_float_8(acc);
}

namespace {

// sum_j scale_j * (codes of sub-block j . activations) over the eight 32-value sub-blocks of a
// q4_K super-block, or with kFifth of a q5_K one, whose fifth bits sit at bit j of high_bits[l].
template <bool kFifth>
inline __m256i sum_scaled_codes_q4_K(const uint8_t * codes, const uint8_t * high_bits, const int8_t * qy,
                                     __m256i mins_and_scales) {
    const __m256i m4 = _mm256_set1_epi8(0xF);
    const __m256i m1 = _mm256_set1_epi8(1);
    const __m128i sc128 = _mm256_castsi256_si128(mins_and_scales);
    const __m256i scales = _mm256_set_m128i(sc128, sc128);
    __m256i hbits = _mm256_setzero_si256();
    if constexpr (kFifth) hbits = loadu256(high_bits);
    __m256i sumi = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int p = 0; p < 4; ++p) {
        const __m256i q4bits = loadu256(codes + 32 * p);
        __m256i lo = _mm256_and_si256(q4bits, m4);
        __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q4bits, 4), m4);
        if constexpr (kFifth) {
            const __m256i h_lo = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hbits, 2 * p), m1), 4);
            const __m256i h_hi = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hbits, 2 * p + 1), m1), 4);
            lo = _mm256_or_si256(lo, h_lo);
            hi = _mm256_or_si256(hi, h_hi);
        }
        const __m256i qy_lo = loadu256(qy + 64 * p);
        const __m256i qy_hi = loadu256(qy + 64 * p + 32);
        const __m256i sc_lo = _mm256_shuffle_epi8(scales, broadcast_scale_mask(2 * p));
        const __m256i sc_hi = _mm256_shuffle_epi8(scales, broadcast_scale_mask(2 * p + 1));
        const __m256i p_lo = _mm256_madd_epi16(_mm256_maddubs_epi16(lo, qy_lo), sc_lo);
        const __m256i p_hi = _mm256_madd_epi16(_mm256_maddubs_epi16(hi, qy_hi), sc_hi);
        sumi = _mm256_add_epi32(sumi, _mm256_add_epi32(p_lo, p_hi));
    }
    return sumi;
}

}  // namespace

namespace {

// What the multi-row kernels fetch ahead: the R rows after the kernel's own, as the one span of
// memory they are, front to back, at the pace the kernel reads its own rows (kBytes of each row
// per super-block). One sequential stream keeps the memory system streaming where R separate
// short ones, one per row, would each start cold; and it takes fewer fetch instructions.
template <int R, size_t kBytes>
struct span_fetch {
    static constexpr size_t kStep = R * kBytes;
    static constexpr int kLines = static_cast<int>((kStep + 63) / 64);
    const char * ahead;
    span_fetch(const void * rows, size_t bx) : ahead(static_cast<const char *>(rows) + R * bx) {}
    __attribute__((always_inline)) void step() {
#pragma GCC unroll 16
        for (int l = 0; l < kLines; ++l) _mm_prefetch(ahead + 64 * l, _MM_HINT_T0);
        ahead += kStep;
    }
};

// R rows (at vx + r * bx bytes) against one column: s[r] with the bits of the single dot
// product, which is R = 1. The rows go through each super-block together, so that their
// independent chains overlap; with kPrefetch the R rows after them are fetched meanwhile.
template <int R, bool kPrefetch>
void q4_K_rows(int n, float * s, const void * vx, size_t bx, const void * vy) {
    const int nb = n / QK_K;
    const block_q8_K * y = static_cast<const block_q8_K *>(vy);
    const block_q4_K * x[R];
    __m256 acc[R];
    __m128 acc_m[R];
    for (int r = 0; r < R; ++r) {
        x[r] = reinterpret_cast<const block_q4_K *>(static_cast<const char *>(vx) + r * bx);
        acc[r] = _mm256_setzero_ps();
        acc_m[r] = _mm_setzero_ps();
    }
    span_fetch<R, sizeof(block_q4_K)> fetch(vx, bx);
    for (int i = 0; i < nb; ++i) {
        if (kPrefetch) fetch.step();
        // The column's part, the same for every row.
        const __m128i ysums = sub_block_sums_32(y[i]);
        const float ys = y[i].scale;
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const float d = ys * f16(x[r][i].scale);
            const float dmin = -ys * f16(x[r][i].min_scale);
            const __m256i mins_and_scales = unpack_scales_mins_16(x[r][i].sub_scales);
            const __m128i prod = _mm_madd_epi16(_mm256_extracti128_si256(mins_and_scales, 1), ysums);
            acc_m[r] = _mm_fmadd_ps(_mm_set1_ps(dmin), _mm_cvtepi32_ps(prod), acc_m[r]);
            const __m256i sumi = sum_scaled_codes_q4_K<false>(x[r][i].codes, nullptr, y[i].codes, mins_and_scales);
            acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc[r]);
        }
    }
    for (int r = 0; r < R; ++r) s[r] = hsum_float_4(acc_m[r]) + hsum_float_8(acc[r]);
}

}  // namespace

void vec_dot_q4_K_q8_K(int n, float * s, const void * vx, const void * vy) { q4_K_rows<1, false>(n, s, vx, 0, vy); }

void vec_dot_q4_K_q8_K_rows4(int n, float * s, size_t, const void * vx, size_t bx, const void * const * vy) {
    q4_K_rows<4, true>(n, s, vx, bx, vy[0]);
}

void vec_dot_q4_K_q8_K_rows4_last(int n, float * s, size_t, const void * vx, size_t bx, const void * const * vy) {
    q4_K_rows<4, false>(n, s, vx, bx, vy[0]);
}

namespace {

// One q4_K row (vx) against C columns (vy[c]): s[c * ldc] with the bits of the single dot
// product. The row's codes and scales are unpacked once per super-block for all the columns;
// each column keeps its own sums, in the single dot product's order.
template <int C>
void q4_K_cols(int n, float * s, size_t ldc, const void * vx, const void * const * vy) {
    const int nb = n / QK_K;
    const block_q4_K * x = static_cast<const block_q4_K *>(vx);
    const block_q8_K * y[C];
    __m256 acc[C];
    __m128 acc_m[C];
    for (int c = 0; c < C; ++c) {
        y[c] = static_cast<const block_q8_K *>(vy[c]);
        acc[c] = _mm256_setzero_ps();
        acc_m[c] = _mm_setzero_ps();
    }
    const __m256i m4 = _mm256_set1_epi8(0xF);
    for (int i = 0; i < nb; ++i) {
        const float xd = f16(x[i].scale), xmin = f16(x[i].min_scale);
        const __m256i mins_and_scales = unpack_scales_mins_16(x[i].sub_scales);
        const __m128i mins = _mm256_extracti128_si256(mins_and_scales, 1);
        const __m128i sc128 = _mm256_castsi256_si128(mins_and_scales);
        const __m256i scales = _mm256_set_m128i(sc128, sc128);
        __m256i sumi[C];
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            const float ys = y[c][i].scale;
            const float dmin = -ys * xmin;
            const __m128i prod = _mm_madd_epi16(mins, sub_block_sums_32(y[c][i]));
            acc_m[c] = _mm_fmadd_ps(_mm_set1_ps(dmin), _mm_cvtepi32_ps(prod), acc_m[c]);
            sumi[c] = _mm256_setzero_si256();
        }
#pragma GCC unroll 4
        for (int p = 0; p < 4; ++p) {
            const __m256i q4bits = loadu256(x[i].codes + 32 * p);
            const __m256i lo = _mm256_and_si256(q4bits, m4);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q4bits, 4), m4);
            const __m256i sc_lo = _mm256_shuffle_epi8(scales, broadcast_scale_mask(2 * p));
            const __m256i sc_hi = _mm256_shuffle_epi8(scales, broadcast_scale_mask(2 * p + 1));
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) {
                const __m256i p_lo = _mm256_madd_epi16(_mm256_maddubs_epi16(lo, loadu256(y[c][i].codes + 64 * p)), sc_lo);
                const __m256i p_hi =
                    _mm256_madd_epi16(_mm256_maddubs_epi16(hi, loadu256(y[c][i].codes + 64 * p + 32)), sc_hi);
                sumi[c] = _mm256_add_epi32(sumi[c], _mm256_add_epi32(p_lo, p_hi));
            }
        }
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            const float d = y[c][i].scale * xd;
            acc[c] = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi[c]), acc[c]);
        }
    }
    for (int c = 0; c < C; ++c) s[c * ldc] = hsum_float_4(acc_m[c]) + hsum_float_8(acc[c]);
}

}  // namespace

void vec_dot_q4_K_q8_K_tile_4x4(int n, float * s, size_t ldc, const void * vx, size_t bx, const void * const * vy) {
    for (int r = 0; r < 4; ++r) q4_K_cols<4>(n, s + r, ldc, static_cast<const char *>(vx) + r * bx, vy);
}

void vec_dot_q4_K_q8_K_tile_1x4(int n, float * s, size_t ldc, const void * vx, size_t, const void * const * vy) {
    q4_K_cols<4>(n, s, ldc, vx, vy);
}

void vec_dot_q5_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    const int nb = n / QK_K;
    const block_q5_K * x = static_cast<const block_q5_K *>(vx);
    const block_q8_K * y = static_cast<const block_q8_K *>(vy);
    __m256 acc = _mm256_setzero_ps();
    float summs = 0.0f;
    for (int i = 0; i < nb; ++i) {
        const float d = y[i].scale * f16(x[i].scale);
        const float dmin = -y[i].scale * f16(x[i].min_scale);
        const __m256i mins_and_scales = unpack_scales_mins_16(x[i].sub_scales);
        const __m128i prod = _mm_madd_epi16(_mm256_extracti128_si256(mins_and_scales, 1), sub_block_sums_32(y[i]));
        __m128i t = _mm_add_epi32(prod, _mm_unpackhi_epi64(prod, prod));
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 1));
        summs = summs + dmin * static_cast<float>(_mm_cvtsi128_si32(t));
        const __m256i sumi = sum_scaled_codes_q4_K<true>(x[i].codes, x[i].high_bits, y[i].codes, mins_and_scales);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = hsum_float_8(acc) + summs;
}

namespace {

// Half h of a q6_K super-block's codes: the low four bits of its four groups of 32 values, and
// the two high bits of every value (group kk's at bits 2kk of each byte of qh).
struct q6_K_half_codes {
    __m256i low[4];
    __m256i qh;
};

__attribute__((always_inline)) inline q6_K_half_codes q6_K_half(const block_q6_K & xb, int h, __m256i m4) {
    const __m256i q4a = loadu256(xb.low_bits + 64 * h);
    const __m256i q4b = loadu256(xb.low_bits + 64 * h + 32);
    return {{_mm256_and_si256(q4a, m4), _mm256_and_si256(q4b, m4), _mm256_and_si256(_mm256_srli_epi16(q4a, 4), m4),
             _mm256_and_si256(_mm256_srli_epi16(q4b, 4), m4)},
            loadu256(xb.high_bits + 32 * h)};
}

// The six-bit codes (0 ... 63) of group kk of the half.
__attribute__((always_inline)) inline __m256i q6_K_group(const q6_K_half_codes & u, int kk, __m256i m3) {
    const __m256i high = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(u.qh, 2 * kk), m3), 4);
    return _mm256_or_si256(u.low[kk], high);
}

template <int R, bool kPrefetch>
void q6_K_rows(int n, float * s, const void * vx, size_t bx, const void * vy) {
    const int nb = n / QK_K;
    const block_q8_K * y = static_cast<const block_q8_K *>(vy);
    const __m256i m4 = _mm256_set1_epi8(0xF);
    const __m256i m3 = _mm256_set1_epi8(3);
    const __m256i m32 = _mm256_set1_epi8(32);
    const block_q6_K * x[R];
    __m256 acc[R];
    for (int r = 0; r < R; ++r) {
        x[r] = reinterpret_cast<const block_q6_K *>(static_cast<const char *>(vx) + r * bx);
        acc[r] = _mm256_setzero_ps();
    }
    span_fetch<R, sizeof(block_q6_K)> fetch(vx, bx);
    for (int i = 0; i < nb; ++i) {
        if (kPrefetch) fetch.step();
        // 32 * y in exact 16-bit pair sums, the offset of every row's codes: once for all rows.
        __m256i off[8];
#pragma GCC unroll 8
        for (int g = 0; g < 8; ++g) off[g] = _mm256_maddubs_epi16(m32, loadu256(y[i].codes + 32 * g));
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const block_q6_K & xb = x[r][i];
            const float d = f16(xb.scale) * y[i].scale;
            const __m256i all_scales = _mm256_cvtepi8_epi16(loadu128(xb.sub_scales));
            const scale_halves half_scales = split_scale_halves(all_scales);
            __m256i sumi = _mm256_setzero_si256();
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                const q6_K_half_codes u = q6_K_half(xb, h, m4);
#pragma GCC unroll 4
                for (int kk = 0; kk < 4; ++kk) {
                    const __m256i q = q6_K_group(u, kk, m3);
                    const __m256i qy = loadu256(y[i].codes + 128 * h + 32 * kk);
                    const __m256i p16 = _mm256_sub_epi16(_mm256_maddubs_epi16(q, qy), off[4 * h + kk]);
                    const __m256i sc = _mm256_shuffle_epi8(half_scales.h[h], group_scale_mask(kk));
                    sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(p16, sc));
                }
            }
            acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc[r]);
        }
    }
    for (int r = 0; r < R; ++r) s[r] = hsum_float_8(acc[r]);
}

// One q6_K row (vx) against C columns (vy[c]): s[c * ldc] with the bits of the single dot
// product, the row's codes and scales unpacked once per super-block for all the columns.
template <int C>
void q6_K_cols(int n, float * s, size_t ldc, const void * vx, const void * const * vy) {
    const int nb = n / QK_K;
    const block_q6_K * x = static_cast<const block_q6_K *>(vx);
    const block_q8_K * y[C];
    __m256 acc[C];
    for (int c = 0; c < C; ++c) {
        y[c] = static_cast<const block_q8_K *>(vy[c]);
        acc[c] = _mm256_setzero_ps();
    }
    const __m256i m4 = _mm256_set1_epi8(0xF);
    const __m256i m3 = _mm256_set1_epi8(3);
    const __m256i m32 = _mm256_set1_epi8(32);
    for (int i = 0; i < nb; ++i) {
        const block_q6_K & xb = x[i];
        const __m256i all_scales = _mm256_cvtepi8_epi16(loadu128(xb.sub_scales));
        const scale_halves half_scales = split_scale_halves(all_scales);
        __m256i sumi[C];
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) sumi[c] = _mm256_setzero_si256();
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            const q6_K_half_codes u = q6_K_half(xb, h, m4);
#pragma GCC unroll 4
            for (int kk = 0; kk < 4; ++kk) {
                const __m256i q = q6_K_group(u, kk, m3);
                const __m256i sc = _mm256_shuffle_epi8(half_scales.h[h], group_scale_mask(kk));
#pragma GCC unroll 8
                for (int c = 0; c < C; ++c) {
                    const __m256i qy = loadu256(y[c][i].codes + 128 * h + 32 * kk);
                    const __m256i p16 = _mm256_sub_epi16(_mm256_maddubs_epi16(q, qy), _mm256_maddubs_epi16(m32, qy));
                    sumi[c] = _mm256_add_epi32(sumi[c], _mm256_madd_epi16(p16, sc));
                }
            }
        }
        const float xd = f16(xb.scale);
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            const float d = xd * y[c][i].scale;
            acc[c] = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi[c]), acc[c]);
        }
    }
    for (int c = 0; c < C; ++c) s[c * ldc] = hsum_float_8(acc[c]);
}

}  // namespace

void vec_dot_q6_K_q8_K_tile_4x4(int n, float * s, size_t ldc, const void * vx, size_t bx, const void * const * vy) {
    for (int r = 0; r < 4; ++r) q6_K_cols<4>(n, s + r, ldc, static_cast<const char *>(vx) + r * bx, vy);
}

void vec_dot_q6_K_q8_K_tile_1x4(int n, float * s, size_t ldc, const void * vx, size_t, const void * const * vy) {
    q6_K_cols<4>(n, s, ldc, vx, vy);
}

void vec_dot_q6_K_q8_K(int n, float * s, const void * vx, const void * vy) { q6_K_rows<1, false>(n, s, vx, 0, vy); }

void vec_dot_q6_K_q8_K_rows4(int n, float * s, size_t, const void * vx, size_t bx, const void * const * vy) {
    q6_K_rows<4, true>(n, s, vx, bx, vy[0]);
}

void vec_dot_q6_K_q8_K_rows4_last(int n, float * s, size_t, const void * vx, size_t bx, const void * const * vy) {
    q6_K_rows<4, false>(n, s, vx, bx, vy[0]);
}

}  // namespace lectern::core
