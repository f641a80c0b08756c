// Importance-weighted quantizers. Single-precision arithmetic, each operation rounded on its
// own, squares summed in element order: the written files must not depend on the build.
#include "core/quants/weighted.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/quants/pack.h"
#include "core/quants/search.h"

namespace lectern::core {

namespace {

// Each row routine walks its input block by block, has a search pick a scale and codes for each
// group of 16 or 32 values, and packs the result into the record. The 32-value formats share one
// mean square over the whole row when they build their weights, while the K formats, q6_K aside,
// take it afresh per 256-value block. q2_K and q3_K then run a second search over the group scales
// themselves, weighted by each group's total weight. q6_K skips the reweighting and searches with
// the caller's weights as they are.
constexpr float kRmin = -0.9f, kRdelta = 0.05f;
// Steps of 0.05 from -0.9 end at -0.9 + 36 * 0.05 = 0.9, so the 37 trials cover a range symmetric
// about zero.
constexpr int kNstep = 36;

// w_j = qw_j * sqrt(sigma2 + x_j^2).
inline void element_weights(const float * x, const float * qw, int n, float sigma2, float * w) {
    // The sigma2 term keeps values near zero from losing their say: with sigma2 = 9, x = 4 weighs
    // 5 * qw and x = 0 still weighs 3 * qw.
    for (int j = 0; j < n; ++j) w[j] = qw[j] * std::sqrt(sigma2 + x[j] * x[j]);
}

inline float sum_squares(const float * x, int n) {
    float s = 0.0f;
    for (int j = 0; j < n; ++j) s += x[j] * x[j];
    return s;
}

// Byte j of the 16 nibble bytes: code j low, code j + 16 high.
inline void pack_nibbles_32(const uint8_t * L, uint8_t * codes) {
    // The masks drop a fifth bit, which five-bit formats store separately: L[0] = 19 and L[16] = 5
    // give byte 0x53, and bit 4 of the 19 goes to pack_fifth_bits_32.
    for (int j = 0; j < 16; ++j) codes[j] = static_cast<uint8_t>((L[j] & 15) | ((L[j + 16] & 15) << 4));
}

inline void pack_fifth_bits_32(const uint8_t * L, uint8_t * high_bits) {
    uint32_t qh = 0;
    // Widening to unsigned before the shift keeps j = 31 from shifting into the sign bit of an
    // int.
    for (int j = 0; j < 32; ++j) qh |= static_cast<uint32_t>((L[j] >> 4) & 1) << j;
    std::memcpy(high_bits, &qh, sizeof qh);
}



// Shared by the q4_1 / q5_1 row routines.
template <typename Block, int kNmax>
void quantize_row_min_weighted(const float * x, Block * y, int n_per_row, const float * qw) {
    const float sigma2 = sum_squares(x, n_per_row) / static_cast<float>(n_per_row);
    float w[32];
    uint8_t L[32];
    // Integer division leaves out a tail shorter than 32 values, so n_per_row has to be a multiple
    // of 32 for the whole row to be written.
    for (int b = 0; b < n_per_row / 32; ++b) {
        const float * xb = x + 32 * b;
        element_weights(xb, qw + 32 * b, 32, sigma2, w);
        float offset;
        const float d = search_scale_min(32, kNmax, xb, w, L, &offset, kRmin, kRdelta, kNstep, scale_error::squared);
        // The codes were chosen with the unrounded d and offset; rounding both to half precision
        // here does not revisit L.
        y[b].scale = float_to_half(d);
        // The search returns a non-negative offset to subtract, but the record holds a minimum to
        // add, hence the sign change: scale 0.25, code 10 and offset 1.5 mean 2.5 - 1.5 = 1.0,
        // stored with min = -1.5.
        y[b].min = float_to_half(-offset);
        pack_nibbles_32(L, y[b].codes);
        // The branch is discarded at compile time for other kNmax values, so Block needs a
        // high_bits member only when codes reach 31.
        if constexpr (kNmax == 31) pack_fifth_bits_32(L, y[b].high_bits);
    }
}

template <typename Block, int kNmax>
void quantize_row_signed_weighted(const float * x, Block * y, int n_per_row, const float * qw) {
    const float sigma2 = sum_squares(x, n_per_row) / static_cast<float>(n_per_row);
    float w[32];
    uint8_t L[32];
    for (int b = 0; b < n_per_row / 32; ++b) {
        const float * xb = x + 32 * b;
        element_weights(xb, qw + 32 * b, 32, sigma2, w);
        // Codes come back shifted by kNmax, so 8 fills 0 ... 15 and 16 fills 0 ... 31; no minimum
        // is stored.
        const float d = search_scale_signed(32, kNmax, xb, L, w);
        y[b].scale = float_to_half(d);
        pack_nibbles_32(L, y[b].codes);
        if constexpr (kNmax == 16) pack_fifth_bits_32(L, y[b].high_bits);
    }
}

// q4_K / q5_K: eight sub-blocks of 32 with 6-bit scales and minimums; codes 0 ... nmax in L.
template <typename Block>
void super_block_scale_min_weighted(const float * x, const float * qw, Block & y, uint8_t * L, int nmax) {
    const float sigma2 = sum_squares(x, QK_K) / 256.0f;
    float w[QK_K];
    element_weights(x, qw, QK_K, sigma2, w);
    float scales[8], mins[8];
    // Offsets are never negative, so zero is a valid starting maximum, and it stays zero when no
    // sub-block needs an offset.
    float max_s = 0.0f, max_o = 0.0f;
    for (int t = 0; t < 8; ++t) {
        scales[t] = search_scale_min(32, nmax, x + 32 * t, w + 32 * t, L + 32 * t, &mins[t], kRmin, kRdelta, kNstep,
                                     scale_error::squared);
        if (scales[t] > max_s) max_s = scales[t];
        if (mins[t] > max_o) max_o = mins[t];
    }
    store_scale_min_K(x, scales, mins, max_s, max_o, nmax, y, L);
}

}  // namespace

void quantize_row_q4_0_weighted(const float * x, block_q4_0 * y, int n, const float * qw) {
    quantize_row_signed_weighted<block_q4_0, 8>(x, y, n, qw);
}
void quantize_row_q5_0_weighted(const float * x, block_q5_0 * y, int n, const float * qw) {
    quantize_row_signed_weighted<block_q5_0, 16>(x, y, n, qw);
}
void quantize_row_q4_1_weighted(const float * x, block_q4_1 * y, int n, const float * qw) {
    quantize_row_min_weighted<block_q4_1, 15>(x, y, n, qw);
}
void quantize_row_q5_1_weighted(const float * x, block_q5_1 * y, int n, const float * qw) {
    quantize_row_min_weighted<block_q5_1, 31>(x, y, n, qw);
}

void quantize_row_q2_K_weighted(const float * x, block_q2_K * y, int n_per_row, const float * quant_weights,
                                const check_site & site) {
    // The check comes before the pointer is offset or read in the loop.
    LECTERN_CHECK(site, quant_weights);
    uint8_t L[QK_K];
    float w[QK_K];
    float s[16], o[16], sw[16];
    uint8_t Ls[16], Lm[16];
    for (int i = 0; i < n_per_row / QK_K; ++i) {
        const float * xb = x + static_cast<int64_t>(QK_K) * i;
        const float sigma2 = sum_squares(xb, QK_K) / 256.0f;
        element_weights(xb, quant_weights + static_cast<int64_t>(QK_K) * i, QK_K, sigma2, w);
        for (int t = 0; t < 16; ++t) {
            float sum = 0.0f;
            for (int l = 0; l < 16; ++l) sum += w[16 * t + l];
            // A sub-block's total weight becomes the weight of its scale and offset in the second
            // search, so errors in heavy sub-blocks cost more.
            sw[t] = sum;
            s[t] = search_scale_min(16, 3, xb + 16 * t, w + 16 * t, L + 16 * t, &o[t], kRmin, kRdelta, kNstep,
                                    scale_error::squared);
        }
        const float d = search_scale_positive(s, Ls, sw);
        // Offsets keep their positive sign here, which the search over non-negative values
        // requires.
        const float dmin = search_scale_positive(o, Lm, sw);
        y[i].scale = float_to_half(d);
        y[i].min_scale = float_to_half(dmin);
        // Both codes fit in four bits, scale low and offset high: Ls = 5 and Lm = 9 give 0x95.
        for (int t = 0; t < 16; ++t) y[i].sub_scales[t] = static_cast<uint8_t>(Ls[t] | (Lm[t] << 4));
        store_codes_q2_K(xb, y[i],
                         [&Ls, &Lm](int t, int & sc, int & m) {
                             sc = Ls[t];
                             m = Lm[t];
                         },
                         L);
    }
}

void quantize_row_q3_K_weighted(const float * x, block_q3_K * y, int n_per_row, const float * quant_weights) {
    uint8_t L[QK_K];
    float w[QK_K];
    float s[16], sw[16];
    uint8_t Ls[16];
    for (int i = 0; i < n_per_row / QK_K; ++i) {
        const float * xb = x + static_cast<int64_t>(QK_K) * i;
        // Doubling the mean square m flattens the weights: a value with x^2 = 2m outweighs a zero
        // by sqrt(4 / 2), about 1.41, instead of sqrt(3), about 1.73.
        const float sigma2 = 2.0f * sum_squares(xb, QK_K) / 256.0f;
        element_weights(xb, quant_weights + static_cast<int64_t>(QK_K) * i, QK_K, sigma2, w);
        for (int t = 0; t < 16; ++t) {
            float sum = 0.0f;
            for (int l = 0; l < 16; ++l) sum += w[16 * t + l];
            sw[t] = sum;
            s[t] = search_scale_signed(16, 4, xb + 16 * t, L + 16 * t, w + 16 * t);
        }
        // The sixteen scales are fitted as signed values, so a negative one is representable; nmax
        // 32 gives six-bit codes 0 ... 63, stored with 32 added.
        const float dblock = search_scale_signed(16, 32, s, Ls, sw);
        store_scales_q3_K(y[i], [&Ls](int j) { return static_cast<int>(Ls[j]); });
        y[i].scale = float_to_half(dblock);
        store_codes_q3_K(xb, y[i], L);
    }
}

void quantize_row_q4_K_weighted(const float * x, block_q4_K * y, int n_per_row, const float * quant_weights) {
    uint8_t L[QK_K];
    for (int i = 0; i < n_per_row / QK_K; ++i) {
        const float * xb = x + static_cast<int64_t>(QK_K) * i;
        super_block_scale_min_weighted(xb, quant_weights + static_cast<int64_t>(QK_K) * i, y[i], L, 15);
        pack_codes_q4_K(L, y[i]);
    }
}

void quantize_row_q5_K_weighted(const float * x, block_q5_K * y, int n_per_row, const float * quant_weights) {
    uint8_t L[QK_K];
    for (int i = 0; i < n_per_row / QK_K; ++i) {
        const float * xb = x + static_cast<int64_t>(QK_K) * i;
        super_block_scale_min_weighted(xb, quant_weights + static_cast<int64_t>(QK_K) * i, y[i], L, 31);
        pack_codes_q5_K(L, y[i]);
    }
}

void quantize_row_q6_K_weighted(const float * x, block_q6_K * y, int n_per_row, const float * quant_weights) {
    uint8_t L[QK_K];
    float scales[16];
    for (int i = 0; i < n_per_row / QK_K; ++i) {
        const float * xb = x + static_cast<int64_t>(QK_K) * i;
        const float * qw = quant_weights + static_cast<int64_t>(QK_K) * i;
        // These scales stay unrounded floats until store_q6_K receives them together with the
        // original values and the codes.
        for (int t = 0; t < 16; ++t) scales[t] = search_scale_signed(16, 32, xb + 16 * t, L + 16 * t, qw + 16 * t);
        store_q6_K(xb, scales, y[i], L);
    }
}

}  // namespace lectern::core
