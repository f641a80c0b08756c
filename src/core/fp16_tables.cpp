#include "core/fp16_tables.h"

#include <cmath>

#include "core/fp16.h"

namespace lectern::core {

static const float GELU_COEF_A    = 0.044715f;
static const float SQRT_2_OVER_PI = 0.79788456080286535587989211986876f;
static const float GELU_QUICK_COEF = -1.702f;

float gelu_f32(float x) {
    float t = tanhf((GELU_COEF_A * x * x + 1.0f) * (SQRT_2_OVER_PI * x));
    return (0.5f * x) * (t + 1.0f);
}

float gelu_quick_f32(float x) {
    float e = expf(x * GELU_QUICK_COEF);
    return (1.0f / (e + 1.0f)) * x;
}

float silu_f32(float x) {
    float e = expf(-x);
    return x / (e + 1.0f);
}

void fill_fp16_tables(float * f32, uint16_t * gelu, uint16_t * gelu_quick, uint16_t * silu, uint16_t * exp) {
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        const uint16_t h = static_cast<uint16_t>(i);
        const float x = fp16_to_fp32(h);
        if (f32) f32[i] = x;
        if (gelu) gelu[i] = fp32_to_fp16(gelu_f32(x));
        if (gelu_quick) gelu_quick[i] = fp32_to_fp16(gelu_quick_f32(x));
        if (silu) silu[i] = fp32_to_fp16(silu_f32(x));
        if (exp) exp[i] = fp32_to_fp16(expf(x));
    }
}

}  // namespace lectern::core
