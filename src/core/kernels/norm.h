// Row normalisation bodies: layer norm, RMS norm and its gradient, group norm. Sums over a row
// accumulate in double from f32 terms.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/kernels/orders.h"
#include "core/kernels/view.h"
#include "core/vec.h"

namespace lectern::kernels {

namespace norm_detail {

// y[i] = x[i] * v, one rounding per element.
inline void scale_into(int64_t n, float * y, const float * x, float v) {
    int64_t i = 0;
    const __m256 v8 = _mm256_set1_ps(v);
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), v8));
    for (; i < n; ++i) y[i] = x[i] * v;
}

// Visits the rows of this task: interleaved over dimension 1 within every (i3, i2). Inlined into
// the one caller, so a call on a single row costs no closure.
template <typename F>
__attribute__((always_inline)) inline void for_interleaved_rows(const task & t, const view & v, F && f) {
    for (int64_t i3 = 0; i3 < v.ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < v.ne[2]; ++i2)
            for (int64_t i1 = t.ith; i1 < v.ne[1]; i1 += t.nth) f(i1, i2, i3);
}

// The mean (float)(s / n) of the f32 squares of x, for s their sum in double in index order. The
// in-order sum is a chain of dependent additions (four cycles each); the sum in eight lanes is
// not, and both lie within (n - 1) u / (1 - (n - 1) u) of the exact sum (u = 2^-53: every term is
// non-negative, and the bound holds for any order of the additions), so they are within twice
// that of each other. The mean is taken from the lane sum when the interval of four times that
// width around it gives one float (the division and the rounding to float are monotone, so the
// in-order sum, inside the interval, gives that float too); only next to a rounding boundary is
// the in-order sum formed. An infinite or NaN sum makes the interval NaN: the in-order sum then.
inline float rms_mean_in_order(const float * x, int64_t n) {
    const double lanes = lectern::vec::sum_sq_f64_lanes(x, n);
    const double margin = lanes * ((double)n * 0x1p-50);
    const float lo = (float)((lanes - margin) / (double)n);
    const float hi = (float)((lanes + margin) / (double)n);
    if (lo == hi) return lo;
    return (float)(lectern::vec::sum_sq_f64(x, n) / (double)n);
}

enum class norm_kind { layer, rms };

template <typename P, norm_kind K>
void norm_rows(const task & t, const view & src0, const view & dst, float eps) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    LECTERN_KCHECK(P, same_shape(src0, dst), "ggml_are_same_shape(src0, dst)");
    if (!t.is_compute()) return;
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    LECTERN_KASSERT(P, eps > 0.0f);
    const int64_t ne00 = src0.ne[0];
    for_interleaved_rows(t, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * x = src0.row<const float>(i1, i2, i3);
        float * y = dst.row<float>(i1, i2, i3);
        if (K == norm_kind::layer) {
            const float mean = (float)(lectern::vec::sum_f64(x, ne00) / ne00);
            lectern::vec::acc1_f32(ne00, y, x, -mean);
            const float variance = (float)(lectern::vec::sum_sq_f64(y, ne00) / ne00);
            lectern::vec::scale_f32(ne00, y, 1.0f / sqrtf(variance + eps));
        } else {
            const float mean = rms_sum_in_order<P>() ? rms_mean_in_order(x, ne00)
                                                     : (float)(lectern::vec::sum_sq_f64_lanes(x, ne00) / ne00);
            scale_into(ne00, y, x, 1.0f / sqrtf(mean + eps));
        }
    });
}

}  // namespace norm_detail

// Layer norm of every f32 row: (x - mean) / sqrt(variance + eps), eps > 0.
template <typename P>
void norm(const task & t, const view & src0, const view & dst, float eps) {
    norm_detail::norm_rows<P, norm_detail::norm_kind::layer>(t, src0, dst, eps);
}

// RMS norm of every f32 row: x / sqrt(mean(x^2) + eps), eps > 0.
template <typename P>
void rms_norm(const task & t, const view & src0, const view & dst, float eps) {
    norm_detail::norm_rows<P, norm_detail::norm_kind::rms>(t, src0, dst, eps);
}

