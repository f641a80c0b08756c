// Reductions: total sum, row sums, row means, row arg-max and the per-row sorting permutation.
// Row sums of f32 data accumulate in double and round once, so long rows stay exact.
#include <cmath>
#include <utility>

#include "ggml/cpu/kernel_common.h"
#include "ggml/cpu/ops.h"

using namespace lectern::cpu;

namespace {

double row_sum_f64(const float * x, int64_t n) { return sum_f64(x, n); }

const float * row_f32(const ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return at<const float>(t, i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

}  // namespace

void ggml_cpu_sum(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32 || src0->type == GGML_TYPE_F16);
    if (!is_compute(params)) return;
    const int64_t ne00 = src0->ne[0];
    if (src0->type == GGML_TYPE_F32) {
        double total = 0.0;
        for (int64_t i03 = 0; i03 < src0->ne[3]; ++i03)
            for (int64_t i02 = 0; i02 < src0->ne[2]; ++i02)
                for (int64_t i01 = 0; i01 < src0->ne[1]; ++i01)
                    total += row_sum_f64(row_f32(src0, i01, i02, i03), ne00);
        *static_cast<float *>(dst->data) = (float)total;
    } else {
        float total = 0.0f;
        for (int64_t i03 = 0; i03 < src0->ne[3]; ++i03)
            for (int64_t i02 = 0; i02 < src0->ne[2]; ++i02)
                for (int64_t i01 = 0; i01 < src0->ne[1]; ++i01) {
                    const ggml_fp16_t * x =
                        at<const ggml_fp16_t>(src0, i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                    float s = 0.0f;
                    for (int64_t i = 0; i < ne00; ++i) s += h2f(x[i]);
                    total += s;
                }
        *static_cast<ggml_fp16_t *>(dst->data) = f2h(total);
    }
}

void ggml_cpu_sum_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(params->ith == 0);
    if (!is_compute(params)) return;
    GGML_CHECK(src0->nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    GGML_CHECK(dst->nb[0] == sizeof(float), "dst->nb[0] == sizeof(float)");
    GGML_CHECK(dst->ne[0] == 1, "ne0 == 1");
    GGML_CHECK(dst->ne[1] == src0->ne[1], "ne1 == ne01");
    GGML_CHECK(dst->ne[2] == src0->ne[2], "ne2 == ne02");
    GGML_CHECK(dst->ne[3] == src0->ne[3], "ne3 == ne03");
    for (int64_t i3 = 0; i3 < src0->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < src0->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1)
                *at<float>(dst, i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]) =
                    (float)row_sum_f64(row_f32(src0, i1, i2, i3), src0->ne[0]);
}

void ggml_cpu_mean(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    if (!is_compute(params)) return;
    const int64_t ne00 = src0->ne[0];
    for (int64_t i03 = 0; i03 < src0->ne[3]; ++i03)
        for (int64_t i02 = 0; i02 < src0->ne[2]; ++i02)
            for (int64_t i01 = 0; i01 < src0->ne[1]; ++i01) {
                const float r = (float)row_sum_f64(row_f32(src0, i01, i02, i03), ne00);
                *at<float>(dst, i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]) = r / (float)ne00;
            }
}

void ggml_cpu_argmax(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    if (!is_compute(params)) return;
    const int64_t ne00 = src0->ne[0];
    for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1) {
        const float * x = at<const float>(src0, i1 * src0->nb[1]);
        float m = -INFINITY;
        int32_t idx = 0;
        for (int64_t j = 0; j < ne00; ++j) {
            // A NaN neither becomes nor resets the maximum; among equal maxima the last wins.
            if (std::isnan(x[j])) continue;
            if (!(m > x[j])) {
                m = x[j];
                idx = (int32_t)j;
            }
        }
        *at<int32_t>(dst, i1 * dst->nb[0]) = idx;
    }
}

void ggml_cpu_argsort(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    if (!is_compute(params)) return;
    GGML_CHECK(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    const int order = param_i32(dst, 0);
    const int64_t nr = ggml_nrows(src0);
    const int64_t n = dst->ne[0];
    for (int64_t i = params->ith; i < nr; i += params->nth) {
        int32_t * d = at<int32_t>(dst, i * dst->nb[1]);
        const float * x = at<const float>(src0, i * src0->nb[1]);
        for (int64_t j = 0; j < n; ++j) d[j] = (int32_t)j;
        // Exchange sort: the order of comparisons fixes how ties end up.
        for (int64_t j = 0; j < n; ++j) {
            for (int64_t k = j + 1; k < n; ++k) {
                if ((order == GGML_SORT_ASC && x[d[j]] > x[d[k]]) || (order == GGML_SORT_DESC && x[d[j]] < x[d[k]])) {
                    std::swap(d[j], d[k]);
                }
            }
        }
    }
}
