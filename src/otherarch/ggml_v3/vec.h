// The v3 library's vector primitives, which its CPU kernels compute with: the f32 and f16 dot
// products (also the vec_dot slots of f32 and f16 in the traits table), in-place scaling, the
// one-row and 32-row multiply-adds and the YaRN angle of a rotated pair. Their lanes, fused
// multiply-adds and reduction orders are those every generation shares (core/vec.h, core/rope.h).
#pragma once

#include <cstdint>

#include "core/rope.h"
#include "core/vec.h"

// Rows combined per call of ggml_v3_vec_mad_f32_unroll.
#define GGML_V3_VEC_MAD_UNROLL 32

// *s = x . y over n f32 values: four 8-lane fused chains over the first n & ~31 values reduced as
// (a0 + a2) + (a1 + a3), then the rest added in order, each product rounded first.
inline void ggml_v3_vec_dot_f32(int n, float * s, const void * x, const void * y) { lectern::vec::dot_f32(n, s, x, y); }

// *s = x . y over n halves: the lanes of ggml_v3_vec_dot_f32 on widened halves, the rest summed in
// double and rounded once.
inline void ggml_v3_vec_dot_f16(int n, float * s, const void * x, const void * y) { lectern::vec::dot_f16(n, s, x, y); }

// y[i] *= v, one rounding per element.
inline void ggml_v3_vec_scale_f32(int n, float * y, float v) { lectern::vec::scale_f32(n, y, v); }

// y[i] += x[i] * v: fused over the first n & ~31 values, multiply-then-add for the rest.
inline void ggml_v3_vec_mad_f32(int n, float * y, const float * x, float v) { lectern::vec::mad_f32(n, y, x, v); }

// y[i] += sum over k = 0 ... 31 (in order) of x_k[i] * v_k, x_k at xv + k*xs bytes and v_k the float
// at vv + k*vs bytes: fused over the first n & ~31 values, multiply-then-add for the rest.
inline void ggml_v3_vec_mad_f32_unroll(int n, int xs, int vs, float * y, const float * xv, const float * vv) {
    lectern::vec::mad_f32_unroll(n, xs, vs, y, xv, vv);
}

// cos and sin of the angle of dimension index i0, theta_extrap mixed with freq_scale * theta_extrap
// by the YaRN ramp over corr_dims, both scaled by mscale (raised by the magnitude correction when
// ext_factor is not 0).
inline void ggml_v3_rope_yarn(float theta_extrap, float freq_scale, const float corr_dims[2], int i0, float ext_factor,
                              float mscale, float * cos_theta, float * sin_theta) {
    lectern::core::rope_yarn(theta_extrap, freq_scale, corr_dims, i0, ext_factor, mscale, cos_theta, sin_theta);
}
