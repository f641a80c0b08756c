// Reference quantizers and dequantizers of the 256-value super-block types. Every type fits its
// sub-blocks, quantizes the sub-block scales into small fields with half-precision super-scales,
// then requantizes every value against the scales as stored so codes match what is rebuilt.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/quants/quants.h"
#include "core/quants/pack.h"
#include "core/quants/search.h"

namespace lectern::core {

// Converts rows of floats to arrays of block records and back, one record per QK_K values with
// nothing carried between records; k / QK_K truncates, so a tail shorter than a record is not
// processed. The q2 to q6 quantizers run in stages: a search fits a float scale (and an offset) to
// each sub-block, the largest of these sets the super-scale, and a store or pack helper turns the
// scratch array L into the final codes. Offsets are kept as nonnegative numbers and subtracted on
// decoding, while types without an offset use biased codes and scales that may be negative. q8_K
// skips the search: it has one float scale for the whole record plus a sum for each 16 codes.
void quantize_row_q2_K_reference(const float * x, block_q2_K * y, int k) {
    const int nb = k / QK_K;
    uint8_t L[QK_K];
    float weights[16];
    float mins[QK_K / 16], scales[QK_K / 16];
    for (int i = 0; i < nb; ++i, x += QK_K) {
        float max_scale = 0.0f, max_min = 0.0f;
        for (int j = 0; j < QK_K / 16; ++j) {
            // Weighting by magnitude makes an error on a large value cost more than the same error
            // on a small one; exact zeros carry no weight in the fit.
            for (int l = 0; l < 16; ++l) weights[l] = std::fabs(x[16 * j + l]);
            // Codes run 0 ... 3. With these arguments the search tries 16 step sizes whose
            // numerators go from 2.5 to 4.0 in tenths, judged by absolute error.
            scales[j] = search_scale_min(16, 3, x + 16 * j, weights, L + 16 * j, &mins[j], -0.5f, 0.1f, 15,
                                         scale_error::absolute);
            if (scales[j] > max_scale) max_scale = scales[j];
            if (mins[j] > max_min) max_min = mins[j];
        }
        if (max_scale > 0.0f) {
            // The largest scale maps to 15, the top of a 4-bit field. With max_scale 0.3, iscale
            // is 50, so a scale of 0.1 is stored as 5 and rebuilt as 5 * 0.02 = 0.1.
            const float iscale = 15.0f / max_scale;
            for (int j = 0; j < QK_K / 16; ++j) {
                // Plain assignment sets the whole byte and clears its upper half, which the offset
                // step below relies on when it ORs its bits in. Keep the scales before the
                // offsets.
                y[i].sub_scales[j] = static_cast<uint8_t>(round_nearest_even(iscale * scales[j]));
            }
            y[i].scale = float_to_half(max_scale / 15.0f);
        } else {
            std::memset(y[i].sub_scales, 0, sizeof y[i].sub_scales);
            y[i].scale = float_to_half(0.0f);
        }
        if (max_min > 0.0f) {
            const float iscale = 15.0f / max_min;
            for (int j = 0; j < QK_K / 16; ++j) {
                const int l = round_nearest_even(iscale * mins[j]);
                // The search returns offsets of zero or more and max_min bounds them, so l is 0
                // ... 15 and fits the upper four bits. If no offset is positive, this loop is
                // skipped and those bits stay zero.
                y[i].sub_scales[j] = static_cast<uint8_t>(y[i].sub_scales[j] | (l << 4));
            }
            y[i].min_scale = float_to_half(max_min / 15.0f);
        } else {
            y[i].min_scale = float_to_half(0.0f);
        }
        const uint8_t * sub_scales = y[i].sub_scales;
        // Must come after both super-scales and all sub_scales bytes are written, since the codes
        // have to match the rounded scales. The callback splits a byte into scale (low half) and
        // offset (high half), the same split the dequantizer uses.
        store_codes_q2_K(x, y[i],
                         [sub_scales](int j, int & sc, int & m) {
                             sc = sub_scales[j] & 0xF;
                             m = sub_scales[j] >> 4;
                         },
                         L);
    }
}

void quantize_row_q3_K_reference(const float * x, block_q3_K * y, int k) {
    const int nb = k / QK_K;
    uint8_t L[QK_K];
    float scales[QK_K / 16];
    for (int i = 0; i < nb; ++i, x += QK_K) {
        for (int j = 0; j < QK_K / 16; ++j) scales[j] = refine_scale_signed(x + 16 * j, L + 16 * j);
        // The result keeps its sign, because sub-block scales can be negative here; a plain
        // maximum would miss a large negative scale.
        const float max_scale = signed_absmax(scales, QK_K / 16);
        if (max_scale != 0.0f) {
            // The negative numerator sends the scale of largest magnitude to -32, the longer end
            // of the 6-bit range. For max_scale 0.64, iscale is -50, the stored field is -32 + 32
            // = 0, and decoding gives (0 - 32) * -0.02 = 0.64.
            const float iscale = -32.0f / max_scale;
            store_scales_q3_K(y[i], [&scales, iscale](int j) {
                const int8_t l8 = static_cast<int8_t>(round_nearest_even(iscale * scales[j]));
                // A scale as large as the maximum but of opposite sign rounds to +32, which has no
                // code, hence the clamp to 31. Adding 32 gives an unsigned field of 0 ... 63.
                return clampi(l8, -32, 31) + 32;
            });
            y[i].scale = float_to_half(1.0f / iscale);
        } else {
            std::memset(y[i].sub_scales, 0, sizeof y[i].sub_scales);
            // A zero field decodes to -32 after the bias is removed, so it is the zero super-scale
            // that makes the block decode to zeros.
            y[i].scale = float_to_half(0.0f);
        }
        store_codes_q3_K(x, y[i], L);
    }
}

namespace {

// Shared body of q4_K and q5_K: fits the eight sub-blocks, stores the 6-bit scales and the
// super-scales, and leaves the requantized codes (0 ... nmax) in L.
template <typename Block>
void quantize_super_block_scale_min(const float * x, Block & y, uint8_t * L, int nmax, float rmin, int nstep) {
    float weights[32];
    float mins[QK_K / 32], scales[QK_K / 32];
    float max_scale = 0.0f, max_min = 0.0f;
    for (int j = 0; j < QK_K / 32; ++j) {
        float sum_x2 = 0.0f;
        for (int l = 0; l < 32; ++l) sum_x2 += x[32 * j + l] * x[32 * j + l];
        // Root mean square of the sub-block (0.03125 is 1/32). Added to each magnitude, it keeps
        // small values from being ignored: with a root mean square of 1, values 0 and 3 get
        // weights 1 and 4.
        const float av_x = std::sqrt(sum_x2 * 0.03125f);
        for (int l = 0; l < 32; ++l) weights[l] = av_x + std::fabs(x[32 * j + l]);
        scales[j] = search_scale_min(32, nmax, x + 32 * j, weights, L + 32 * j, &mins[j], rmin, 0.1f, nstep,
                                     scale_error::squared);
        if (scales[j] > max_scale) max_scale = scales[j];
        if (mins[j] > max_min) max_min = mins[j];
    }
    store_scale_min_K(x, scales, mins, max_scale, max_min, nmax, y, L);
}

}  // namespace

void quantize_row_q4_K_reference(const float * x, block_q4_K * y, int k) {
    const int nb = k / QK_K;
    uint8_t L[QK_K];
    for (int i = 0; i < nb; ++i, x += QK_K) {
        // Tries step numerators from 14.0 to 16.0 in tenths. L holds its final codes only once
        // this returns, so packing has to follow it.
        quantize_super_block_scale_min(x, y[i], L, 15, -1.0f, 20);
        pack_codes_q4_K(L, y[i]);
    }
}

void quantize_row_q5_K_reference(const float * x, block_q5_K * y, int k) {
    const int nb = k / QK_K;
    uint8_t L[QK_K];
    for (int i = 0; i < nb; ++i, x += QK_K) {
        // Here the numerators run from 30.5 to 32.0, again in tenths, around the top code 31.
        quantize_super_block_scale_min(x, y[i], L, 31, -0.5f, 15);
        pack_codes_q5_K(L, y[i]);
    }
}

void quantize_row_q6_K_reference(const float * x, block_q6_K * y, int k) {
    const int nb = k / QK_K;
    uint8_t L[QK_K];
    float scales[QK_K / 16];
    for (int i = 0; i < nb; ++i, x += QK_K) {
        for (int j = 0; j < QK_K / 16; ++j) {
            // With null weights the search uses each value's square as its weight. Codes come back
            // as 0 ... 63, biased by 32, and the scale may be negative.
            scales[j] = search_scale_signed(16, 32, x + 16 * j, L + 16 * j, nullptr);
        }
        store_q6_K(x, scales, y[i], L);
    }
}

void quantize_row_q8_K_reference(const float * x, block_q8_K * y, int k) {
    const int nb = k / QK_K;
    for (int i = 0; i < nb; ++i, x += QK_K) {
        const float max = signed_absmax(x, QK_K);
        // Handled apart because the multiplier below divides by max. The sums are cleared too, so
        // they still agree with the codes.
        if (std::fabs(max) == 0.0f) {
            y[i].scale = 0.0f;
            std::memset(y[i].codes, 0, sizeof y[i].codes);
            std::memset(y[i].block_sums, 0, sizeof y[i].block_sums);
            continue;
        }
        // The value of largest magnitude becomes -127 whatever its sign, so the stored scale has
        // the opposite sign to max. For max 2.0, iscale is -63.5: 2.0 gives -127, and -1.0 gives
        // 63.5, rounded to the even 64.
        const float iscale = -127.0f / max;
        for (int j = 0; j < QK_K; ++j) {
            y[i].codes[j] = static_cast<int8_t>(std::min(127, round_nearest_even(iscale * x[j])));
        }
        for (int j = 0; j < QK_K / 16; ++j) {
            int sum = 0;
            for (int l = 0; l < 16; ++l) sum += y[i].codes[16 * j + l];
            // Sixteen codes of magnitude at most 127 add up to at most 2032, well inside 16 bits.
            y[i].block_sums[j] = static_cast<int16_t>(sum);
        }
        y[i].scale = 1.0f / iscale;
    }
}

// Vectorized form of the reference: the same maximum (first of the largest magnitudes), the same
// products and the same rounding, so the records are identical.
void quantize_row_q8_K(const float * x, block_q8_K * y, int k) {
    const int nb = k / QK_K;
    const __m256 sign_bit = _mm256_set1_ps(-0.0f);
    for (int i = 0; i < nb; ++i, x += QK_K) {
        __m256 vmax = _mm256_setzero_ps();
        for (int j = 0; j < QK_K; j += 8) vmax = _mm256_max_ps(vmax, _mm256_andnot_ps(sign_bit, _mm256_loadu_ps(x + j)));
        // Folds eight lanes to four, then two, then one, leaving the largest magnitude in the
        // lowest lane.
        __m128 m4 = _mm_max_ps(_mm256_extractf128_ps(vmax, 1), _mm256_castps256_ps128(vmax));
        m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
        m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
        const float amax = _mm_cvtss_f32(m4);
        if (amax == 0.0f) {
            y[i].scale = 0.0f;
            std::memset(y[i].codes, 0, sizeof y[i].codes);
            std::memset(y[i].block_sums, 0, sizeof y[i].block_sums);
            continue;
        }
        const __m256 vamax = _mm256_set1_ps(amax);
        // The maximum above has lost its sign, so a second pass finds the element it came from.
        // Scanning upward and taking the lowest set mask bit picks the earliest of equal
        // magnitudes; with both -2 and 2 present, a later pick would flip the sign of the scale
        // and of the codes.
        int first = 0;
        for (int j = 0; j < QK_K; j += 8) {
            const __m256 eq = _mm256_cmp_ps(_mm256_andnot_ps(sign_bit, _mm256_loadu_ps(x + j)), vamax, _CMP_EQ_OQ);
            const int mask = _mm256_movemask_ps(eq);
            if (mask) {
                first = j + __builtin_ctz(static_cast<unsigned>(mask));
                break;
            }
        }
        const float iscale = -127.0f / x[first];
        const __m256 vis = _mm256_set1_ps(iscale);
        const __m256i v127 = _mm256_set1_epi32(127);
        constexpr int round_mode = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
        for (int j = 0; j < QK_K; j += 32) {
            __m256i q[4];
            for (int l = 0; l < 4; ++l) {
                const __m256 v = _mm256_mul_ps(vis, _mm256_loadu_ps(x + j + 8 * l));
                // Rounding to even is requested explicitly, so the conversion that follows gets
                // whole numbers and does not depend on the current rounding mode.
                q[l] = _mm256_min_epi32(_mm256_cvtps_epi32(_mm256_round_ps(v, round_mode)), v127);
            }
            // Sums are taken while the codes are still 32-bit: each pair of vectors holds 16
            // consecutive values, one entry of block_sums.
            for (int h = 0; h < 2; ++h) {
                const __m256i s = _mm256_add_epi32(q[2 * h], q[2 * h + 1]);
                __m128i s4 = _mm_add_epi32(_mm256_extracti128_si256(s, 1), _mm256_castsi256_si128(s));
                s4 = _mm_add_epi32(s4, _mm_unpackhi_epi64(s4, s4));
                s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 1));
                y[i].block_sums[j / 16 + h] = static_cast<int16_t>(_mm_cvtsi128_si32(s4));
            }
            const __m256i p01 = _mm256_packs_epi32(q[0], q[1]);
            const __m256i p23 = _mm256_packs_epi32(q[2], q[3]);
            // The pack instructions work within 128-bit halves, leaving the 4-byte groups in the
            // order 0, 2, 4, 6, 1, 3, 5, 7 of the input. The permutation restores index order; the
            // packs do not saturate, as the codes already fit in 8 bits.
            const __m256i b = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(p01, p23),
                                                          _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(y[i].codes + j), b);
        }
        y[i].scale = 1.0f / iscale;
    }
}

