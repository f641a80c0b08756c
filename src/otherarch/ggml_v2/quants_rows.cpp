// Quantizers and dequantizers of the second generation's block formats, in both code orders.
//
// Where this generation computes its codes exactly as the current library does (unshuffled q4_0,
// q4_1 and q8_0, which only keep their scales in single precision; q5_0, q5_1 and q8_1, whose
// records are the current ones), the shared writers and readers do the work. The legacy order
// rounds differently, and q4_2, q4_3 and q8_1b exist only here.
#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/quants/block_readers.h"
#include "core/quants/block_writers.h"
#include "core/quants/quants.h"
#include "otherarch/ggml_v2/quants.h"
#include "otherarch/ggml_v2/quants_simd.h"

namespace core = lectern::core;

namespace lectern::v2::rows {

namespace {

// Code of value e of an unshuffled 32-value block.
inline int nibble_unshuffled(const uint8_t * qs, int e) { return e < 16 ? qs[e] & 15 : qs[e - 16] >> 4; }

// Byte j = codes 2j (low nibble) and 2j + 1 (high nibble), for n codes.
inline void pack_legacy(const int * c, uint8_t * qs, int n) {
    for (int j = 0; j < n / 2; ++j) qs[j] = static_cast<uint8_t>(c[2 * j] | (c[2 * j + 1] << 4));
}

inline void min_max(const float * x, int n, float & min, float & max) {
    min = FLT_MAX;
    max = -FLT_MAX;
    for (int j = 0; j < n; ++j) {
        if (x[j] < min) min = x[j];
        if (x[j] > max) max = x[j];
    }
}

// The unshuffled nibbles of a q5 record rewritten in the legacy order; qh is the same in both.
inline void reorder_to_legacy(uint8_t * qs) {
    int c[32];
    for (int e = 0; e < 32; ++e) c[e] = nibble_unshuffled(qs, e);
    pack_legacy(c, qs, 32);
}

}  // namespace

// ---- reference quantizers -------------------------------------------------------------------

void quantize_q4_0_reference_unshuffled(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q4_0 *>(vy);
    for (int i = 0; i < k / QK4_0; ++i) core::quantize_block_q4_0(x + i * QK4_0, &y[i]);
}

void quantize_q4_1_reference_unshuffled(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q4_1 *>(vy);
    for (int i = 0; i < k / QK4_1; ++i) core::quantize_block_q4_1(x + i * QK4_1, &y[i]);
}

void quantize_q5_0_reference_unshuffled(const float * x, void * y, int k) {
    core::quantize_row_q5_0_reference(x, static_cast<block_q5_0 *>(y), k);
}

void quantize_q5_1_reference_unshuffled(const float * x, void * y, int k) {
    core::quantize_row_q5_1_reference(x, static_cast<block_q5_1 *>(y), k);
}

// d = the signed largest magnitude / -8; code roundf(x / d) + 8, at most 15.
void quantize_q4_0_reference_legacy(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q4_0 *>(vy);
    for (int i = 0; i < k / QK4_0; ++i, x += QK4_0) {
        const float d = core::signed_absmax(x, QK4_0) * -0.125f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].scale = d;
        int c[QK4_0];
        for (int e = 0; e < QK4_0; ++e) c[e] = std::min(15, static_cast<int>(std::roundf(x[e] * id)) + 8);
        pack_legacy(c, y[i].codes, QK4_0);
    }
}

// d = (max - min) / 15, m = min; code roundf((x - min) / d). The bounds keep the unclamped codes
// of this and the other min formats within 15; the clamp only guards the neighbouring nibble.
void quantize_q4_1_reference_legacy(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q4_1 *>(vy);
    for (int i = 0; i < k / QK4_1; ++i, x += QK4_1) {
        float min, max;
        min_max(x, QK4_1, min, max);
        const float d = (max - min) / 15.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].scale = d;
        y[i].min = min;
        int c[QK4_1];
        for (int e = 0; e < QK4_1; ++e) c[e] = std::min(15, static_cast<int>(std::roundf((x[e] - min) * id)));
        pack_legacy(c, y[i].codes, QK4_1);
    }
}

