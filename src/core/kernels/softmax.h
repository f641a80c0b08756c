// Soft-max bodies: the scaled, optionally masked soft-max of rows, with e^x read from the
// policy's half-precision table, and its gradient.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/kernels/common.h"
#include "core/kernels/orders.h"
#include "core/kernels/view.h"
#include "core/vec.h"

namespace lectern::kernels {

namespace softmax_detail {

// The row's maximum, max = (max > x[i]) ? max : x[i] in index order from minus infinity, given the
// lanes' maxima m and NaN flags nan over its first n & ~7 values. Without NaNs the order does not
// matter, so the lanes are reduced eight at a time; a row holding a NaN takes the sequential rule.
inline float row_max_finish(const float * x, int64_t n, __m256 m, __m256 nan) {
    int64_t i = 0;
    float max = -INFINITY;
    if (n >= 8) {
        i = n & ~int64_t(7);
        if (_mm256_movemask_ps(nan) != 0) {
            max = -INFINITY;
            for (int64_t k = 0; k < n; ++k) max = (max > x[k]) ? max : x[k];
            return max;
        }
        alignas(32) float l[8];
        _mm256_store_ps(l, m);
        for (int k = 0; k < 8; ++k) max = (max > l[k]) ? max : l[k];
    }
    for (; i < n; ++i) max = (max > x[i]) ? max : x[i];
    return max;
}

// w[i] = x[i] * scale, plus mask[i] where there is a mask (each one operation, as scale_f32 and
// add_f32 make them), and the maximum of w: one pass over the row where a copy, a scaling, an
// addition and a search for the maximum would make four. *nan_in_vectors tells whether a NaN is
// among the first n & ~7 values of w.
inline float scaled_row_max(const float * x, const float * mask, float scale, float * w, int64_t n,
                            bool * nan_in_vectors) {
    const __m256 s8 = _mm256_set1_ps(scale);
    __m256 m = _mm256_set1_ps(-INFINITY);
    __m256 nan = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x + i), s8);
        if (mask != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(mask + i));
        _mm256_storeu_ps(w + i, v);
        m = _mm256_max_ps(m, v);
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    }
    for (; i < n; ++i) {
        float v = x[i] * scale;
        if (mask != nullptr) v = v + mask[i];
        w[i] = v;
    }
    *nan_in_vectors = _mm256_movemask_ps(nan) != 0;
    return row_max_finish(w, n, m, nan);
}

// The table's e^h for eight halves, widened. Eight scalar reads: computing the exponentials in
// vectors, and proving each one the table's half, takes more instructions than the reads.
template <typename P>
inline __m256 exp_f16x8(__m128i hv) {
    alignas(16) uint16_t h[8];
    _mm_store_si128(reinterpret_cast<__m128i *>(h), hv);
    return _mm256_cvtph_ps(_mm_setr_epi16((short)P::exp_f16(h[0]), (short)P::exp_f16(h[1]), (short)P::exp_f16(h[2]),
                                          (short)P::exp_f16(h[3]), (short)P::exp_f16(h[4]), (short)P::exp_f16(h[5]),
                                          (short)P::exp_f16(h[6]), (short)P::exp_f16(h[7])));
}

}  // namespace softmax_detail