void dequantize_row_q2_K(const block_q2_K * x, float * y, int k) {
    const int nb = k / QK_K;
    for (int i = 0; i < nb; ++i, y += QK_K) {
        const float d = half_to_float(x[i].scale);
        const float dmin = half_to_float(x[i].min_scale);
        for (int e = 0; e < QK_K; ++e) {
            // Each half of 128 values shares 32 bytes, with its four runs of 32 values at two bits
            // apiece. Value 200 has h 1, kk 2, l 8, so its code is in bits 4 and 5 of byte 40, and
            // its sub-block is 12.
            const int h = e / 128, kk = (e % 128) / 32, l = e % 32;
            const int c = (x[i].codes[32 * h + l] >> (2 * kk)) & 3;
            const uint8_t sc = x[i].sub_scales[e / 16];
            y[e] = (d * static_cast<float>(sc & 0xF)) * static_cast<float>(c) - dmin * static_cast<float>(sc >> 4);
        }
    }
}

void dequantize_row_q3_K(const block_q3_K * x, float * y, int k) {
    const int nb = k / QK_K;
    for (int i = 0; i < nb; ++i, y += QK_K) {
        const float d = half_to_float(x[i].scale);
        float ds[16];
        for (int j = 0; j < 16; ++j) ds[j] = d * static_cast<float>(q3_K_scale(x[i].sub_scales, j) - 32);
        for (int e = 0; e < QK_K; ++e) {
            const int h = e / 128, kk = (e % 128) / 32, l = e % 32;
            const int low = (x[i].codes[32 * h + l] >> (2 * kk)) & 3;
            // The third code bit is stored apart: byte e % 32 holds one bit for each of the eight
            // runs of 32 values.
            const int hbit = (x[i].high_mask[e % 32] >> (e / 32)) & 1;
            // A set high bit adds 4 and the bias takes 4 away, giving codes -4 ... 3. Low bits of
            // 1 mean 1 with the bit set and -3 with it clear.
            y[e] = ds[e / 16] * static_cast<float>(low - (hbit ? 0 : 4));
        }
    }
}

