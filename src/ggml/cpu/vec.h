// The current library's names of the shared row primitives (core/vec.h holds what they compute).
#pragma once

#include <cstdint>

#include "core/vec.h"
#include "ggml.h"

// Dot product of two f32 rows of n elements into *s.
void ggml_vec_dot_f32(int n, float * s, const void * x, const void * y);
// Dot product of two f16 rows of n elements into *s (f32 result).
void ggml_vec_dot_f16(int n, float * s, const void * x, const void * y);
// y[i] += x[i] * v.
void ggml_vec_mad_f32(int n, float * y, const float * x, float v);
// y[i] += sum over k = 0..31 (in order) of x_k[i] * v_k, where x_k is at xv + k*xs bytes and
// v_k is the float at vv + k*vs bytes.
void ggml_vec_mad_f32_unroll(int n, int xs, int vs, float * y, const float * xv, const float * vv);
// Two dot products that share their second row: *s0 = x0 . y and *s1 = x1 . y, each with
// exactly the lanes, order and rounding of ggml_vec_dot_f32 / ggml_vec_dot_f16 (the shared row
// is loaded once for both).
void ggml_vec_dot_f32_x2(int n, float * s0, float * s1, const void * x0, const void * x1, const void * y);
void ggml_vec_dot_f16_x2(int n, float * s0, float * s1, const void * x0, const void * x1, const void * y);
// y[k] *= v for k < n (one rounding per element).
void ggml_cpu_scale_row(int n, float * y, float v);
