// Row normalisations (layer norm, RMS norm and its gradient, group norm) and soft-max with its
// gradient. Sums over a row accumulate in double from f32 terms.
#include <cmath>
#include <cstring>

#include "ggml/cpu/kernel_common.h"
#include "ggml/cpu/ops.h"

using namespace lectern::cpu;


namespace {

// y[i] = x[i] * v, one rounding per element.
void scale_into(int64_t n, float * y, const float * x, float v) {
    int64_t i = 0;
    const __m256 v8 = _mm256_set1_ps(v);
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), v8));
    for (; i < n; ++i) y[i] = x[i] * v;
}

// max = (max > x[i]) ? max : x[i] in index order, from minus infinity. Without NaNs the order does
// not matter, so lanes are reduced eight at a time; a row holding a NaN takes the sequential rule.
float row_max(const float * x, int64_t n) {
    int64_t i = 0;
    float max = -INFINITY;
    if (n >= 8) {
        __m256 m = _mm256_set1_ps(-INFINITY);
        __m256 nan = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8) {
            const __m256 v = _mm256_loadu_ps(x + i);
            m = _mm256_max_ps(m, v);
            nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        }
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

const float * src_row(const ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return at<const float>(t, i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}
float * dst_row(ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return at<float>(t, i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// Visits the rows of this task: interleaved over dimension 1 within every (i3, i2).
template <typename F>
void for_interleaved_rows(const ggml_compute_params * params, const ggml_tensor * t, F && f) {
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
            for (int64_t i1 = params->ith; i1 < t->ne[1]; i1 += params->nth) f(i1, i2, i3);
}

enum class norm_kind { layer, rms };

template <norm_kind K>
void norm_rows(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    GGML_CHECK(ggml_are_same_shape(src0, dst), "ggml_are_same_shape(src0, dst)");
    if (!is_compute(params)) return;
    GGML_CHECK(src0->nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    const float eps = param_f32(dst, 0);
    GGML_ASSERT(eps > 0.0f);
    const int64_t ne00 = src0->ne[0];
    for_interleaved_rows(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * x = src_row(src0, i1, i2, i3);
        float * y = dst_row(dst, i1, i2, i3);
        if (K == norm_kind::layer) {
            const float mean = (float)(sum_f64(x, ne00) / ne00);
            lectern::vec::acc1_f32(ne00, y, x, -mean);
            const float variance = (float)(sum_sq_f64(y, ne00) / ne00);
            lectern::vec::scale_f32(ne00, y, 1.0f / sqrtf(variance + eps));
        } else {
            const float mean = (float)(sum_sq_f64_lanes(x, ne00) / ne00);
            scale_into(ne00, y, x, 1.0f / sqrtf(mean + eps));
        }
    });
}

}  // namespace

void ggml_cpu_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    norm_rows<norm_kind::layer>(params, dst);
}

void ggml_cpu_rms_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    norm_rows<norm_kind::rms>(params, dst);
}

void ggml_cpu_rms_norm_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    GGML_CHECK(ggml_are_same_shape(src0, dst) && ggml_are_same_shape(src0, src1),
                "ggml_are_same_shape(src0, dst) && ggml_are_same_shape(src0, src1)");
    if (!is_compute(params)) return;
    GGML_CHECK(src0->nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    const float eps = param_f32(dst, 0);
    const int64_t ne00 = src0->ne[0];
    for_interleaved_rows(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * x = src_row(src0, i1, i2, i3);
        const float * dz = src_row(src1, i1, i2, i3);
        float * dx = dst_row(dst, i1, i2, i3);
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

void ggml_cpu_group_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    GGML_CHECK(ggml_are_same_shape(src0, dst), "ggml_are_same_shape(src0, dst)");
    const int n_groups = param_i32(dst, 0);
    // The channel count per group divides by the group count.
    GGML_ASSERT(n_groups >= 1);
    if (!is_compute(params)) return;
    GGML_CHECK(src0->nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    const float eps = 1e-6f;
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    const int n_channels = (int)src0->ne[2];
    const int per = (n_channels + n_groups - 1) / n_groups;
    for (int g = params->ith; g < n_groups; g += params->nth) {
        const int start = g * per;
        const int end = start + per < n_channels ? start + per : n_channels;
        const int step = end - start;
        if (step <= 0) continue;
        for (int64_t i03 = 0; i03 < src0->ne[3]; ++i03) {
            double sum = 0.0;
            for (int64_t i02 = start; i02 < end; ++i02)
                for (int64_t i01 = 0; i01 < ne01; ++i01) {
                    const float * x = src_row(src0, i01, i02, i03);
                    for (int64_t i00 = 0; i00 < ne00; ++i00) sum += (double)x[i00];
                }
            const double count = (double)(ne00 * ne01 * (int64_t)step);
            const float mean = (float)(sum / count);
            double sum2 = 0.0;
            for (int64_t i02 = start; i02 < end; ++i02)
                for (int64_t i01 = 0; i01 < ne01; ++i01) {
                    const float * x = src_row(src0, i01, i02, i03);
                    float * y = dst_row(dst, i01, i02, i03);
                    for (int64_t i00 = 0; i00 < ne00; ++i00) {
                        const float v = x[i00] - mean;
                        y[i00] = v;
                        sum2 += (double)(v * v);
                    }
                }
            const float variance = (float)(sum2 / count);
            const float scale = 1.0f / sqrtf(variance + eps);
            for (int64_t i02 = start; i02 < end; ++i02)
                for (int64_t i01 = 0; i01 < ne01; ++i01) lectern::vec::scale_f32(ne00, dst_row(dst, i01, i02, i03), scale);
        }
    }
}

void ggml_cpu_soft_max(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * mask = dst->src[1];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    if (!is_compute(params)) return;
    // The mask is read as f32 rows: any other type would be reinterpreted bytes.
    GGML_ASSERT(mask == NULL || mask->type == GGML_TYPE_F32);
    const float scale = param_f32(dst, 0);
    const int64_t nc = src0->ne[0];
    const int nr = (int)ggml_nrows(src0);
    const block_range br_ = block_split(nr, params->ith, params->nth);
    const int ir0 = br_.ir0, ir1 = br_.ir1;
    if (ir0 >= ir1) return;
    const size_t need = ((size_t)(nc + 16) * params->ith + nc) * sizeof(float);
    GGML_ASSERT(params->wdata != NULL && params->wsize >= need);
    float * w = static_cast<float *>(params->wdata) + (nc + 16) * params->ith;
    const int64_t mask_rows = mask ? mask->ne[1] : 1;
    for (int i1 = ir0; i1 < ir1; ++i1) {
        const float * x = at<const float>(src0, i1 * src0->nb[1]);
        float * y = at<float>(dst, i1 * dst->nb[1]);
        std::memcpy(w, x, nc * sizeof(float));
        lectern::vec::scale_f32(nc, w, scale);
        if (mask) {
            const float * m = at<const float>(mask, (i1 % mask_rows) * mask->nb[1]);
            lectern::vec::add_f32(nc, w, w, m);
        }
        const float max = row_max(w, nc);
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
        __m256d lo = _mm256_setzero_pd(), hi = lo;
        for (; i + 8 <= nc; i += 8) {
            alignas(16) uint16_t h[8];
            _mm_store_si128(reinterpret_cast<__m128i *>(h), _mm256_cvtps_ph(_mm256_sub_ps(_mm256_loadu_ps(w + i), mx8), 0));
            const __m128i eh = _mm_setr_epi16(
                (short)ggml_table_exp_f16[h[0]], (short)ggml_table_exp_f16[h[1]], (short)ggml_table_exp_f16[h[2]],
                (short)ggml_table_exp_f16[h[3]], (short)ggml_table_exp_f16[h[4]], (short)ggml_table_exp_f16[h[5]],
                (short)ggml_table_exp_f16[h[6]], (short)ggml_table_exp_f16[h[7]]);
            const __m256 e = _mm256_cvtph_ps(eh);
            _mm256_storeu_ps(y + i, e);
            lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(e)));
            hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(e, 1)));
        }
        if (i > 0) {
            alignas(32) double dd[8];
            _mm256_store_pd(dd, lo);
            _mm256_store_pd(dd + 4, hi);
            for (int k = 0; k < 8; ++k) sum += dd[k];
        }
        for (; i < nc; ++i) {
            if (w[i] == -INFINITY) {
                y[i] = 0.0f;
            } else {
                const float e = h2f(ggml_table_exp_f16[f2h(w[i] - max)]);
                y[i] = e;
                sum += (double)e;
            }
        }
        // A fully masked row has nothing to normalise and stays all zeros.
        if (sum != 0.0) lectern::vec::scale_f32(nc, y, (float)(1.0 / sum));
    }
}

