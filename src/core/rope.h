// The scalar maths of rotary position embedding: the per-pair angle with YaRN frequency mixing
// and magnitude scaling, the YaRN correction range and the xPos damping. Shared by the CPU
// kernels and device kernels (host and device compile the same expressions), so the CPU is the
// device's oracle. Every operation rounds on its own: nothing here may be contracted.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/portable.h"

namespace lectern::core {

namespace rope_detail {
// The orderings of std::max and std::min (the first argument wins a tie or a NaN comparison),
// written out so device code can use them.
LECTERN_HDI float max_of(float a, float b) { return a < b ? b : a; }
LECTERN_HDI float min_of(float a, float b) { return b < a ? b : a; }
}  // namespace rope_detail

// Ratio of the angles of consecutive pairs: freq_base^(-2 / n_dims).
LECTERN_HDI float rope_theta_scale(float freq_base, int n_dims) { return powf(freq_base, -2.0f / n_dims); }

// The YaRN ramp at dimension index i0 (pair i0 / 2): 1 below low, 0 above high, linear between.
LECTERN_HDI float rope_yarn_ramp(float low, float high, int i0) {
    const float y = (float)(i0 / 2) - low;
    const float r = y / rope_detail::max_of(0.001f, high - low);
    return 1.0f - rope_detail::min_of(1.0f, rope_detail::max_of(0.0f, r));
}

// cos and sin of the pair's angle: theta_extrap mixed with its interpolated form freq_scale x
// theta_extrap by the YaRN ramp of dimension index i0, both scaled by mscale (itself raised by
// the YaRN magnitude correction when ext_factor is not 0).
LECTERN_HDI void rope_yarn(float theta_extrap, float freq_scale, const float corr[2], int i0, float ext_factor,
                           float mscale, float * cos_theta, float * sin_theta) {
    const float theta_interp = freq_scale * theta_extrap;
    float theta = theta_interp;
    if (ext_factor != 0.0f) {
        const float mix = rope_yarn_ramp(corr[0], corr[1], i0) * ext_factor;
        theta = theta_interp * (1.0f - mix) + theta_extrap * mix;
        mscale *= 1.0f + 0.1f * logf(1.0f / freq_scale);
    }
    *cos_theta = cosf(theta) * mscale;
    *sin_theta = sinf(theta) * mscale;
}

// The dimension index at which n_rot rotations fit into the training context n_orig_ctx.
LECTERN_HDI float rope_yarn_corr_dim(int n_dims, int n_orig_ctx, float n_rot, float base) {
    return (float)n_dims * logf((float)n_orig_ctx / ((n_rot + n_rot) * 3.1415927f)) / (2.0f * logf(base));
}

// [start, end] of the dimensions over which the YaRN ramp runs, clamped to [0, n_dims - 1].
LECTERN_HDI void rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base, float beta_fast, float beta_slow,
                                     float dims[2]) {
    const float start = floorf(rope_yarn_corr_dim(n_dims, n_orig_ctx, beta_fast, freq_base));
    const float end = ceilf(rope_yarn_corr_dim(n_dims, n_orig_ctx, beta_slow, freq_base));
    dims[0] = rope_detail::max_of(0.0f, start);
    dims[1] = rope_detail::min_of((float)(n_dims - 1), end);
}

// The xPos damping of pair i0 of a row of ne0 values at position pos (its inverse when down).
LECTERN_HDI float rope_xpos_zeta(int64_t i0, int64_t ne0, int32_t pos, float xpos_base, bool down) {
    float zeta = powf(((float)i0 + 0.4f * (float)ne0) / (1.4f * (float)ne0), (float)pos / xpos_base);
    if (down) zeta = 1.0f / zeta;
    return zeta;
}

}  // namespace lectern::core
