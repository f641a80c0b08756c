// The current library's names of the rotary angle maths (core/rope.h holds what they compute,
// for the CPU kernels and any other backend that must rotate the same way).
#pragma once

#include "core/rope.h"

namespace lectern::cpu {

// cos and sin of the pair's angle: theta_extrap mixed with its interpolated form freq_scale x
// theta_extrap by the YaRN ramp of dimension index i0, both scaled by mscale.
using lectern::core::rope_yarn;

// [start, end] of the dimensions over which the YaRN ramp runs.
using lectern::core::rope_yarn_corr_dims;

}  // namespace lectern::cpu
