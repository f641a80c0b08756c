// Matrix products of the v2 library: f32 weights straight, f16 weights against the activations
// converted to halves once per node, block-quantized weights against the activations quantized
// once per node to the weights' dot type of the selected layout. Every task takes whole weight
// rows and multiplies each against all activation rows while it is hot; products the offload
// takes go to it whole on the caller's thread.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "core/vec.h"
#include "otherarch/ggml_v2/kernels.h"
#include "otherarch/ggml_v2/offload.h"
#include "otherarch/ggml_v2/quants.h"

namespace lectern::v2 {

namespace {

// The offload, when it takes the node: only COMPUTE on the caller's thread works.
bool offloaded(kparams * p, ktensor * d) {
    if (!offload_can_mul_mat(d->src0, d->src1, d)) return false;
    if (p->ith == 0 && p->type == GGML_V2_TASK_COMPUTE) offload_mul_mat(d->src0, d->src1, d, p->wdata, p->wsize);
    return true;
}

void mul_mat_f32(kparams * p, ktensor * d) {
    const ktensor * a = d->src0;
    const ktensor * b = d->src1;
    if (offloaded(p, d)) return;
    if (not_compute(p)) return;
    const row_range rr = block_split(nrows(a), p->ith, p->nth);
    // A tile of src0 rows meets each src1 row in turn, so that the results of one src1 row land
    // side by side in dst (one cache line for a whole tile) instead of a row stride apart; every
    // element is the same dot product as row by row.
    constexpr int64_t kTile = 8;
    const int64_t ne00 = a->ne[0];
    // Rows shorter than the dot product's 32-wide step are summed by it one product at a time;
    // eight such rows are summed side by side in the lanes of one register, each lane in that
    // order and rounding, from the tile's columns.
    const bool short_rows = ne00 < 32 && a->nb[0] == sizeof(float) && b->nb[0] == sizeof(float) &&
                            d->nb[0] == sizeof(float);
    for (int64_t ir0 = rr.first; ir0 < rr.last; ir0 += kTile) {
        const int64_t n = std::min(kTile, rr.last - ir0);
        int64_t i01[kTile], i02[kTile], i03[kTile];
        for (int64_t t = 0; t < n; ++t) {
            const int64_t ir = ir0 + t;
            i03[t] = ir / (a->ne[2] * a->ne[1]);
            i02[t] = (ir - i03[t] * a->ne[2] * a->ne[1]) / a->ne[1];
            i01[t] = ir - i03[t] * a->ne[2] * a->ne[1] - i02[t] * a->ne[1];
        }
        if (short_rows && n == kTile && i02[kTile - 1] == i02[0] && i03[kTile - 1] == i03[0]) {
            alignas(32) float cols[32 * kTile];
            for (int64_t t = 0; t < kTile; ++t) {
                const float * x = (const float *)at(a, 0, i01[t], i02[0], i03[0]);
                for (int64_t i = 0; i < ne00; ++i) cols[i * kTile + t] = x[i];
            }
            // Four src1 rows at a time: four independent sums keep the adder busy.
            int64_t ic = 0;
            for (; ic + 4 <= b->ne[1]; ic += 4) {
                const float * y0 = (const float *)at(b, 0, ic + 0, i02[0], i03[0]);
                const float * y1 = (const float *)at(b, 0, ic + 1, i02[0], i03[0]);
                const float * y2 = (const float *)at(b, 0, ic + 2, i02[0], i03[0]);
                const float * y3 = (const float *)at(b, 0, ic + 3, i02[0], i03[0]);
                __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
                for (int64_t i = 0; i < ne00; ++i) {
                    const __m256 c = _mm256_load_ps(cols + i * kTile);
                    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(c, _mm256_set1_ps(y0[i])));
                    acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(c, _mm256_set1_ps(y1[i])));
                    acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(c, _mm256_set1_ps(y2[i])));
                    acc3 = _mm256_add_ps(acc3, _mm256_mul_ps(c, _mm256_set1_ps(y3[i])));
                }
                _mm256_storeu_ps((float *)at(d, i01[0], ic + 0, i02[0], i03[0]), acc0);
                _mm256_storeu_ps((float *)at(d, i01[0], ic + 1, i02[0], i03[0]), acc1);
                _mm256_storeu_ps((float *)at(d, i01[0], ic + 2, i02[0], i03[0]), acc2);
                _mm256_storeu_ps((float *)at(d, i01[0], ic + 3, i02[0], i03[0]), acc3);
            }
            for (; ic < b->ne[1]; ++ic) {
                const float * y = (const float *)at(b, 0, ic, i02[0], i03[0]);
                __m256 acc = _mm256_setzero_ps();
                for (int64_t i = 0; i < ne00; ++i) {
                    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_load_ps(cols + i * kTile), _mm256_set1_ps(y[i])));
                }
                _mm256_storeu_ps((float *)at(d, i01[0], ic, i02[0], i03[0]), acc);
            }
            continue;
        }
        for (int64_t ic = 0; ic < b->ne[1]; ++ic) {
            for (int64_t t = 0; t < n; ++t) {
                vec::dot_f32((int)ne00, (float *)at(d, i01[t], ic, i02[t], i03[t]), at(a, 0, i01[t], i02[t], i03[t]),
                             at(b, 0, ic, i02[t], i03[t]));
            }
        }
    }
}

