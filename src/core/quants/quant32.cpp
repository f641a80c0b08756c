// Quantizers and dequantizers of the 32-value block types.
#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "core/quants/block_readers.h"
#include "core/quants/block_writers.h"
#include "core/quants/quants.h"
#include "core/quants/simd.h"

namespace lectern::core {

namespace {

// Copying through memcpy lets high_bits sit at any alignment. The bytes keep the host's order,
// little-endian on x86, so bit b of the word lands in bit b % 8 of byte b / 8.
inline void store_u32_le(uint8_t * dst, uint32_t v) { std::memcpy(dst, &v, sizeof v); }
inline uint32_t load_u32_le(const uint8_t * src) {
    uint32_t v;
    std::memcpy(&v, src, sizeof v);
    return v;
}

// Smallest and largest of n values.
inline void block_min_max(const float * x, int n, float * min_out, float * max_out) {
    // The seeds are replaced by the first ordinary value. A NaN fails both comparisons and is
    // passed over; with n = 0 the seeds themselves come back, min above max.
    float min = FLT_MAX, max = -FLT_MAX;
    for (int j = 0; j < n; ++j) {
        if (x[j] < min) min = x[j];
        if (x[j] > max) max = x[j];
    }
    *min_out = min;
    *max_out = max;
}

// Five-bit codes c0 (value j) and c1 (value j + 16): the low nibbles into byte j, the fifth bits
// into bits j and j + 16 of qh.
inline void put_five_bit_pair(int j, int c0, int c1, uint8_t * codes, uint32_t & qh) {
    // For j = 3, c0 = 21 and c1 = 9 the byte becomes 5 | (9 << 4) = 149, bit 3 of qh is set and
    // bit 19 stays clear.
    codes[j] = static_cast<uint8_t>((c0 & 15) | ((c1 & 15) << 4));
    // Bits are only ORed in, so the caller must start qh at zero for each block.
    qh |= static_cast<uint32_t>((c0 >> 4) & 1) << j;
    qh |= static_cast<uint32_t>((c1 >> 4) & 1) << (j + 16);
}

}  // namespace

void quantize_row_q4_0_reference(const float * x, block_q4_0 * y, int k) {
    // The division truncates: a tail shorter than one block is not encoded, here and in the other
    // row functions that compute nb.
    const int nb = k / QK4_0;
    for (int i = 0; i < nb; ++i, x += QK4_0) {
        quantize_block_q4_0(x, &y[i]);
    }
}

void quantize_row_q5_0_reference(const float * x, block_q5_0 * y, int k) {
    const int nb = k / QK5_0;
    for (int i = 0; i < nb; ++i, x += QK5_0) {
        const float max = signed_absmax(x, QK5_0);
        // Dividing by -16 sends max to x * id = -16, hence code 0. With max = 8, d is -0.5 and id
        // is -2: 8 gives 0.5, code 0, while 0 gives code 16, which decodes to exactly 0.
        const float d = max * -0.0625f;
        // A block of zeros would divide by zero; id = 0 instead gives every value code 16, which
        // decodes to zero.
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].scale = float_to_half(d);
        uint32_t qh = 0;
        for (int j = 0; j < QK5_0 / 2; ++j) {
            // 16.5 is the offset 16 plus one half, so the truncating cast rounds to nearest. Only
            // the top needs a clamp: with max = 8, the value -8 gives 32.5, code 32, which is held
            // at 31 and decodes to -7.5.
            const int c0 = std::min(31, static_cast<int>(x[j] * id + 16.5f));
            const int c1 = std::min(31, static_cast<int>(x[j + 16] * id + 16.5f));
            put_five_bit_pair(j, c0, c1, y[i].codes, qh);
        }
        store_u32_le(y[i].high_bits, qh);
    }
}

void quantize_row_q4_1_reference(const float * x, block_q4_1 * y, int k) {
    const int nb = k / QK4_1;
    for (int i = 0; i < nb; ++i, x += QK4_1) {
        quantize_block_q4_1(x, &y[i]);
    }
}

