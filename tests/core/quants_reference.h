// Plain scalar models of the block formats for the quantization tests: value decoding straight
// from the byte layouts, and the dot-product rounding order written with std::fma.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/fp16.h"
#include "ggml-quants.h"

namespace quants_ref {

inline float h2f(uint16_t h) { return lectern::core::fp16_to_fp32(h); }

inline std::vector<float> random_row(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (auto & x : v) x = dist(rng);
    return v;
}

inline uint32_t u32le(const uint8_t * p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Codes of value e, from the byte layouts.
inline int code_q4_0(const block_q4_0 & b, int e) { return e < 16 ? b.codes[e] & 15 : b.codes[e - 16] >> 4; }
inline int code_q4_1(const block_q4_1 & b, int e) { return e < 16 ? b.codes[e] & 15 : b.codes[e - 16] >> 4; }
inline int code_q5_0(const block_q5_0 & b, int e) {
    const int low = e < 16 ? b.codes[e] & 15 : b.codes[e - 16] >> 4;
    return low + 16 * int((u32le(b.high_bits) >> e) & 1);
}
inline int code_q5_1(const block_q5_1 & b, int e) {
    const int low = e < 16 ? b.codes[e] & 15 : b.codes[e - 16] >> 4;
    return low + 16 * int((u32le(b.high_bits) >> e) & 1);
}
inline int two_bit_plane(const uint8_t * plane, int e) {
    const int h = e / 128, k = (e % 128) / 32, l = e % 32;
    return (plane[32 * h + l] >> (2 * k)) & 3;
}
inline int single_bit_plane(const uint8_t * plane, int e) { return (plane[e % 32] >> (e / 32)) & 1; }
inline int code_q2_K(const block_q2_K & b, int e) { return two_bit_plane(b.codes, e); }
inline int code_q3_K(const block_q3_K & b, int e) { return two_bit_plane(b.codes, e) + 4 * single_bit_plane(b.high_mask, e); }
inline int u_q3_K(const block_q3_K & b, int j) {
    const int low = j < 8 ? (b.sub_scales[j] & 15) : (b.sub_scales[j - 8] >> 4);
    const int high = (b.sub_scales[8 + j % 4] >> (2 * (j / 4))) & 3;
    return low + 16 * high;
}
inline int nibble_code_K(const uint8_t * codes, int e) {
    const int p = e / 64, r = e % 64;
    const uint8_t byte = codes[32 * p + (r % 32)];
    return r < 32 ? (byte & 15) : (byte >> 4);
}
inline int code_q4_K(const block_q4_K & b, int e) { return nibble_code_K(b.codes, e); }
inline int code_q5_K(const block_q5_K & b, int e) { return nibble_code_K(b.codes, e) + 16 * single_bit_plane(b.high_bits, e); }
// 6-bit scale and minimum of sub-block j, bit by bit from the packing table.
inline void scale_min_K(const uint8_t * q, int j, int & s, int & m) {
    if (j < 4) {
        s = q[j] & 63;
        m = q[j + 4] & 63;
    } else {
        s = (q[j + 4] & 15) + 16 * (q[j - 4] >> 6);
        m = (q[j + 4] >> 4) + 16 * (q[j] >> 6);
    }
}
inline int code_q6_K(const block_q6_K & b, int e) {
    const int h = e / 128, k = (e % 128) / 32, l = e % 32;
    const uint8_t lb = b.low_bits[64 * h + 32 * (k % 2) + l];
    const int low = k < 2 ? (lb & 15) : (lb >> 4);
    return low + 16 * two_bit_plane(b.high_bits, e);
}

// Result of the fixed dot-product order: per block, lane l gets fma(D_b, lane sum l, acc_l);
// lane l sums positions 4l..4l+3 of every 32-value group. Returns the reduced H.
struct LaneAccumulator {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // prod[e] = exact integer product of value e of the block (nvalues = 32 or 256).
    void add_block(float D, const int64_t * prod, int nvalues) {
        int64_t lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int e = 0; e < nvalues; ++e) lane[(e % 32) / 4] += prod[e];
        for (int l = 0; l < 8; ++l) acc[l] = std::fma(D, float(lane[l]), acc[l]);
    }
    void add_lanes(float D, const int64_t * lane) {
        for (int l = 0; l < 8; ++l) acc[l] = std::fma(D, float(lane[l]), acc[l]);
    }
    float reduce() const {
        return ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7]));
    }
};

}  // namespace quants_ref
