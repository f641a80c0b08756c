// The per-pair angle function of rotary embedding and the YaRN correction range, shared by the
// CPU rotary kernels (and any other backend that must rotate the same way).
#pragma once

namespace lectern::cpu {

// cos and sin of the pair's angle: theta_extrap mixed with its interpolated form freq_scale x
// theta_extrap by the YaRN ramp of dimension index i0, both scaled by mscale.
void rope_yarn(float theta_extrap, float freq_scale, const float corr[2], int i0, float ext_factor, float mscale,
               float * cos_theta, float * sin_theta);

// [start, end] of the dimensions over which the YaRN ramp runs.
void rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base, float beta_fast, float beta_slow, float dims[2]);

}  // namespace lectern::cpu