void ggml_cpu_soft_max_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    GGML_REQUIRE(src0->type == GGML_TYPE_F32);
    GGML_CHECK(ggml_is_contiguous(src0), "ggml_is_contiguous(src0)");
    GGML_CHECK(ggml_is_contiguous(src1), "ggml_is_contiguous(src1)");
    GGML_CHECK(ggml_is_contiguous(dst), "ggml_is_contiguous(dst)");
    GGML_CHECK(ggml_are_same_shape(src0, dst), "ggml_are_same_shape(src0, dst)");
    GGML_CHECK(ggml_are_same_shape(src1, dst), "ggml_are_same_shape(src1, dst)");
    if (!is_compute(params)) return;
    const int64_t nc = src0->ne[0];
    const int nr = (int)ggml_nrows(src0);
    const block_range br_ = block_split(nr, params->ith, params->nth);
    const int ir0 = br_.ir0, ir1 = br_.ir1;
    for (int i1 = ir0; i1 < ir1; ++i1) {
        const float * dy = at<const float>(src0, i1 * src0->nb[1]);
        const float * y = at<const float>(src1, i1 * src1->nb[1]);
        float * dx = at<float>(dst, i1 * dst->nb[1]);
        float d;
        ggml_vec_dot_f32((int)nc, &d, y, dy);
        std::memmove(dx, dy, nc * sizeof(float));
        lectern::vec::acc1_f32(nc, dx, dx, -d);
        lectern::vec::mul_f32(nc, dx, dx, y);
    }
}
