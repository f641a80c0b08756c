// Small helpers the K-type quantizers share: the code planes, the sub-block
// scale fields, and the last step of every K type — requantizing each value against the scales as
// stored and packing the codes. The plain and the importance-weighted quantizers differ only in
// how they fit the scales, so they meet here.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/quants/blocks.h"

namespace lectern::core {

// Two-bit plane: byte 32*h + l of a half holds values l, l+32, l+64, l+96 from the low bit pair up.
inline void pack_two_bit_plane(const uint8_t * L, uint8_t * plane) {
    for (int h = 0; h < 2; ++h) {
        for (int l = 0; l < 32; ++l) {
            const uint8_t * v = L + 128 * h + l;
            plane[32 * h + l] = static_cast<uint8_t>(v[0] | (v[32] << 2) | (v[64] << 4) | (v[96] << 6));
        }
    }
}

// Sub-block scale j (0 ... 15) of q3_K, stored as u_j = s_j + 32.
LECTERN_HDI int q3_K_scale(const uint8_t * sc, int j) {
    const int low = j < 8 ? (sc[j] & 0xF) : (sc[j - 8] >> 4);
    const int high = (sc[8 + j % 4] >> (2 * (j / 4))) & 3;
    return low | (high << 4);
}

// Codes 0 ... nmax of nsub sub-blocks of kSub values against value = d*sc_j*code - dmin*m_j, where
// scale_min(j, sc, m) gives the stored integer scale and minimum. Sub-blocks whose scale is zero
// keep the codes of the search.
template <int kSub, typename ScaleMin>
inline void requantize_scale_min(const float * x, int nsub, float d, float dmin, int nmax, ScaleMin scale_min,
                                 uint8_t * L) {
    for (int j = 0; j < nsub; ++j) {
        int sc, m;
        scale_min(j, sc, m);
        const float ds = d * static_cast<float>(sc);
        if (ds == 0.0f) continue;
        const float dm = dmin * static_cast<float>(m);
        for (int l = 0; l < kSub; ++l) {
            L[kSub * j + l] =
                static_cast<uint8_t>(clampi(round_nearest_even((x[kSub * j + l] + dm) / ds), 0, nmax));
        }
    }
}

// Signed codes -nmax ... nmax-1, stored plus nmax, of nsub sub-blocks of kSub values against
// value = d*sc_j*code, where scale_of(j) gives the stored signed integer scale.
template <int kSub, typename ScaleOf>
inline void requantize_signed(const float * x, int nsub, float d, int nmax, ScaleOf scale_of, uint8_t * L) {
    for (int j = 0; j < nsub; ++j) {
        const float ds = d * static_cast<float>(scale_of(j));
        if (ds == 0.0f) continue;
        for (int l = 0; l < kSub; ++l) {
            const int q = clampi(round_nearest_even(x[kSub * j + l] / ds), -nmax, nmax - 1);
            L[kSub * j + l] = static_cast<uint8_t>(q + nmax);
        }
    }
}

// q2_K: codes against the stored super-scales and the integer scale and minimum of each of the
// sixteen sub-blocks, then the two-bit plane.
template <typename ScaleMin>
inline void store_codes_q2_K(const float * x, block_q2_K & y, ScaleMin scale_min, uint8_t * L) {
    requantize_scale_min<16>(x, QK_K / 16, half_to_float(y.scale), half_to_float(y.min_scale), 3, scale_min, L);
    pack_two_bit_plane(L, y.codes);
}

// q3_K: the sixteen 6-bit scales u_j (0 ... 63), low nibbles in bytes 0 ... 7, high bit pairs in
// bytes 8 ... 11.
template <typename ScaleOf>
inline void store_scales_q3_K(block_q3_K & y, ScaleOf u_of) {
    std::memset(y.sub_scales, 0, sizeof y.sub_scales);
    for (int j = 0; j < QK_K / 16; ++j) {
        const int u = u_of(j);
        if (j < 8) {
            y.sub_scales[j] = static_cast<uint8_t>(u & 0xF);
        } else {
            y.sub_scales[j - 8] = static_cast<uint8_t>(y.sub_scales[j - 8] | ((u & 0xF) << 4));
        }
        y.sub_scales[j % 4 + 8] = static_cast<uint8_t>(y.sub_scales[j % 4 + 8] | ((u >> 4) << (2 * (j / 4))));
    }
}

// q3_K: codes against the scales as stored, the third bit into the high mask, the low two bits
// into the two-bit plane.
inline void store_codes_q3_K(const float * x, block_q3_K & y, uint8_t * L) {
    requantize_signed<16>(x, QK_K / 16, half_to_float(y.scale), 4,
                          [&y](int j) { return q3_K_scale(y.sub_scales, j) - 32; }, L);
    std::memset(y.high_mask, 0, sizeof y.high_mask);
    for (int e = 0; e < QK_K; ++e) {
        if (L[e] > 3) {
            y.high_mask[e % 32] = static_cast<uint8_t>(y.high_mask[e % 32] | (1 << (e / 32)));
            L[e] = static_cast<uint8_t>(L[e] - 4);
        }
    }
    pack_two_bit_plane(L, y.codes);
}

// q4_K / q5_K: the eight fitted scales and minimums into 6-bit fields with half-precision
// super-scales, then the codes (0 ... nmax) against them as stored, left in L.
template <typename Block>
inline void store_scale_min_K(const float * x, const float * scales, const float * mins, float max_scale,
                              float max_min, int nmax, Block & y, uint8_t * L) {
    const float inv_scale = max_scale > 0.0f ? 63.0f / max_scale : 0.0f;
    const float inv_min = max_min > 0.0f ? 63.0f / max_min : 0.0f;
    for (int j = 0; j < QK_K / 32; ++j) {
        const uint8_t ls = std::min<uint8_t>(63, static_cast<uint8_t>(round_nearest_even(inv_scale * scales[j])));
        const uint8_t lm = std::min<uint8_t>(63, static_cast<uint8_t>(round_nearest_even(inv_min * mins[j])));
        if (j < 4) {
            y.sub_scales[j] = ls;
            y.sub_scales[j + 4] = lm;
        } else {
            y.sub_scales[j + 4] = static_cast<uint8_t>((ls & 0xF) | ((lm & 0xF) << 4));
            y.sub_scales[j - 4] = static_cast<uint8_t>(y.sub_scales[j - 4] | ((ls >> 4) << 6));
            y.sub_scales[j] = static_cast<uint8_t>(y.sub_scales[j] | ((lm >> 4) << 6));
        }
    }
    y.scale = float_to_half(max_scale / 63.0f);
    y.min_scale = float_to_half(max_min / 63.0f);
    requantize_scale_min<32>(x, QK_K / 32, half_to_float(y.scale), half_to_float(y.min_scale), nmax,
                             [&y](int j, int & sc, int & m) {
                                 uint8_t s8, m8;
                                 unpack_scale_min(j, y.sub_scales, &s8, &m8);
                                 sc = s8;
                                 m = m8;
                             },
                             L);
}

// q4_K: byte 32*p + l holds codes 64*p + l (low nibble) and 64*p + 32 + l (high nibble).
inline void pack_codes_q4_K(const uint8_t * L, block_q4_K & y) {
    for (int p = 0; p < 4; ++p) {
        for (int l = 0; l < 32; ++l) {
            y.codes[32 * p + l] = static_cast<uint8_t>(L[64 * p + l] | (L[64 * p + 32 + l] << 4));
        }
    }
}

// q5_K: the q4_K nibble layout, with the fifth bit of code 32*j + l at bit j of high_bits[l].
inline void pack_codes_q5_K(const uint8_t * L, block_q5_K & y) {
    std::memset(y.high_bits, 0, sizeof y.high_bits);
    for (int p = 0; p < 4; ++p) {
        for (int l = 0; l < 32; ++l) {
            int c0 = L[64 * p + l];
            int c1 = L[64 * p + 32 + l];
            if (c0 > 15) {
                c0 -= 16;
                y.high_bits[l] = static_cast<uint8_t>(y.high_bits[l] | (1 << (2 * p)));
            }
            if (c1 > 15) {
                c1 -= 16;
                y.high_bits[l] = static_cast<uint8_t>(y.high_bits[l] | (1 << (2 * p + 1)));
            }
            y.codes[32 * p + l] = static_cast<uint8_t>(c0 | (c1 << 4));
        }
    }
}

// q6_K: the sixteen fitted scales into signed 8-bit fields under one half-precision super-scale,
// the codes against them as stored, four low bits and two high bits each. An all-zero fit gives
// an all-zero record.
inline void store_q6_K(const float * x, const float * scales, block_q6_K & y, uint8_t * L) {
    const float max_scale = signed_absmax(scales, QK_K / 16);
    if (std::fabs(max_scale) == 0.0f) {
        std::memset(&y, 0, sizeof y);
        return;
    }
    const float iscale = -128.0f / max_scale;
    y.scale = float_to_half(1.0f / iscale);
    for (int j = 0; j < QK_K / 16; ++j) {
        y.sub_scales[j] = static_cast<int8_t>(std::min(127, round_nearest_even(iscale * scales[j])));
    }
    requantize_signed<16>(x, QK_K / 16, half_to_float(y.scale), 32, [&y](int j) { return y.sub_scales[j]; }, L);
    for (int h = 0; h < 2; ++h) {
        for (int l = 0; l < 32; ++l) {
            const uint8_t * c = L + 128 * h + l;
            y.low_bits[64 * h + l] = static_cast<uint8_t>((c[0] & 15) | ((c[64] & 15) << 4));
            y.low_bits[64 * h + 32 + l] = static_cast<uint8_t>((c[32] & 15) | ((c[96] & 15) << 4));
            y.high_bits[32 * h + l] =
                static_cast<uint8_t>((c[0] >> 4) | ((c[32] >> 4) << 2) | ((c[64] >> 4) << 4) | ((c[96] >> 4) << 6));
        }
    }
}

}  // namespace lectern::core