void quantize_row_q5_1_reference(const float * x, block_q5_1 * y, int k) {
    const int nb = k / QK5_1;
    for (int i = 0; i < nb; ++i, x += QK5_1) {
        float min, max;
        block_min_max(x, QK5_1, &min, &max);
        // The 32 codes span 31 steps, min at code 0 and max at code 31. For min = -1 and max = 30,
        // d is 1 and the value 4 gets code 5, decoded as 5 - 1 = 4. A constant block has d = 0, so
        // its codes are all 0 and decode to min.
        const float d = (max - min) / 31.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].scale = float_to_half(d);
        y[i].min = float_to_half(min);
        uint32_t qh = 0;
        for (int j = 0; j < QK5_1 / 2; ++j) {
            const int c0 = static_cast<int>((x[j] - min) * id + 0.5f);
            const int c1 = static_cast<int>((x[j + 16] - min) * id + 0.5f);
            put_five_bit_pair(j, c0, c1, y[i].codes, qh);
        }
        store_u32_le(y[i].high_bits, qh);
    }
}

void quantize_row_q8_0_reference(const float * x, block_q8_0 * y, int k) {
    const int nb = k / QK8_0;
    for (int i = 0; i < nb; ++i, x += QK8_0) {
        quantize_block_q8_0(x, &y[i]);
    }
}

void quantize_row_q8_1_reference(const float * x, block_q8_1 * y, int k) {
    const int nb = k / QK8_1;
    for (int i = 0; i < nb; ++i, x += QK8_1) {
        float amax = 0.0f;
        for (int j = 0; j < QK8_1; ++j) amax = std::max(amax, std::fabs(x[j]));
        // Scaling by the largest magnitude keeps the codes within -127 ... 127, so -128 does not
        // occur and the int8_t casts cannot wrap.
        const float d = amax / 127.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].scale = d;
        int sum = 0;
        for (int j = 0; j < QK8_1 / 2; ++j) {
            // std::round takes halves away from zero, 2.5 to 3, whereas quantize_block_q8_rne
            // takes them to even, 2.5 to 2. The two q8_1 row functions can therefore differ by one
            // code on ties.
            const int8_t c0 = static_cast<int8_t>(static_cast<int>(std::round(x[j] * id)));
            const int8_t c1 = static_cast<int8_t>(static_cast<int>(std::round(x[j + 16] * id)));
            y[i].codes[j] = c0;
            y[i].codes[j + 16] = c1;
            sum += c0 + c1;
        }
        // The integer code sum times d is the sum of the decoded values, not of the codes alone.
        y[i].sum = static_cast<float>(sum) * d;
    }
}

// Reads 32 floats and writes 32 codes. The scale is returned as a full float so that each caller
// stores it in its own format; sums may be null, otherwise it receives the code sums of values 0
// ... 15 and 16 ... 31.
float quantize_block_q8_rne(const float * x, int8_t * codes, int * sums) {
    __m256 v0 = _mm256_loadu_ps(x);
    __m256 v1 = _mm256_loadu_ps(x + 8);
    __m256 v2 = _mm256_loadu_ps(x + 16);
    __m256 v3 = _mm256_loadu_ps(x + 24);

    const __m256 sign_bit = _mm256_set1_ps(-0.0f);
    // Clearing the sign bit gives the absolute value.
    __m256 max_abs = _mm256_andnot_ps(sign_bit, v0);
    max_abs = _mm256_max_ps(max_abs, _mm256_andnot_ps(sign_bit, v1));
    max_abs = _mm256_max_ps(max_abs, _mm256_andnot_ps(sign_bit, v2));
    max_abs = _mm256_max_ps(max_abs, _mm256_andnot_ps(sign_bit, v3));
    // Folds eight lanes to four, then two, then one; the upper lanes hold leftovers and are
    // ignored.
    __m128 max4 = _mm_max_ps(_mm256_extractf128_ps(max_abs, 1), _mm256_castps256_ps128(max_abs));
    max4 = _mm_max_ps(max4, _mm_movehl_ps(max4, max4));
    max4 = _mm_max_ss(max4, _mm_movehdup_ps(max4));
    const float amax = _mm_cvtss_f32(max4);

    const float d = amax / 127.0f;
    // A block of zeros gets the multiplier 0, and so zero codes and sums, instead of a division by
    // zero.
    const float m = amax != 0.0f ? 127.0f / amax : 0.0f;
    const __m256 mul = _mm256_set1_ps(m);
    constexpr int round_mode = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    // The explicit rounding leaves whole numbers, so the conversion to integers does not depend on
    // the thread's current rounding mode.
    __m256i i0 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v0, mul), round_mode));
    __m256i i1 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v1, mul), round_mode));
    __m256i i2 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v2, mul), round_mode));
    __m256i i3 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v3, mul), round_mode));

    // Must come before the packs, which overwrite i0 and i2 with narrowed values.
    if (sums) {
        // Lanes of i0 and i1 hold values 0 ... 15, those of i2 and i3 values 16 ... 31.
        sums[0] = simd::hsum_i32_8(_mm256_add_epi32(i0, i1));
        sums[1] = simd::hsum_i32_8(_mm256_add_epi32(i2, i3));
    }

    // The two narrowing packs interleave 128-bit lanes; the permutation restores value order.
    i0 = _mm256_packs_epi32(i0, i1);
    // The packs saturate, but codes within -127 ... 127 pass through both unchanged.
    i2 = _mm256_packs_epi32(i2, i3);
    i0 = _mm256_packs_epi16(i0, i2);
    // After the packs the eight 4-byte groups start at values 0, 8, 16, 24, 4, 12, 20, 28; taking
    // groups 0, 4, 1, 5, 2, 6, 3, 7 puts them in ascending order.
    i0 = _mm256_permutevar8x32_epi32(i0, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(codes), i0);
    return d;
}

