// Plain models of the second generation's block formats for its quantization tests: codes read
// straight from the byte layouts, and the dot products' rounding order written with std::fma.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/fp16.h"
#include "core/quants_reference.h"
#include "otherarch/ggml_v2/quants.h"

namespace v2_model {

using quants_ref::h2f;
using quants_ref::random_row;
using quants_ref::u32le;

// The nibble of value e in either order.
inline int nibble(bool unshuffled, const uint8_t * qs, int e) {
    if (unshuffled) return e < 16 ? qs[e] & 15 : qs[e - 16] >> 4;
    return (e & 1) ? qs[e / 2] >> 4 : qs[e / 2] & 15;
}

inline const ggml_v2_quantize_fns & table(bool unshuffled, ggml_v2_type t) {
    return unshuffled ? ggml_v2_quantize_fns_unshuffled[t] : ggml_v2_quantize_fns_legacy[t];
}

inline size_t block_bytes(ggml_v2_type t) { return lectern::v2::block_bytes(t); }
inline int block_len(ggml_v2_type t) { return lectern::v2::block_values(t); }
inline size_t row_bytes(ggml_v2_type t, int n) { return size_t(n / block_len(t)) * block_bytes(t); }

inline const char * type_name(ggml_v2_type t) {
    static const char * const names[] = {"f32", "f16", "q4_0", "q4_1", "q4_2", "q4_3", "q5_0",
                                         "q5_1", "q8_0", "q8_1", "i8", "i16", "i32", "q8_1b"};
    return names[t];
}

// One step of a dot product as the kernels take it: the 32 weight codes with their offset taken
// off, the scale of each of the eight lanes, the activation codes, and the minimum term.
struct Step {
    int w[32];
    float lane_scale[8];
    const int8_t * q;
    bool has_min;
    float min_term;
};

// Step i of the weight row x of type t (in the given order) against activation row y.
inline Step step_of(ggml_v2_type t, bool unshuffled, const void * vx, const void * vy, int i) {
    Step s{};
    auto set_all = [&](float d) {
        for (float & l : s.lane_scale) l = d;
    };
    switch (t) {
        case GGML_V2_TYPE_Q4_0: {
            const auto & b = static_cast<const ggml_v2_block_q4_0 *>(vx)[i];
            const auto & a = static_cast<const ggml_v2_block_q8_0 *>(vy)[i];
            for (int e = 0; e < 32; ++e) s.w[e] = nibble(unshuffled, b.codes, e) - 8;
            set_all(b.scale * a.scale);
            s.q = a.codes;
            break;
        }
        case GGML_V2_TYPE_Q5_0: {
            const auto & b = static_cast<const ggml_v2_block_q5_0 *>(vx)[i];
            const auto & a = static_cast<const ggml_v2_block_q8_0 *>(vy)[i];
            const uint32_t qh = u32le(b.high_bits);
            for (int e = 0; e < 32; ++e) s.w[e] = nibble(unshuffled, b.codes, e) + 16 * int((qh >> e) & 1) - 16;
            set_all(h2f(b.scale) * a.scale);
            s.q = a.codes;
            break;
        }
        case GGML_V2_TYPE_Q8_0: {
            const auto & b = static_cast<const ggml_v2_block_q8_0 *>(vx)[i];
            const auto & a = static_cast<const ggml_v2_block_q8_0 *>(vy)[i];
            for (int e = 0; e < 32; ++e) s.w[e] = b.codes[e];
            set_all(b.scale * a.scale);
            s.q = a.codes;
            break;
        }
        case GGML_V2_TYPE_Q4_1:
        case GGML_V2_TYPE_Q5_1: {
            float d, m;
            const uint8_t * qs;
            uint32_t qh = 0;
            if (t == GGML_V2_TYPE_Q4_1) {
                const auto & b = static_cast<const ggml_v2_block_q4_1 *>(vx)[i];
                d = b.scale;
                m = b.min;
                qs = b.codes;
            } else {
                const auto & b = static_cast<const ggml_v2_block_q5_1 *>(vx)[i];
                d = h2f(b.scale);
                m = h2f(b.min);
                qs = b.codes;
                qh = u32le(b.high_bits);
            }
            for (int e = 0; e < 32; ++e) s.w[e] = nibble(unshuffled, qs, e) + 16 * int((qh >> e) & 1);
            s.has_min = true;
            if (unshuffled) {
                const auto & a = static_cast<const ggml_v2_block_q8_1 *>(vy)[i];
                set_all(d * a.scale);
                s.q = a.codes;
                s.min_term = m * a.sum;
            } else {
                const auto & a = static_cast<const ggml_v2_block_q8_1b *>(vy)[i];
                set_all(d * a.scale);
                s.q = a.codes;
                s.min_term = m * (a.sum0 + a.sum1);
            }
            break;
        }
        case GGML_V2_TYPE_Q4_2: {
            const auto * b = static_cast<const ggml_v2_block_q4_2 *>(vx) + 2 * i;
            const auto & a = static_cast<const ggml_v2_block_q8_0 *>(vy)[i];
            for (int e = 0; e < 32; ++e) s.w[e] = nibble(false, b[e / 16].codes, e % 16) - 8;
            for (int l = 0; l < 8; ++l) s.lane_scale[l] = h2f(b[l / 4].scale) * a.scale;
            s.q = a.codes;
            break;
        }
        case GGML_V2_TYPE_Q4_3: {
            const auto * b = static_cast<const ggml_v2_block_q4_3 *>(vx) + 2 * i;
            const auto & a = static_cast<const ggml_v2_block_q8_1b *>(vy)[i];
            for (int e = 0; e < 32; ++e) s.w[e] = nibble(false, b[e / 16].codes, e % 16);
            for (int l = 0; l < 8; ++l) s.lane_scale[l] = h2f(b[l / 4].scale) * a.scale;
            s.q = a.codes;
            s.has_min = true;
            s.min_term = h2f(b[0].min) * a.sum0 + h2f(b[1].min) * a.sum1;
            break;
        }
        default: break;
    }
    return s;
}

// The dot product in the kernels' rounding order: lane l of each step sums the exact products of
// values 4l ... 4l + 3 and goes into its float lane with one fused multiply-add; the lanes are
// reduced in a fixed order; the minimum terms are summed apart and added last.
inline float model_dot(ggml_v2_type t, bool unshuffled, int n, const void * x, const void * y) {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    float summs = 0.0f;
    bool has_min = false;
    for (int i = 0; i < n / 32; ++i) {
        const Step s = step_of(t, unshuffled, x, y, i);
        for (int l = 0; l < 8; ++l) {
            int64_t lane = 0;
            for (int e = 4 * l; e < 4 * l + 4; ++e) lane += int64_t(s.w[e]) * s.q[e];
            acc[l] = std::fma(s.lane_scale[l], float(lane), acc[l]);
        }
        has_min = s.has_min;
        if (s.has_min) summs = summs + s.min_term;
    }
    const float h = ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7]));
    return has_min ? h + summs : h;
}

// The activation row's values, from its codes and scale.
inline std::vector<double> activation_values(ggml_v2_type t, int n, const void * y) {
    std::vector<double> v(n);
    for (int i = 0; i < n / 32; ++i) {
        float d;
        const int8_t * q;
        if (t == GGML_V2_TYPE_Q8_0) {
            d = static_cast<const ggml_v2_block_q8_0 *>(y)[i].scale;
            q = static_cast<const ggml_v2_block_q8_0 *>(y)[i].codes;
        } else if (t == GGML_V2_TYPE_Q8_1) {
            d = static_cast<const ggml_v2_block_q8_1 *>(y)[i].scale;
            q = static_cast<const ggml_v2_block_q8_1 *>(y)[i].codes;
        } else {
            d = static_cast<const ggml_v2_block_q8_1b *>(y)[i].scale;
            q = static_cast<const ggml_v2_block_q8_1b *>(y)[i].codes;
        }
        for (int e = 0; e < 32; ++e) v[32 * i + e] = double(q[e]) * double(d);
    }
    return v;
}

}  // namespace v2_model
