// The slopes of the ALiBi attention bias: head k of n_head adds column x slope(k) to its
// scores. Shared by the CPU kernels and device kernels, so the CPU is the device's oracle.
#pragma once

#include <math.h>

#include "core/portable.h"

namespace lectern::core {

// What every slope of a node derives from: the largest power of two not above n_head (taken in
// double precision) and the two bases of the geometric slope sequences.
struct alibi_bases {
    int n_heads_log2_floor;
    float m0, m1;
};

inline alibi_bases alibi_bases_of(int n_head, float max_bias) {
    alibi_bases b;
    b.n_heads_log2_floor = 1 << (int)floor(log2((double)n_head));
    b.m0 = powf(2.0f, -max_bias / b.n_heads_log2_floor);
    b.m1 = powf(2.0f, -(max_bias / 2.0f) / b.n_heads_log2_floor);
    return b;
}

// m0^(k + 1) for the first n_heads_log2_floor heads, then the odd powers of m1.
LECTERN_HDI float alibi_slope(float m0, float m1, int n_heads_log2_floor, int k) {
    return k < n_heads_log2_floor ? powf(m0, (float)(k + 1)) : powf(m1, (float)(2 * (k - n_heads_log2_floor) + 1));
}

}  // namespace lectern::core