// The gradient of the RMS norm of rows of src0 (x) given the gradient src1 (dz) of its output.
template <typename P>
void rms_norm_back(const task & t, const view & src0, const view & src1, const view & dst, float eps) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    LECTERN_KCHECK(P, same_shape(src0, dst) && same_shape(src0, src1),
                   "ggml_are_same_shape(src0, dst) && ggml_are_same_shape(src0, src1)");
    if (!t.is_compute()) return;
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    const int64_t ne00 = src0.ne[0];
    norm_detail::for_interleaved_rows(t, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * x = src0.row<const float>(i1, i2, i3);
        const float * dz = src1.row<const float>(i1, i2, i3);
        float * dx = dst.row<float>(i1, i2, i3);
        double sum_xx = 0.0, sum_xdz = 0.0;
        for (int64_t i = 0; i < ne00; ++i) {
            sum_xx += (double)(x[i] * x[i]);
            sum_xdz += (double)(x[i] * dz[i]);
        }
        const float mean_eps = (float)sum_xx / ne00 + eps;
        const float sum_eps = (float)sum_xx + eps * (float)ne00;
        const float rrms = 1.0f / sqrtf(mean_eps);
        std::memmove(dx, x, ne00 * sizeof(float));
        lectern::vec::scale_f32(ne00, dx, (-(float)sum_xdz) / sum_eps);
        lectern::vec::add_f32(ne00, dx, dx, dz);
        lectern::vec::scale_f32(ne00, dx, rrms);
    });
}

// Layer norm over groups of channels (dimension 2) of f32 data, eps 1e-6; groups interleaved
// over the tasks.
template <typename P>
void group_norm(const task & t, const view & src0, const view & dst, int n_groups) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    LECTERN_KCHECK(P, same_shape(src0, dst), "ggml_are_same_shape(src0, dst)");
    // The channel count per group divides by the group count.
    LECTERN_KASSERT(P, n_groups >= 1);
    if (!t.is_compute()) return;
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    const float eps = 1e-6f;
    const int64_t ne00 = src0.ne[0], ne01 = src0.ne[1];
    const int n_channels = (int)src0.ne[2];
    const int per = (n_channels + n_groups - 1) / n_groups;
    for (int g = t.ith; g < n_groups; g += t.nth) {
        const int start = g * per;
        const int end = start + per < n_channels ? start + per : n_channels;
        const int step = end - start;
        if (step <= 0) continue;
        for (int64_t i03 = 0; i03 < src0.ne[3]; ++i03) {
            double sum = 0.0;
            for (int64_t i02 = start; i02 < end; ++i02)
                for (int64_t i01 = 0; i01 < ne01; ++i01) {
                    const float * x = src0.row<const float>(i01, i02, i03);
                    for (int64_t i00 = 0; i00 < ne00; ++i00) sum += (double)x[i00];
                }
            const double count = (double)(ne00 * ne01 * (int64_t)step);
            const float mean = (float)(sum / count);
            double sum2 = 0.0;
            for (int64_t i02 = start; i02 < end; ++i02)
                for (int64_t i01 = 0; i01 < ne01; ++i01) {
                    const float * x = src0.row<const float>(i01, i02, i03);
                    float * y = dst.row<float>(i01, i02, i03);
                    for (int64_t i00 = 0; i00 < ne00; ++i00) {
                        const float v = x[i00] - mean;
                        y[i00] = v;
                        sum2 += (double)(v * v);
                    }
                }
            const float variance = (float)(sum2 / count);
            const float scale = 1.0f / sqrtf(variance + eps);
            for (int64_t i02 = start; i02 < end; ++i02)
                for (int64_t i01 = 0; i01 < ne01; ++i01) lectern::vec::scale_f32(ne00, dst.row<float>(i01, i02, i03), scale);
        }
    }
}

}  // namespace lectern::kernels