// The codes of q5_0 and q5_1 do not depend on the order they are stored in.
void quantize_q5_0_reference_legacy(const float * x, void * vy, int k) {
    auto * y = static_cast<block_q5_0 *>(vy);
    core::quantize_row_q5_0_reference(x, y, k);
    for (int i = 0; i < k / QK5_0; ++i) reorder_to_legacy(y[i].codes);
}

void quantize_q5_1_reference_legacy(const float * x, void * vy, int k) {
    auto * y = static_cast<block_q5_1 *>(vy);
    core::quantize_row_q5_1_reference(x, y, k);
    for (int i = 0; i < k / QK5_1; ++i) reorder_to_legacy(y[i].codes);
}

// 16-value blocks with a half scale: d = the signed largest magnitude / -8; code
// trunc(x / d + 8.5), at most 15; the codes come from the unrounded d.
void quantize_q4_2_reference(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q4_2 *>(vy);
    for (int i = 0; i < k / QK4_2; ++i, x += QK4_2) {
        const float d = core::signed_absmax(x, QK4_2) * -0.125f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].scale = core::float_to_half(d);
        int c[QK4_2];
        for (int e = 0; e < QK4_2; ++e) c[e] = std::min(15, static_cast<int>(x[e] * id + 8.5f));
        pack_legacy(c, y[i].codes, QK4_2);
    }
}

// 16-value blocks, d = (max - min) / 15 and m = min in half; code trunc((x - min) / d + 0.5).
void quantize_q4_3_reference(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q4_3 *>(vy);
    for (int i = 0; i < k / QK4_3; ++i, x += QK4_3) {
        float min, max;
        min_max(x, QK4_3, min, max);
        const float d = (max - min) / 15.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].scale = core::float_to_half(d);
        y[i].min = core::float_to_half(min);
        int c[QK4_3];
        for (int e = 0; e < QK4_3; ++e) c[e] = std::min(15, static_cast<int>((x[e] - min) * id + 0.5f));
        pack_legacy(c, y[i].codes, QK4_3);
    }
}

void quantize_q8_0_reference(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q8_0 *>(vy);
    for (int i = 0; i < k / QK8_0; ++i) core::quantize_block_q8_0(x + i * QK8_0, &y[i]);
}

void quantize_q8_1_reference(const float * x, void * y, int k) {
    core::quantize_row_q8_1_reference(x, static_cast<block_q8_1 *>(y), k);
}

// The q8_0 codes, with the scaled code sums of each half.
void quantize_q8_1b_reference(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q8_1b *>(vy);
    for (int i = 0; i < k / QK8_1B; ++i) {
        ggml_v2_block_q8_0 b;
        core::quantize_block_q8_0(x + i * QK8_1B, &b);
        int sum0 = 0, sum1 = 0;
        for (int e = 0; e < 16; ++e) sum0 += b.codes[e];
        for (int e = 16; e < 32; ++e) sum1 += b.codes[e];
        y[i].scale = b.scale;
        y[i].sum0 = static_cast<float>(sum0) * b.scale;
        y[i].sum1 = static_cast<float>(sum1) * b.scale;
        std::memcpy(y[i].codes, b.codes, sizeof b.codes);
    }
}

// ---- fast quantizers ------------------------------------------------------------------------

void quantize_q8_0_fast(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q8_0 *>(vy);
    for (int i = 0; i < k / QK8_0; ++i) y[i].scale = core::quantize_block_q8_rne(x + i * QK8_0, y[i].codes, nullptr);
}

void quantize_q8_1_fast(const float * x, void * y, int k) { core::quantize_row_q8_1(x, static_cast<block_q8_1 *>(y), k); }

