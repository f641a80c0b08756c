// Helpers of the quantized-product suites: the types with their block constants, the device's q8_1
// blocks read back and dequantized, activations made on the device, and the error bound of an
// integer dot product that folds affine offsets into per-block terms.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "ggml-cuda/quantize_q8_1.cuh"
#include "ggml-cuda/vecdotq.cuh"
#include "kernel_fixture.h"

namespace kernel_test {

struct q_type {
    ggml_type type;
    int qk, qi, vdr;
    vec_dot_q_cuda_t dot;
    bool uses_s8;  // the dot folds an offset in through the q8_1 block's stored sum
};

inline const std::vector<q_type> & mmvq_types() {
    static const std::vector<q_type> t = {
        {GGML_TYPE_Q4_0, QK4_0, QI4_0, VDR_Q4_0_Q8_1_MMVQ, vec_dot_q4_0_q8_1, true},
        {GGML_TYPE_Q4_1, QK4_1, QI4_1, VDR_Q4_1_Q8_1_MMVQ, vec_dot_q4_1_q8_1, true},
        {GGML_TYPE_Q5_0, QK5_0, QI5_0, VDR_Q5_0_Q8_1_MMVQ, vec_dot_q5_0_q8_1, true},
        {GGML_TYPE_Q5_1, QK5_1, QI5_1, VDR_Q5_1_Q8_1_MMVQ, vec_dot_q5_1_q8_1, true},
        {GGML_TYPE_Q8_0, QK8_0, QI8_0, VDR_Q8_0_Q8_1_MMVQ, vec_dot_q8_0_q8_1, false},
        {GGML_TYPE_Q2_K, QK_K, QI2_K, VDR_Q2_K_Q8_1_MMVQ, vec_dot_q2_K_q8_1, false},
        {GGML_TYPE_Q3_K, QK_K, QI3_K, VDR_Q3_K_Q8_1_MMVQ, vec_dot_q3_K_q8_1, false},
        {GGML_TYPE_Q4_K, QK_K, QI4_K, VDR_Q4_K_Q8_1_MMVQ, vec_dot_q4_K_q8_1, false},
        {GGML_TYPE_Q5_K, QK_K, QI5_K, VDR_Q5_K_Q8_1_MMVQ, vec_dot_q5_K_q8_1, false},
        {GGML_TYPE_Q6_K, QK_K, QI6_K, VDR_Q6_K_Q8_1_MMVQ, vec_dot_q6_K_q8_1, false},
        {GGML_TYPE_IQ2_XXS, QK_K, QI2_XXS, VDR_IQ2_XXS_Q8_1_MMVQ, vec_dot_iq2_xxs_q8_1, false},
        {GGML_TYPE_IQ2_XS, QK_K, QI2_XS, VDR_IQ2_XS_Q8_1_MMVQ, vec_dot_iq2_xs_q8_1, false},
    };
    return t;
}

inline float q8_1_d(const block_q8_1_cuda & b) { return (float) b.ds.x; }
inline float q8_1_s(const block_q8_1_cuda & b) { return (float) b.ds.y; }

inline block_q8_1_cuda make_q8_1(float d, float s, const int8_t * q) {
    block_q8_1_cuda b;
    b.ds = __floats2half2_rn(d, s);
    memcpy(b.qs, q, QK8_1);
    return b;
}

// The dot of weight values w with the dequantized activations d8 * q of the blocks y (double), and
// the bound on the error of an integer dot of them in single precision: a few roundings of the
// largest intermediate (a value or an offset times the block's d8 * q magnitudes), plus, for the
// dots that take the offsets through s8, the distance between s8 and d8 times the code sum.
struct dot_reference {
    double value = 0.0;
    double tolerance = 0.0;
};

inline dot_reference reference_dot(const float * w, const block_q8_1_cuda * y, int n, bool uses_s8) {
    dot_reference r;
    double magnitude = 0.0;
    for (int b = 0; b < n / QK8_1; ++b) {
        const float * wb = w + b * QK8_1;
        const double d8 = q8_1_d(y[b]);
        float wmax = 0.0f, lo = wb[0], hi = wb[0];
        double aq = 0.0, qsum = 0.0;
        for (int i = 0; i < QK8_1; ++i) {
            r.value += (double) wb[i] * d8 * y[b].qs[i];
            magnitude += std::fabs((double) wb[i] * d8 * y[b].qs[i]);
            wmax = std::max(wmax, std::fabs(wb[i]));
            lo = std::min(lo, wb[i]);
            hi = std::max(hi, wb[i]);
            aq += std::fabs(d8 * y[b].qs[i]);
            qsum += d8 * y[b].qs[i];
        }
        // An offset of the format is at most the block's largest magnitude plus its range.
        const double m = (double) wmax + ((double) hi - lo);
        magnitude += m * aq;
        if (uses_s8) {
            r.tolerance += m * std::fabs(q8_1_s(y[b]) - qsum);
        }
    }
    r.tolerance += 64.0 * FLT_EPSILON * magnitude;
    return r;
}

// rows of kx floats quantized on the device to rows of kx_padded values in q8_1 blocks.
inline std::vector<block_q8_1_cuda> quantize_on_device(const std::vector<float> & x, int64_t kx, int64_t rows,
                                                       int64_t kx_padded) {
    device_buffer xd(std::max<size_t>(x.size() * 4, 4)), yd(rows * kx_padded / QK8_1 * sizeof(block_q8_1_cuda));
    xd.put(x.data(), x.size() * 4);
    yd.fill(kSentinelByte);
    quantize_row_q8_1_cuda(xd.at<float>(), yd.at(), kx, rows, kx_padded, main_stream());
    finish();
    return yd.get<block_q8_1_cuda>(rows * kx_padded / QK8_1);
}

}  // namespace kernel_test