namespace {

// q4_K, or with kFifth q5_K: value = d*sc_j*code - dmin*m_j over the eight 32-value sub-blocks.
template <bool kFifth, typename Block>
void dequantize_row_scale_min_K(const Block * x, float * y, int k) {
    const int nb = k / QK_K;
    for (int i = 0; i < nb; ++i, y += QK_K) {
        const float d = half_to_float(x[i].scale);
        const float dmin = half_to_float(x[i].min_scale);
        for (int j = 0; j < QK_K / 32; ++j) {
            uint8_t sc, m;
            unpack_scale_min(j, x[i].sub_scales, &sc, &m);
            const float d1 = d * static_cast<float>(sc);
            const float m1 = dmin * static_cast<float>(m);
            // Neighbouring sub-blocks share 32 bytes, the even one in the low halves and the odd
            // one in the high halves.
            const uint8_t * q = x[i].codes + 32 * (j / 2);
            const int shift = (j % 2) * 4;
            for (int l = 0; l < 32; ++l) {
                int c = (q[l] >> shift) & 0xF;
                // The fifth bit of sub-block j is bit j of high_bits[l]. For j 5 and l 3, the low
                // part is the upper half of codes[67]; if that is 10 and the bit is set, the code
                // is 26.
                if constexpr (kFifth) c |= ((x[i].high_bits[l] >> j) & 1) << 4;
                y[32 * j + l] = d1 * static_cast<float>(c) - m1;
            }
        }
    }
}

}  // namespace