void quantize_q8_1b_fast(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q8_1b *>(vy);
    for (int i = 0; i < k / QK8_1B; ++i) {
        int sums[2];
        const float d = core::quantize_block_q8_rne(x + i * QK8_1B, y[i].codes, sums);
        y[i].scale = d;
        y[i].sum0 = static_cast<float>(sums[0]) * d;
        y[i].sum1 = static_cast<float>(sums[1]) * d;
    }
}

namespace {

// 32 codes round-to-even(v x mul) + off, at most 15, of the values v = x - sub, packed in pairs in
// the legacy order. Eight values per instruction; the subtraction and the product round apart, as
// in the scalar form.
inline void pack_codes_rne_legacy(const float * x, float sub, float mul, int off, uint8_t * qs) {
    const __m256 vs = _mm256_set1_ps(sub), vm = _mm256_set1_ps(mul);
    const __m256i vo = _mm256_set1_epi32(off), top = _mm256_set1_epi32(15);
    constexpr int round_mode = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    __m256i c[4];
    for (int p = 0; p < 4; ++p) {
        const __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + 8 * p), vs), vm);
        c[p] = _mm256_min_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(_mm256_round_ps(v, round_mode)), vo), top);
    }
    // Codes 0 ... 15 in value order, one per byte: the packs interleave 128-bit lanes, the
    // permutation restores the order.
    __m256i b = _mm256_packus_epi16(_mm256_packs_epi32(c[0], c[1]), _mm256_packs_epi32(c[2], c[3]));
    b = _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    // Each 16-bit word holds codes 2j and 2j + 1: the second moves into the high nibble of the first.
    const __m256i pairs = _mm256_or_si256(_mm256_and_si256(b, _mm256_set1_epi16(0x000F)),
                                          _mm256_and_si256(_mm256_srli_epi16(b, 4), _mm256_set1_epi16(0x00F0)));
    const __m128i packed = _mm_packus_epi16(_mm256_castsi256_si128(pairs), _mm256_extracti128_si256(pairs, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(qs), packed);
}

}  // namespace

// h = max unless |min| > max; d = h / -8 and the multiplier -8 / h; code rne(x * (-8 / h)) + 8, at
// most 15.
void quantize_q4_0_fast_legacy(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q4_0 *>(vy);
    for (int i = 0; i < k / QK4_0; ++i, x += QK4_0) {
        float min, max;
        min_max(x, QK4_0, min, max);
        const float h = std::fabs(min) <= max ? max : min;
        y[i].scale = h * -0.125f;
        pack_codes_rne_legacy(x, 0.0f, h != 0.0f ? -8.0f / h : 0.0f, 8, y[i].codes);
    }
}

// d = (max - min) / 15, m = min; code rne((x - min) / d).
void quantize_q4_1_fast_legacy(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q4_1 *>(vy);
    for (int i = 0; i < k / QK4_1; ++i, x += QK4_1) {
        float min, max;
        min_max(x, QK4_1, min, max);
        const float d = (max - min) / 15.0f;
        y[i].scale = d;
        y[i].min = min;
        pack_codes_rne_legacy(x, min, d != 0.0f ? 1.0f / d : 0.0f, 0, y[i].codes);
    }
}

// ---- dequantizers ---------------------------------------------------------------------------

void dequantize_q4_0_unshuffled(const void * x, float * y, int k) {
    core::dequantize_rows_q4_0(static_cast<const ggml_v2_block_q4_0 *>(x), y, k);
}
void dequantize_q4_1_unshuffled(const void * x, float * y, int k) {
    core::dequantize_rows_q4_1(static_cast<const ggml_v2_block_q4_1 *>(x), y, k);
}
void dequantize_q5_0_unshuffled(const void * x, float * y, int k) {
    core::dequantize_row_q5_0(static_cast<const block_q5_0 *>(x), y, k);
}
void dequantize_q5_1_unshuffled(const void * x, float * y, int k) {
    core::dequantize_row_q5_1(static_cast<const block_q5_1 *>(x), y, k);
}
void dequantize_q8_0(const void * x, float * y, int k) {
    core::dequantize_rows_q8_0(static_cast<const ggml_v2_block_q8_0 *>(x), y, k);
}

