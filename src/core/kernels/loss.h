// Cross-entropy loss bodies: the loss between softmax(logits) and target probabilities, and its
// gradient.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/kernels/common.h"
#include "core/kernels/view.h"

namespace lectern::kernels {

namespace loss_detail {

// Probabilities are mapped from [0, 1] to [eps, 1] so the logarithm never sees 0.
constexpr double kEps = 1e-9;

// Softmax of the logit row s0 into t, shifted by its maximum and mapped into [eps, 1].
inline void shifted_softmax(int nc, const float * s0, float * t) {
    float max = -INFINITY;
    for (int i = 0; i < nc; ++i) {
        max = (max > s0[i]) ? max : s0[i];
    }
    double sum = 0.0;
    for (int i = 0; i < nc; ++i) {
        if (s0[i] == -INFINITY) {
            t[i] = 0.0f;
        } else {
            t[i] = expf(s0[i] - max);
            sum += (double) t[i];
        }
    }
    const float scale = (float) ((1.0 - kEps) / sum);
    const float eps = (float) kEps;
    for (int i = 0; i < nc; ++i) {
        t[i] = t[i] * scale;
    }
    for (int i = 0; i < nc; ++i) {
        t[i] = t[i] + eps;
    }
}

}  // namespace loss_detail

// dst = -(1 / rows) * the sum over rows of sum(log(softmax(src0)) * src1), f32. INIT clears the
// work buffer (nth per-task sums, then a scratch row of nc floats per task), COMPUTE adds each
// task's rows into its sum, FINALIZE adds the sums in task order.
template <typename P>
void cross_entropy_loss_f32(const task & t, const view & src0, const view & src1, const view & dst) {
    using loss_detail::shifted_softmax;
    LECTERN_KCHECK(P, is_contiguous<P>(src0), "ggml_is_contiguous(src0)");
    LECTERN_KCHECK(P, is_contiguous<P>(src1), "ggml_is_contiguous(src1)");
    LECTERN_KCHECK(P, is_scalar(dst), "ggml_is_scalar(dst)");
    LECTERN_KCHECK(P, same_shape(src0, src1), "ggml_are_same_shape(src0, src1)");

    const int ith = t.ith;
    const int nth = t.nth;
    float * sums = static_cast<float *>(t.wdata);

    const int64_t nc = src0.ne[0];
    const int64_t nr = src0.nrows();

    LECTERN_KCHECK(P, t.wsize >= sizeof(float) * (nth + nth * nc), "params->wsize >= sizeof(float) * (nth + nth * nc)");

    if (t.is_init()) {
        if (ith == 0) {
            std::memset(sums, 0, sizeof(float) * (nth + nth * nc));
        }
        return;
    }

    if (t.is_finalize()) {
        if (ith == 0) {
            double total = 0.0;
            for (int i = 0; i < nth; ++i) {
                total += (double) sums[i];
            }
            const float loss = (float) total;
            const float norm = -1.0f / (float) nr;
            *static_cast<float *>(dst.data) = loss * norm;
        }
        return;
    }

    const range br = split(nr, ith, nth);
    float * st = sums + nth + (size_t) ith * nc;

    for (int64_t i1 = br.i0; i1 < br.i1; ++i1) {
        const float * s0 = src0.at<const float>((size_t) i1 * src0.nb[1]);
        const float * s1 = src1.at<const float>((size_t) i1 * src1.nb[1]);
        shifted_softmax((int) nc, s0, st);
        for (int64_t i = 0; i < nc; ++i) {
            st[i] = logf(st[i]);
        }
        for (int64_t i = 0; i < nc; ++i) {
            st[i] = st[i] * s1[i];
        }
        double row = 0.0;
        for (int64_t i = 0; i < nc; ++i) {
            row += (double) st[i];
        }
        sums[ith] += (float) row;
    }
}

// dst = (softmax(src0) - src1) * d / rows, where d is the one f32 of opt0 (the loss gradient).
template <typename P>
void cross_entropy_loss_back_f32(const task & t, const view & src0, const view & src1, const view & opt0,
                                 const view & dst) {
    using loss_detail::shifted_softmax;
    LECTERN_KCHECK(P, is_contiguous<P>(dst), "ggml_is_contiguous(dst)");
    LECTERN_KCHECK(P, is_contiguous<P>(src0), "ggml_is_contiguous(src0)");
    LECTERN_KCHECK(P, is_contiguous<P>(src1), "ggml_is_contiguous(src1)");
    LECTERN_KCHECK(P, is_contiguous<P>(opt0), "ggml_is_contiguous(opt0)");
    LECTERN_KCHECK(P, same_shape(src0, src1) && same_shape(src0, dst),
                   "ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst)");

    if (!t.is_compute()) {
        return;
    }

    const int64_t nc = src0.ne[0];
    const int64_t nr = src0.nrows();
    const range rr = split(nr, t.ith, t.nth);

    const float d = *static_cast<const float *>(opt0.data);
    const float factor = d / (float) nr;

    for (int64_t i1 = rr.i0; i1 < rr.i1; ++i1) {
        float * ds0 = dst.at<float>((size_t) i1 * dst.nb[1]);
        const float * s0 = src0.at<const float>((size_t) i1 * src0.nb[1]);
        const float * s1 = src1.at<const float>((size_t) i1 * src1.nb[1]);
        shifted_softmax((int) nc, s0, ds0);
        for (int64_t i = 0; i < nc; ++i) {
            ds0[i] = ds0[i] - s1[i];
        }
        for (int64_t i = 0; i < nc; ++i) {
            ds0[i] = ds0[i] * factor;
        }
    }
}

template <typename P>
void cross_entropy_loss(const task & t, const view & src0, const view & src1, const view & dst) {
    if (src0.type == P::F32) {
        cross_entropy_loss_f32<P>(t, src0, src1, dst);
    } else {
        LECTERN_KASSERT(P, false);
    }
}

template <typename P>
void cross_entropy_loss_back(const task & t, const view & src0, const view & src1, const view & opt0,
                             const view & dst) {
    if (src0.type == P::F32) {
        cross_entropy_loss_back_f32<P>(t, src0, src1, opt0, dst);
    } else {
        LECTERN_KASSERT(P, false);
    }
}

}  // namespace lectern::kernels
