// Cross-entropy loss between softmax(logits) and target probabilities, and its gradient.
#include <cmath>

#include "ggml/cpu/kernel.h"
#include "ggml/cpu/ops.h"

using namespace lectern::cpu;

namespace {

// Probabilities are mapped from [0, 1] to [eps, 1] so the logarithm never sees 0.
constexpr double kEps = 1e-9;

// Softmax of the logit row s0 into t, shifted by its maximum and mapped into [eps, 1].
void shifted_softmax(int nc, const float * s0, float * t) {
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

}  // namespace

void ggml_cpu_cross_entropy_loss_f32(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                     const struct ggml_tensor * src1, struct ggml_tensor * dst) {
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));
    GGML_ASSERT(ggml_is_scalar(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, src1));

    const int ith = params->ith;
    const int nth = params->nth;
    float * sums = static_cast<float *>(params->wdata);

    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_nrows(src0);

    GGML_ASSERT(params->wsize >= sizeof(float) * (nth + nth * nc));

    if (params->type == GGML_TASK_INIT) {
        if (ith == 0) {
            memset(sums, 0, sizeof(float) * (nth + nth * nc));
        }
        return;
    }

    if (params->type == GGML_TASK_FINALIZE) {
        if (ith == 0) {
            double total = 0.0;
            for (int i = 0; i < nth; ++i) {
                total += (double) sums[i];
            }
            const float loss = (float) total;
            const float norm = -1.0f / (float) nr;
            *static_cast<float *>(dst->data) = loss * norm;
        }
        return;
    }

    const block_range br = block_split(nr, ith, nth);
    float * st = sums + nth + (size_t) ith * nc;

    for (int i1 = br.ir0; i1 < br.ir1; ++i1) {
        const float * s0 = at<const float>(src0, (size_t) i1 * src0->nb[1]);
        const float * s1 = at<const float>(src1, (size_t) i1 * src1->nb[1]);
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

void ggml_cpu_cross_entropy_loss_back_f32(const struct ggml_compute_params * params, const struct ggml_tensor * src0,
                                          const struct ggml_tensor * src1, const struct ggml_tensor * opt0,
                                          struct ggml_tensor * dst) {
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));
    GGML_ASSERT(ggml_is_contiguous(opt0));
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));

    if (params->type != GGML_TASK_COMPUTE) {
        return;
    }

    const int64_t ith = params->ith;
    const int64_t nth = params->nth;
    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_nrows(src0);

    const int64_t dr = (nr + nth - 1) / nth;
    const int64_t ir0 = dr * ith;
    const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;

    const float d = *static_cast<const float *>(opt0->data);
    const float factor = d / (float) nr;

    for (int64_t i1 = ir0; i1 < ir1; ++i1) {
        float * ds0 = at<float>(dst, (size_t) i1 * dst->nb[1]);
        const float * s0 = at<const float>(src0, (size_t) i1 * src0->nb[1]);
        const float * s1 = at<const float>(src1, (size_t) i1 * src1->nb[1]);
        shifted_softmax((int) nc, s0, ds0);
        for (int64_t i = 0; i < nc; ++i) {
            ds0[i] = ds0[i] - s1[i];
        }
        for (int64_t i = 0; i < nc; ++i) {
            ds0[i] = ds0[i] * factor;
        }
    }
}

void ggml_cpu_cross_entropy_loss(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    switch (src0->type) {
        case GGML_TYPE_F32:
            ggml_cpu_cross_entropy_loss_f32(params, src0, dst->src[1], dst);
            break;
        default:
            GGML_ASSERT(false);
            break;
    }
}

void ggml_cpu_cross_entropy_loss_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    switch (src0->type) {
        case GGML_TYPE_F32:
            ggml_cpu_cross_entropy_loss_back_f32(params, src0, dst->src[1], dst->src[2], dst);
            break;
        default:
            GGML_ASSERT(false);
            break;
    }
}
