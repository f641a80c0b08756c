// The scalar maths of the element-wise activations: GELU (tanh form), GELU-quick, SiLU and its
// gradient, the piecewise functions, and the entry of each half-precision activation table.
// Shared by the CPU kernels, the table builder and device kernels (host and device compile the
// same expressions), so the CPU is the device's oracle. Single precision, every operation rounded
// on its own in the order written: nothing here may be contracted.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/fp16.h"
#include "core/portable.h"

namespace lectern::core {

LECTERN_HDI float gelu_f32(float x) {
    constexpr float kCoefA = 0.044715f;
    constexpr float kSqrt2OverPi = 0.79788456080286535587989211986876f;
    const float t = tanhf((kCoefA * x * x + 1.0f) * (kSqrt2OverPi * x));
    return (0.5f * x) * (t + 1.0f);
}

LECTERN_HDI float gelu_quick_f32(float x) {
    constexpr float kCoef = -1.702f;
    const float e = expf(x * kCoef);
    return (1.0f / (e + 1.0f)) * x;
}

LECTERN_HDI float silu_f32(float x) {
    const float e = expf(-x);
    return x / (e + 1.0f);
}

// The gradient of SiLU at x times dy: x is first rounded to half, as the forward pass's table
// lookup rounds it.
LECTERN_HDI float silu_backward_f32(float x, float dy) {
    const float u = fp16_to_fp32(fp32_to_fp16(x));
    const float s = 1.0f / (expf(-u) + 1.0f);
    const float a = (1.0f - s) * u;
    const float b = a + 1.0f;
    const float c = s * dy;
    return b * c;
}

LECTERN_HDI float sgn_f32(float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); }
LECTERN_HDI float step_f32(float x) { return x > 0.0f ? 1.0f : 0.0f; }
LECTERN_HDI float elu_f32(float x) { return x > 0.0f ? x : expf(x) - 1.0f; }
// x > 0 ? x : 0, with NaN and -0 giving +0.
LECTERN_HDI float relu_f32(float x) { return x > 0.0f ? x : 0.0f; }
LECTERN_HDI float hardsigmoid_f32(float x) { return fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f)); }
LECTERN_HDI float hardswish_f32(float x) { return x * fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f)); }
// The positive part plus slope times the negative part (NaN gives +0 + slope * 0).
LECTERN_HDI float leaky_relu_f32(float x, float slope) {
    const float p = x > 0.0f ? x : 0.0f;
    const float q = slope * (x < 0.0f ? x : 0.0f);
    return p + q;
}

// The entries of the half-precision activation tables: for the half h, the half rounding of the
// function at h's exact value.
LECTERN_HDI uint16_t gelu_f16_entry(uint16_t h) { return fp32_to_fp16(gelu_f32(fp16_to_fp32(h))); }
LECTERN_HDI uint16_t gelu_quick_f16_entry(uint16_t h) { return fp32_to_fp16(gelu_quick_f32(fp16_to_fp32(h))); }
LECTERN_HDI uint16_t silu_f16_entry(uint16_t h) { return fp32_to_fp16(silu_f32(fp16_to_fp32(h))); }
LECTERN_HDI uint16_t exp_f16_entry(uint16_t h) { return fp32_to_fp16(expf(fp16_to_fp32(h))); }

}  // namespace lectern::core
