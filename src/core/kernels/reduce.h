// Reduction bodies: total sum, row sums, row means, row arg-max and the per-row sorting
// permutation. Row sums of f32 data accumulate in double and round once, so long rows stay exact.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>

#include "core/kernels/view.h"
#include "core/vec.h"

namespace lectern::kernels {

// The order argsort puts a row in; any other order leaves the identity permutation.
enum class sort_order { ascending, descending, none };

// The sum of all elements into the one element of dst: f32 in double per row and overall,
// f16 in single precision per row, rounded to half at the end.
template <typename P>
void sum(const task & t, const view & src0, const view & dst) {
    LECTERN_KCHECK(P, src0.type == P::F32 || src0.type == P::F16, "false");
    if (!t.is_compute()) return;
    const int64_t ne00 = src0.ne[0];
    if (src0.type == P::F32) {
        double total = 0.0;
        for (int64_t i03 = 0; i03 < src0.ne[3]; ++i03)
            for (int64_t i02 = 0; i02 < src0.ne[2]; ++i02)
                for (int64_t i01 = 0; i01 < src0.ne[1]; ++i01)
                    total += lectern::vec::sum_f64(src0.row<const float>(i01, i02, i03), ne00);
        *static_cast<float *>(dst.data) = (float)total;
    } else {
        float total = 0.0f;
        for (int64_t i03 = 0; i03 < src0.ne[3]; ++i03)
            for (int64_t i02 = 0; i02 < src0.ne[2]; ++i02)
                for (int64_t i01 = 0; i01 < src0.ne[1]; ++i01) {
                    const uint16_t * x = src0.row<const uint16_t>(i01, i02, i03);
                    float s = 0.0f;
                    for (int64_t i = 0; i < ne00; ++i) s += P::h2f(x[i]);
                    total += s;
                }
        *static_cast<uint16_t *>(dst.data) = P::f2h(total);
    }
}

// dst[i1, i2, i3] = the sum of row (i1, i2, i3) of src0; f32, one task.
template <typename P>
void sum_rows(const task & t, const view & src0, const view & dst) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    LECTERN_KCHECK(P, t.ith == 0, "params->ith == 0");
    if (!t.is_compute()) return;
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "dst->nb[0] == sizeof(float)");
    LECTERN_KCHECK(P, dst.ne[0] == 1, "ne0 == 1");
    LECTERN_KCHECK(P, dst.ne[1] == src0.ne[1], "ne1 == ne01");
    LECTERN_KCHECK(P, dst.ne[2] == src0.ne[2], "ne2 == ne02");
    LECTERN_KCHECK(P, dst.ne[3] == src0.ne[3], "ne3 == ne03");
    for (int64_t i3 = 0; i3 < src0.ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < src0.ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < src0.ne[1]; ++i1)
                *dst.row<float>(i1, i2, i3) = (float)lectern::vec::sum_f64(src0.row<const float>(i1, i2, i3), src0.ne[0]);
}

// dst[i1, i2, i3] = the mean of row (i1, i2, i3) of src0; f32.
template <typename P>
void mean(const task & t, const view & src0, const view & dst) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    if (!t.is_compute()) return;
    const int64_t ne00 = src0.ne[0];
    for (int64_t i03 = 0; i03 < src0.ne[3]; ++i03)
        for (int64_t i02 = 0; i02 < src0.ne[2]; ++i02)
            for (int64_t i01 = 0; i01 < src0.ne[1]; ++i01) {
                const float r = (float)lectern::vec::sum_f64(src0.row<const float>(i01, i02, i03), ne00);
                *dst.row<float>(i01, i02, i03) = r / (float)ne00;
            }
}

// dst[i1] = the index of the largest element of row i1 of the f32 matrix src0, as i32.
template <typename P>
void argmax(const task & t, const view & src0, const view & dst) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    if (!t.is_compute()) return;
    const int64_t ne00 = src0.ne[0];
    for (int64_t i1 = 0; i1 < src0.ne[1]; ++i1) {
        const float * x = src0.at<const float>(i1 * src0.nb[1]);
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
        *dst.at<int32_t>(i1 * dst.nb[0]) = idx;
    }
}

// Row i of dst = the i32 permutation that sorts row i of src0; rows interleaved over the tasks.
template <typename P>
void argsort(const task & t, const view & src0, const view & dst, sort_order order) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    if (!t.is_compute()) return;
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "nb0 == sizeof(float)");
    const int64_t nr = src0.nrows();
    const int64_t n = dst.ne[0];
    for (int64_t i = t.ith; i < nr; i += t.nth) {
        int32_t * d = dst.at<int32_t>(i * dst.nb[1]);
        const float * x = src0.at<const float>(i * src0.nb[1]);
        for (int64_t j = 0; j < n; ++j) d[j] = (int32_t)j;
        // Exchange sort: the order of comparisons fixes how ties end up.
        for (int64_t j = 0; j < n; ++j) {
            for (int64_t k = j + 1; k < n; ++k) {
                if ((order == sort_order::ascending && x[d[j]] > x[d[k]]) ||
                    (order == sort_order::descending && x[d[j]] < x[d[k]])) {
                    std::swap(d[j], d[k]);
                }
            }
        }
    }
}

}  // namespace lectern::kernels