void common_checks(const ktensor * a, const ktensor * b, const ktensor * d) {
    GGML_V2_CHECK(a->ne[2] == b->ne[2], "ne02 == ne12");
    GGML_V2_CHECK(a->ne[3] == b->ne[3], "ne03 == ne13");
    GGML_V2_CHECK(d->ne[2] == b->ne[2], "ne2 == ne12");
    GGML_V2_CHECK(d->ne[3] == b->ne[3], "ne3 == ne13");
}

void dst_checks(const ktensor * a, const ktensor * b, const ktensor * d) {
    GGML_V2_CHECK(d->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    GGML_V2_CHECK(d->nb[0] <= d->nb[1], "nb0 <= nb1");
    GGML_V2_CHECK(d->nb[1] <= d->nb[2], "nb1 <= nb2");
    GGML_V2_CHECK(d->nb[2] <= d->nb[3], "nb2 <= nb3");
    GGML_V2_CHECK(d->ne[0] == a->ne[1], "ne0 == ne01");
    GGML_V2_CHECK(d->ne[1] == b->ne[1], "ne1 == ne11");
}

// Weight rows of the task against the prepared activation rows: row_bytes apart, each batch's
// rows starting at ((i03 * ne12 + i02) * ne11) rows into the work buffer.
template <typename Dot>
void product_rows(kparams * p, const ktensor * a, const ktensor * b, ktensor * d, size_t row_bytes, Dot dot) {
    const int64_t ne01 = a->ne[1], ne02 = a->ne[2];
    const int64_t ne11 = b->ne[1], ne12 = b->ne[2];
    const row_range rr = block_split(nrows(a), p->ith, p->nth);
    const char * w = (const char *)p->wdata;
    for (int64_t ir = rr.first; ir < rr.last; ++ir) {
        const int64_t i03 = ir / (ne02 * ne01);
        const int64_t i02 = (ir - i03 * ne02 * ne01) / ne01;
        const int64_t i01 = ir - i03 * ne02 * ne01 - i02 * ne01;
        const char * x = (const char *)a->data + i01 * (int64_t)a->nb[1] + i02 * (int64_t)a->nb[2] + i03 * (int64_t)a->nb[3];
        float * col = (float *)((char *)d->data + i01 * 4 + i02 * (int64_t)d->nb[2] + i03 * (int64_t)d->nb[3]);
        const char * y0 = w + ((i03 * ne12 + i02) * ne11) * (int64_t)row_bytes;
        for (int64_t ic = 0; ic < ne11; ++ic) dot(col + ic * d->ne[0], x, y0 + ic * (int64_t)row_bytes);
    }
}

void mul_mat_f16(kparams * p, ktensor * d) {
    const ktensor * a = d->src0;
    const ktensor * b = d->src1;
    common_checks(a, b, d);
    GGML_V2_CHECK(a->nb[0] == sizeof(ggml_v2_fp16_t), "nb00 == sizeof(ggml_v2_fp16_t)");
    dst_checks(a, b, d);
    if (offloaded(p, d)) return;
    if (p->type == GGML_V2_TASK_INIT) {
        ggml_v2_fp16_t * w = (ggml_v2_fp16_t *)p->wdata;
        size_t id = 0;
        // Room first: the conversion writes every element of src1.
        const size_t need = (size_t)nelements(b);
        if (!(need * sizeof(ggml_v2_fp16_t) <= p->wsize)) assert_fail(__LINE__, "id*sizeof(ggml_v2_fp16_t) <= params->wsize");
        for (int64_t i13 = 0; i13 < b->ne[3]; ++i13)
            for (int64_t i12 = 0; i12 < b->ne[2]; ++i12)
                for (int64_t i11 = 0; i11 < b->ne[1]; ++i11) {
                    const char * row = at(b, 0, i11, i12, i13);
                    if (b->nb[0] == sizeof(float)) {
                        core::fp32_to_fp16_row((const float *)row, w + id, b->ne[0]);
                        id += (size_t)b->ne[0];
                    } else {
                        for (int64_t i10 = 0; i10 < b->ne[0]; ++i10) w[id++] = f2h(*(const float *)(row + i10 * (int64_t)b->nb[0]));
                    }
                }
        return;
    }
    if (p->type == GGML_V2_TASK_FINALIZE) return;
    const int n = (int)a->ne[0];
    product_rows(p, a, b, d, (size_t)a->ne[0] * sizeof(ggml_v2_fp16_t),
                 [n](float * s, const char * x, const char * y) { vec::dot_f16(n, s, x, y); });
}

void mul_mat_q(kparams * p, ktensor * d) {
    const ktensor * a = d->src0;
    const ktensor * b = d->src1;
    const ggml_v2_type type = (ggml_v2_type)a->type;
    common_checks(a, b, d);
    GGML_V2_CHECK(a->nb[0] == type_size(type), "nb00 == (int) GGML_V2_TYPE_SIZE[type]");
    GGML_V2_CHECK(b->nb[0] == sizeof(float), "nb10 == sizeof(float)");
    dst_checks(a, b, d);
    if (offloaded(p, d)) return;
    const ggml_v2_quantize_fns fns = checked_quantize_fns(type, quantize_slot::vec_dot);
    checked_quantize_fns(type, quantize_slot::quantize_row_dot);
    const ggml_v2_type dot_type = fns.vec_dot_type;
    const size_t row_bytes = (size_t)b->ne[0] * type_size(dot_type) / (size_t)blck_size(dot_type);
    if (p->type == GGML_V2_TASK_INIT) {
        GGML_V2_CHECK(a->ne[0] % blck_size(type) == 0, "ne00 % GGML_V2_BLCK_SIZE[type] == 0");
        char * w = (char *)p->wdata;
        for (int64_t i13 = 0; i13 < b->ne[3]; ++i13)
            for (int64_t i12 = 0; i12 < b->ne[2]; ++i12)
                for (int64_t i11 = 0; i11 < b->ne[1]; ++i11) {
                    fns.quantize_row_dot((const float *)at(b, 0, i11, i12, i13), w, (int)b->ne[0]);
                    w += row_bytes;
                }
        return;
    }
    if (p->type == GGML_V2_TASK_FINALIZE) return;
    const int n = (int)a->ne[0];
    const ggml_v2_vec_dot_q_t vec_dot = fns.vec_dot;
    product_rows(p, a, b, d, row_bytes, [n, vec_dot](float * s, const char * x, const char * y) { vec_dot(n, s, x, y); });
}

}  // namespace