void dequantize_row_q4_K(const block_q4_K * x, float * y, int k) { dequantize_row_scale_min_K<false>(x, y, k); }
void dequantize_row_q5_K(const block_q5_K * x, float * y, int k) { dequantize_row_scale_min_K<true>(x, y, k); }

void dequantize_row_q6_K(const block_q6_K * x, float * y, int k) {
    const int nb = k / QK_K;
    for (int i = 0; i < nb; ++i, y += QK_K) {
        const float d = half_to_float(x[i].scale);
        for (int e = 0; e < QK_K; ++e) {
            const int h = e / 128, kk = (e % 128) / 32, l = e % 32;
            // Runs 0 and 2 of a half share bytes, as do runs 1 and 3, the later run in the upper
            // four bits. Value 200 reads the upper half of low_bits[72] and bits 4 and 5 of
            // high_bits[40].
            const uint8_t lb = x[i].low_bits[64 * h + 32 * (kk % 2) + l];
            const int low = kk < 2 ? (lb & 0xF) : (lb >> 4);
            const int high = (x[i].high_bits[32 * h + l] >> (2 * kk)) & 3;
            const int c = low | (high << 4);
            y[e] = (d * static_cast<float>(x[i].sub_scales[e / 16])) * static_cast<float>(c - 32);
        }
    }
}

void dequantize_row_q8_K(const block_q8_K * x, float * y, int k) {
    const int nb = k / QK_K;
    for (int i = 0; i < nb; ++i, y += QK_K) {
        // The scale is a full float and may be negative, so it is applied as it is, with no
        // half-precision conversion.
        for (int e = 0; e < QK_K; ++e) y[e] = x[i].scale * static_cast<float>(x[i].codes[e]);
    }
}

}  // namespace lectern::core