// dst = softmax(src0 * scale + mask) over every f32 row; the mask (f32, may be null) has one
// row per row of src0 modulo its own row count. Rows are split in blocks over the tasks, each
// task with a scratch row of nc + 16 floats in the work buffer.
template <typename P>
void soft_max(const task & t, const view & src0, const view * mask, const view & dst, float scale) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    if (!t.is_compute()) return;
    // The mask is read as f32 rows: any other type would be reinterpreted bytes.
    LECTERN_KCHECK(P, mask == nullptr || mask->type == P::F32, "mask == NULL || mask->type == GGML_TYPE_F32");
    const int64_t nc = src0.ne[0];
    const range rr = split(src0.nrows(), t.ith, t.nth);
    const int64_t ir0 = rr.i0, ir1 = rr.i1;
    if (ir0 >= ir1) return;
    const size_t need = ((size_t)(nc + 16) * t.ith + nc) * sizeof(float);
    LECTERN_KCHECK(P, t.wdata != nullptr && t.wsize >= need, "params->wdata != NULL && params->wsize >= need");
    float * w = static_cast<float *>(t.wdata) + (nc + 16) * t.ith;
    const int64_t mask_rows = mask ? mask->ne[1] : 1;
    for (int64_t i1 = ir0; i1 < ir1; ++i1) {
        const float * x = src0.at<const float>(i1 * src0.nb[1]);
        float * y = dst.at<float>(i1 * dst.nb[1]);
        const float * m = mask ? mask->at<const float>((i1 % mask_rows) * mask->nb[1]) : nullptr;
        bool nan_in_vectors = false;
        const float max = softmax_detail::scaled_row_max(x, m, scale, w, nc, &nan_in_vectors);
        double sum = 0.0;
        if (max == -INFINITY) {
            // Every score is masked: nothing to normalise, the row stays all zeros.
            std::memset(y, 0, nc * sizeof(float));
            continue;
        }
        // With a finite or infinite maximum a masked score gives exp(-inf) = 0 from the table and
        // adds nothing, so the rows need no special case.
        int64_t i = 0;
        const __m256 mx8 = _mm256_set1_ps(max);
        // Eight running sums, one per lane, added in lane order after the loop: one chain of
        // dependent additions for the whole row would cost more than the lookups. The sum is
        // still that of index order: every term is a half-precision value, a multiple of 2^-24,
        // so each partial sum below 2^29 is exact in double whatever the order.
        // A generation that fixes one accumulator in index order adds the eight terms one by one.
        __m256d lo = _mm256_setzero_pd(), hi = lo;
        const __m256 ninf8 = _mm256_set1_ps(-INFINITY);
        const bool skip_masked = !std::isnan(max);
        // With a finite maximum and no NaN in the vectors every term is a half in [0, 1], that is
        // k * 2^-24 with k <= 2^24, so the sum is that of the integers k: added in 32-bit lanes
        // (at most 64 terms each before they are widened into 64-bit lanes, far from overflow)
        // it is exact, as every double sum of such a row in any order is, and cheaper than
        // widening every term to double. The loop below then has no vector left to add.
        if (std::isfinite(max) && !nan_in_vectors && nc < (int64_t(1) << 29)) {
            const __m256 two24 = _mm256_set1_ps(16777216.0f);
            __m256i k64a = _mm256_setzero_si256(), k64b = k64a;
            while (i + 8 <= nc) {
                __m256i k32 = _mm256_setzero_si256();
                const int64_t end = std::min(nc & ~int64_t(7), i + 8 * 64);
                for (; i < end; i += 8) {
                    const __m256 wv = _mm256_loadu_ps(w + i);
                    if (_mm256_movemask_ps(_mm256_cmp_ps(wv, ninf8, _CMP_EQ_OQ)) == 0xff) {
                        _mm256_storeu_ps(y + i, _mm256_setzero_ps());
                        continue;
                    }
                    const __m256 e = softmax_detail::exp_f16x8<P>(_mm256_cvtps_ph(_mm256_sub_ps(wv, mx8), 0));
                    _mm256_storeu_ps(y + i, e);
                    k32 = _mm256_add_epi32(k32, _mm256_cvtps_epi32(_mm256_mul_ps(e, two24)));
                }
                k64a = _mm256_add_epi64(k64a, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(k32)));
                k64b = _mm256_add_epi64(k64b, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(k32, 1)));
            }
            alignas(32) int64_t k[4];
            _mm256_store_si256(reinterpret_cast<__m256i *>(k), _mm256_add_epi64(k64a, k64b));
            sum = (double)(k[0] + k[1] + k[2] + k[3]) * 0x1p-24;
        }
        for (; i + 8 <= nc; i += 8) {
            const __m256 wv = _mm256_loadu_ps(w + i);
            if (skip_masked && _mm256_movemask_ps(_mm256_cmp_ps(wv, ninf8, _CMP_EQ_OQ)) == 0xff) {
                // Eight masked positions (a causal mask's tail): with a maximum that is a number,
                // each weighs exactly zero, and adding zero leaves the sum as it is.
                _mm256_storeu_ps(y + i, _mm256_setzero_ps());
                continue;
            }
            const __m256 e = softmax_detail::exp_f16x8<P>(_mm256_cvtps_ph(_mm256_sub_ps(wv, mx8), 0));
            _mm256_storeu_ps(y + i, e);
            if constexpr (softmax_sum_in_order<P>()) {
                alignas(32) double d[8];
                _mm256_store_pd(d, _mm256_cvtps_pd(_mm256_castps256_ps128(e)));
                _mm256_store_pd(d + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(e, 1)));
                for (int k = 0; k < 8; ++k) sum += d[k];
            } else {
                lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(e)));
                hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(e, 1)));
            }
        }
        if (!softmax_sum_in_order<P>() && i > 0) {
            alignas(32) double dd[8];
            _mm256_store_pd(dd, lo);
            _mm256_store_pd(dd + 4, hi);
            for (int k = 0; k < 8; ++k) sum += dd[k];
        }
        for (; i < nc; ++i) {
            if (w[i] == -INFINITY) {
                y[i] = 0.0f;
            } else {
                const float e = P::h2f(P::exp_f16(P::f2h(w[i] - max)));
                y[i] = e;
                sum += (double)e;
            }
        }
        // A fully masked row has nothing to normalise and stays all zeros.
        if (sum != 0.0) lectern::vec::scale_f32(nc, y, (float)(1.0 / sum));
    }
}

// The gradient of soft-max: dx = (dy - dot(y, dy)) * y over every f32 row, src0 = dy, src1 = y.
template <typename P>
void soft_max_back(const task & t, const view & src0, const view & src1, const view & dst) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    LECTERN_KCHECK(P, is_contiguous<P>(src0), "ggml_is_contiguous(src0)");
    LECTERN_KCHECK(P, is_contiguous<P>(src1), "ggml_is_contiguous(src1)");
    LECTERN_KCHECK(P, is_contiguous<P>(dst), "ggml_is_contiguous(dst)");
    LECTERN_KCHECK(P, same_shape(src0, dst), "ggml_are_same_shape(src0, dst)");
    LECTERN_KCHECK(P, same_shape(src1, dst), "ggml_are_same_shape(src1, dst)");
    if (!t.is_compute()) return;
    const int64_t nc = src0.ne[0];
    const range rr = split(src0.nrows(), t.ith, t.nth);
    for (int64_t i1 = rr.i0; i1 < rr.i1; ++i1) {
        const float * dy = src0.at<const float>(i1 * src0.nb[1]);
        const float * y = src1.at<const float>(i1 * src1.nb[1]);
        float * dx = dst.at<float>(i1 * dst.nb[1]);
        float d;
        lectern::vec::dot_f32((int)nc, &d, y, dy);
        std::memmove(dx, dy, nc * sizeof(float));
        lectern::vec::acc1_f32(nc, dx, dx, -d);
        lectern::vec::mul_f32(nc, dx, dx, y);
    }
}

}  // namespace lectern::kernels