namespace {

// The first 8 x parts code bytes of c, less off, times d (plus m with kMin), to y[0 ... 8 x parts).
// One rounding per value, as in the value table.
template <bool kMin, int kParts>
inline void store_values(__m256i c, int off, __m256 d, __m256 m, float * y) {
    const __m128i lo = _mm256_castsi256_si128(c), hi = _mm256_extracti128_si256(c, 1);
    const __m128i parts[4] = {lo, _mm_srli_si128(lo, 8), hi, _mm_srli_si128(hi, 8)};
    const __m256i o = _mm256_set1_epi32(off);
    for (int p = 0; p < kParts; ++p) {
        __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_cvtepu8_epi32(parts[p]), o)), d);
        if constexpr (kMin) v = _mm256_add_ps(v, m);
        _mm256_storeu_ps(y + 8 * p, v);
    }
}

// The 16 codes of a q4_2 or q4_3 block in the lower half.
inline __m256i codes_of_one(const uint8_t * qs) {
    return codes::bytes_from_nibble_pairs(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(qs)));
}

inline __m256 half_lanes(uint16_t h) { return _mm256_set1_ps(core::half_to_float(h)); }

}  // namespace

void dequantize_q4_0_legacy(const void * vx, float * y, int k) {
    const auto * x = static_cast<const ggml_v2_block_q4_0 *>(vx);
    for (int i = 0; i < k / QK4_0; ++i, y += QK4_0) {
        store_values<false, 4>(codes::legacy::codes(x[i].codes), 8, _mm256_set1_ps(x[i].scale), __m256(), y);
    }
}

void dequantize_q4_1_legacy(const void * vx, float * y, int k) {
    const auto * x = static_cast<const ggml_v2_block_q4_1 *>(vx);
    for (int i = 0; i < k / QK4_1; ++i, y += QK4_1) {
        store_values<true, 4>(codes::legacy::codes(x[i].codes), 0, _mm256_set1_ps(x[i].scale), _mm256_set1_ps(x[i].min),
                              y);
    }
}

void dequantize_q4_2(const void * vx, float * y, int k) {
    const auto * x = static_cast<const ggml_v2_block_q4_2 *>(vx);
    for (int i = 0; i < k / QK4_2; ++i, y += QK4_2) {
        store_values<false, 2>(codes_of_one(x[i].codes), 8, half_lanes(x[i].scale), __m256(), y);
    }
}

void dequantize_q4_3(const void * vx, float * y, int k) {
    const auto * x = static_cast<const ggml_v2_block_q4_3 *>(vx);
    for (int i = 0; i < k / QK4_3; ++i, y += QK4_3) {
        store_values<true, 2>(codes_of_one(x[i].codes), 0, half_lanes(x[i].scale), half_lanes(x[i].min), y);
    }
}

void dequantize_q5_0_legacy(const void * vx, float * y, int k) {
    const auto * x = static_cast<const block_q5_0 *>(vx);
    for (int i = 0; i < k / QK5_0; ++i, y += QK5_0) {
        const __m256i c = codes::with_fifth_bits(codes::legacy::codes(x[i].codes), x[i].high_bits);
        store_values<false, 4>(c, 16, half_lanes(x[i].scale), __m256(), y);
    }
}

void dequantize_q5_1_legacy(const void * vx, float * y, int k) {
    const auto * x = static_cast<const block_q5_1 *>(vx);
    for (int i = 0; i < k / QK5_1; ++i, y += QK5_1) {
        const __m256i c = codes::with_fifth_bits(codes::legacy::codes(x[i].codes), x[i].high_bits);
        store_values<true, 4>(c, 0, half_lanes(x[i].scale), half_lanes(x[i].min), y);
    }
}

}  // namespace lectern::v2::rows