void quantize_row_q8_0(const float * x, block_q8_0 * y, int k) {
    const int nb = k / QK8_0;
    for (int i = 0; i < nb; ++i, x += QK8_0) {
        const float d = quantize_block_q8_rne(x, y[i].codes, nullptr);
        // The codes were fitted to d before this rounding to half precision, so decoding uses a
        // slightly different step.
        y[i].scale = float_to_half(d);
    }
}

void quantize_row_q8_1(const float * x, block_q8_1 * y, int k) {
    const int nb = k / QK8_1;
    for (int i = 0; i < nb; ++i, x += QK8_1) {
        int sums[2];
        const float d = quantize_block_q8_rne(x, y[i].codes, sums);
        y[i].scale = d;
        // The half sums are joined as integers first, so the only rounding is in the final
        // product.
        y[i].sum = static_cast<float>(sums[0] + sums[1]) * d;
    }
}

void dequantize_row_q4_0(const block_q4_0 * x, float * y, int k) { dequantize_rows_q4_0(x, y, k); }

void dequantize_row_q4_1(const block_q4_1 * x, float * y, int k) { dequantize_rows_q4_1(x, y, k); }

void dequantize_row_q5_0(const block_q5_0 * x, float * y, int k) {
    const int nb = k / QK5_0;
    for (int i = 0; i < nb; ++i, y += QK5_0) {
        const float d = half_to_float(x[i].scale);
        const uint32_t qh = load_u32_le(x[i].high_bits);
        for (int j = 0; j < QK5_0 / 2; ++j) {
            // Undoes put_five_bit_pair: byte 149 with bit 3 of qh set gives 5 | 16 = 21 for j = 3.
            const int c0 = (x[i].codes[j] & 15) | static_cast<int>(((qh >> j) & 1) << 4);
            const int c1 = (x[i].codes[j] >> 4) | static_cast<int>(((qh >> (j + 16)) & 1) << 4);
            // Removes the offset of 16. The stored scale may be negative, in which case codes
            // below 16 decode to positive values.
            y[j] = static_cast<float>(c0 - 16) * d;
            y[j + 16] = static_cast<float>(c1 - 16) * d;
        }
    }
}

void dequantize_row_q5_1(const block_q5_1 * x, float * y, int k) {
    const int nb = k / QK5_1;
    for (int i = 0; i < nb; ++i, y += QK5_1) {
        const float d = half_to_float(x[i].scale);
        const float m = half_to_float(x[i].min);
        const uint32_t qh = load_u32_le(x[i].high_bits);
        for (int j = 0; j < QK5_1 / 2; ++j) {
            const int c0 = (x[i].codes[j] & 15) | static_cast<int>(((qh >> j) & 1) << 4);
            const int c1 = (x[i].codes[j] >> 4) | static_cast<int>(((qh >> (j + 16)) & 1) << 4);
            // Codes are unsigned here, so no offset is removed; code 0 gives the minimum as
            // rounded to half precision.
            y[j] = static_cast<float>(c0) * d + m;
            y[j + 16] = static_cast<float>(c1) * d + m;
        }
    }
}

void dequantize_row_q8_0(const block_q8_0 * x, float * y, int k) { dequantize_rows_q8_0(x, y, k); }

}  // namespace lectern::core