void k_mul_mat(kparams * p, ktensor * d) {
    const int type = d->src0->type;
    if (type == GGML_V2_TYPE_F32) {
        mul_mat_f32(p, d);
    } else if (type == GGML_V2_TYPE_F16) {
        mul_mat_f16(p, d);
    } else if (is_quantized(type)) {
        // The block formats, q8_1 and q8_1b included: those without a product in the selected
        // layout are refused by name.
        mul_mat_q(p, d);
    } else {
        GGML_V2_ASSERT(false);
    }
}

// ---- the offload hand-off ----

namespace {
const offload_products * g_products = nullptr;
}

void set_offload_products(const offload_products * products) { g_products = products; }

bool offload_can_mul_mat(const ktensor * src0, const ktensor * src1, const ktensor * dst) {
    // Never to a variant that has not started (no device, or not yet asked for).
    if (!offload(selected_offload()).started() || g_products == nullptr) return false;
    return g_products->can_mul_mat(src0, src1, dst);
}

size_t offload_mul_mat_wsize(const ktensor * src0, const ktensor * src1, const ktensor * dst) {
    return g_products->wsize(src0, src1, dst);
}

void offload_mul_mat(const ktensor * src0, const ktensor * src1, ktensor * dst, void * wdata, size_t wsize) {
    if (unshuffled_now()) {
        g_products->mul_mat(src0, src1, dst, wdata, wsize);
    } else {
        g_products->mul_mat_legacy(src0, src1, dst, wdata, wsize);
    }
}

}  // namespace lectern::v2
