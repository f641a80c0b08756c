// Compiled by the device compiler (a CTest check): the scalar maths the CPU kernels share with
// device kernels builds as __host__ __device__ code, and host code in a device unit keeps the
// F16C rows. Every function of core/fp16.h, core/rope.h, core/activations.h and
// core/quants/block_writers.h is called.
#include "core/activations.h"
#include "core/fp16.h"
#include "core/quants/block_writers.h"
#include "core/rope.h"

namespace lc = lectern::core;

__global__ void core_device_probe(const float * x, float * y, uint16_t * h, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    h[i] = lc::fp32_to_fp16(x[i]) ^ lc::fp32_to_fp16_portable(x[i]);
    y[i] = lc::fp16_to_fp32(h[i]) + lc::fp16_to_fp32_portable(h[i]);
    y[i] += lc::gelu_f32(x[i]) + lc::gelu_quick_f32(x[i]) + lc::silu_f32(x[i]) + lc::silu_backward_f32(x[i], y[i]);
    y[i] += lc::sgn_f32(x[i]) + lc::step_f32(x[i]) + lc::elu_f32(x[i]) + lc::relu_f32(x[i]);
    y[i] += lc::hardsigmoid_f32(x[i]) + lc::hardswish_f32(x[i]) + lc::leaky_relu_f32(x[i], 0.1f);
    h[i] ^= lc::gelu_f16_entry(h[i]) ^ lc::gelu_quick_f16_entry(h[i]) ^ lc::silu_f16_entry(h[i]) ^ lc::exp_f16_entry(h[i]);
    float corr[2], c, s;
    lc::rope_yarn_corr_dims(128, 4096, 10000.0f, 32.0f, 1.0f, corr);
    lc::rope_yarn((float)i, 0.25f, corr, 2 * i, 1.0f, 1.0f, &c, &s);
    y[i] += c + s + lc::rope_yarn_ramp(corr[0], corr[1], 2 * i) + lc::rope_theta_scale(10000.0f, 128);
    y[i] += lc::rope_xpos_zeta(2 * i, n, i, 512.0f, (i & 1) != 0);
}

void core_device_probe_host_rows(const float * x, uint16_t * h, float * y, int64_t n) {
    lc::fp32_to_fp16_row(x, h, n);
    lc::fp16_to_fp32_row(h, y, n);
}

__global__ void core_device_probe_blocks(const float * x, block_q4_0 * a, block_q4_1 * b, block_q8_0 * c) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    lc::quantize_block_q4_0(x + 32 * i, a + i);
    lc::quantize_block_q4_1(x + 32 * i, b + i);
    lc::quantize_block_q8_0(x + 32 * i, c + i);
}
