// The dispatcher's own kernels of the v2 library: two-operand and element-wise rows, sums, tiling,
// the table activations, the normalisations, scaling, row gathering, soft-max and the caller's
// functions. Their sums are taken in double; GELU, SiLU and the soft-max exponentials come from
// the half-precision tables, so every element is a table value whatever the thread count.
#include <cmath>
#include <cstring>

#include "core/vec.h"
#include "core/kernels/norm.h"
#include "core/kernels/reduce.h"
#include "core/kernels/repeat.h"
#include "core/kernels/unary.h"
#include "otherarch/ggml_v2/core_bodies.h"
#include "otherarch/ggml_v2/quants.h"

namespace lectern::v2 {

// Computes the simple operations row by row, reading the node's operands and writing into its
// data. In the kernels written out here, checks come before the phase test, so they run in INIT
// and FINALIZE as well, while the work is done in COMPUTE alone. Rows are shared out by
// block_split or by stepping nth rows at a time; a kernel that does neither goes over all rows and
// must be planned as one task, or several threads would write the same output. The norms, sums and
// tiling hand views to the shared bodies.
bool unshuffled_now() { return quants_unshuffled; }

namespace {

// Rows of src0 (i1, i2, i3) with its own strides, the same indices in src1 and dst.
template <typename Op>
void binary_rows(kparams * p, ktensor * dst, bool interleaved, Op op) {
    // src1 is read at src0's indices with nothing repeated, so it needs at least src0's extents.
    // Packed floats are demanded of dst and src0 only; src1 may be spread out.
    const ktensor * a = dst->src0;
    const ktensor * b = dst->src1;
    GGML_V2_CHECK(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    GGML_V2_CHECK(a->nb[0] == sizeof(float), "nb00 == sizeof(float)");
    if (not_compute(p)) return;
    const int64_t nr = nrows(a);
    // Interleaved, task 1 of 4 takes rows 1, 5, 9 and so on; otherwise the caller takes every row,
    // whatever its ith.
    const int64_t step = interleaved ? p->nth : 1;
    const int64_t first = interleaved ? p->ith : 0;
    for (int64_t r = first; r < nr; r += step) {
        // Splits the row number with i1 running fastest: for ne[1] 3 and ne[2] 2, row 10 gives i3
        // = 10 / 6 = 1, i2 = 4 / 3 = 1 and i1 = 10 - 6 - 3 = 1.
        const int64_t i3 = r / (a->ne[2] * a->ne[1]);
        const int64_t i2 = (r - i3 * a->ne[2] * a->ne[1]) / a->ne[1];
        const int64_t i1 = r - i3 * a->ne[2] * a->ne[1] - i2 * a->ne[1];
        float * d = (float *)at(dst, 0, i1, i2, i3);
        const float * x = (const float *)at(a, 0, i1, i2, i3);
        const char * yrow = at(b, 0, i1, i2, i3);
        const int64_t n = a->ne[0];
        if (b->nb[0] == sizeof(float)) {
            op(n, d, x, (const float *)yrow);
        } else {
            // op works on packed floats, so a spread-out src1 is fed to it one element at a time.
            for (int64_t i0 = 0; i0 < n; ++i0) {
                const float y = *(const float *)(yrow + i0 * (int64_t)b->nb[0]);
                op(1, d + i0, x + i0, &y);
            }
        }
    }
}

// Every row r of src0 at r * nb01, written at r * nb1.
template <typename F>
void unary_rows(kparams * p, ktensor * dst, F f) {
    if (not_compute(p)) return;
    const ktensor * a = dst->src0;
    // Rows are counted through all planes and found by nb[1] alone, which holds only if the planes
    // follow each other without a gap.
    const int64_t nr = nrows(a);
    const int64_t n = a->ne[0];
    for (int64_t r = 0; r < nr; ++r) {
        const float * x = (const float *)((const char *)a->data + r * (int64_t)a->nb[1]);
        float * y = (float *)((char *)dst->data + r * (int64_t)dst->nb[1]);
        for (int64_t i = 0; i < n; ++i) y[i] = f(x[i]);
    }
}

// Each element through a half table, indexed by its half rounding.
void table_rows(kparams * p, ktensor * dst, const ggml_v2_fp16_t * table) {
    const ktensor * a = dst->src0;
    GGML_V2_CHECK(is_contiguous(a), "ggml_v2_is_contiguous(src0)");
    GGML_V2_CHECK(is_contiguous(dst), "ggml_v2_is_contiguous(dst)");
    GGML_V2_CHECK(are_same_shape(a, dst), "ggml_v2_are_same_shape(src0, dst)");
    if (not_compute(p)) return;
    const int64_t n = a->ne[0];
    // With 5 rows and 4 tasks a block is 2 rows: the tasks get rows 0-1, rows 2-3, row 4 and
    // nothing, the last range being cut to empty.
    const row_range rr = block_split(nrows(a), p->ith, p->nth);
    for (int64_t r = rr.first; r < rr.last; ++r) {
        const float * x = (const float *)((const char *)a->data + r * (int64_t)a->nb[1]);
        float * y = (float *)((char *)dst->data + r * (int64_t)dst->nb[1]);
        kernels::unary_detail::table_row(n, y, x, table);
    }
}

}  // namespace

void k_sub(kparams * p, ktensor * d) { binary_rows(p, d, false, vec::sub_f32); }
// Unlike sub and div, mul splits its rows among the tasks.
void k_mul(kparams * p, ktensor * d) { binary_rows(p, d, true, vec::mul_f32); }
void k_div(kparams * p, ktensor * d) { binary_rows(p, d, false, vec::div_f32); }

void k_sqr(kparams * p, ktensor * d) { unary_rows(p, d, [](float x) { return x * x; }); }
void k_sqrt(kparams * p, ktensor * d) { unary_rows(p, d, [](float x) { return sqrtf(x); }); }
void k_log(kparams * p, ktensor * d) {
    // The rows are not split, so no task but the first may come here.
    GGML_V2_CHECK(p->ith == 0, "params->ith == 0");
    GGML_V2_CHECK(are_same_shape(d->src0, d), "ggml_v2_are_same_shape(src0, dst)");
    GGML_V2_CHECK(d->nb[0] == sizeof(float), "dst->nb[0] == sizeof(float)");
    GGML_V2_CHECK(d->src0->nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    unary_rows(p, d, [](float x) { return logf(x); });
}
void k_abs(kparams * p, ktensor * d) { unary_rows(p, d, [](float x) { return fabsf(x); }); }
void k_sgn(kparams * p, ktensor * d) {
    // Zero and NaN fail both comparisons and give 0.
    unary_rows(p, d, [](float x) { return x > 0.f ? 1.f : (x < 0.f ? -1.f : 0.f); });
}
void k_neg(kparams * p, ktensor * d) { unary_rows(p, d, [](float x) { return -x; }); }
void k_step(kparams * p, ktensor * d) { unary_rows(p, d, [](float x) { return x > 0.f ? 1.f : 0.f; }); }
void k_relu(kparams * p, ktensor * d) { unary_rows(p, d, [](float x) { return x > 0.f ? x : 0.f; }); }

// Sums in double per row and overall, rounded once: the shared reduction bodies.
void k_sum(kparams * p, ktensor * d) { kernels::sum<body_policy>(as_task(p), as_view(d->src0), as_view(d)); }
void k_sum_rows(kparams * p, ktensor * d) { kernels::sum_rows<body_policy>(as_task(p), as_view(d->src0), as_view(d)); }
void k_mean(kparams * p, ktensor * d) { kernels::mean<body_policy>(as_task(p), as_view(d->src0), as_view(d)); }

// Tiling is the shared body (the table lets f32 through only).
void k_repeat(kparams * p, ktensor * d) { kernels::repeat<body_policy>(as_task(p), as_view(d->src0), as_view(d)); }

void k_gelu(kparams * p, ktensor * d) { table_rows(p, d, table_gelu_f16); }
void k_silu(kparams * p, ktensor * d) { table_rows(p, d, table_silu_f16); }

// Layer norm (eps 1e-5) and RMS norm (eps 1e-6) are the shared bodies: rows interleaved in every
// plane, sums in double in index order.
void k_norm(kparams * p, ktensor * d) { kernels::norm<body_policy>(as_task(p), as_view(d->src0), as_view(d), 1e-5f); }
void k_rms_norm(kparams * p, ktensor * d) {
    kernels::rms_norm<body_policy>(as_task(p), as_view(d->src0), as_view(d), 1e-6f);
}

void k_scale(kparams * p, ktensor * d) {
    const ktensor * a = d->src0;
    GGML_V2_CHECK(is_contiguous(a), "ggml_v2_is_contiguous(src0)");
    GGML_V2_CHECK(is_contiguous(d), "ggml_v2_is_contiguous(dst)");
    GGML_V2_CHECK(are_same_shape(a, d), "ggml_v2_are_same_shape(src0, dst)");
    GGML_V2_CHECK(is_scalar(d->src1), "ggml_v2_is_scalar(src1)");
    if (not_compute(p)) return;
    const float s = *(const float *)d->src1->data;
    const int64_t n = a->ne[0];
    const row_range rr = block_split(nrows(a), p->ith, p->nth);
    for (int64_t r = rr.first; r < rr.last; ++r) {
        float * y = (float *)((char *)d->data + r * (int64_t)d->nb[1]);
        // In place the values are already there, and memcpy must not be given overlapping ranges.
        // Either way the scaling then works on y alone.
        if (d->data != a->data) memcpy(y, (const char *)a->data + r * (int64_t)a->nb[1], (size_t)n * sizeof(float));
        vec::scale_f32(n, y, s);
    }
}

void k_get_rows(kparams * p, ktensor * d) {
    const ktensor * a = d->src0;
    const ktensor * idx = d->src1;
    const int type = a->type;
    ggml_v2_dequantize_row_q_t dequantize = nullptr;
    if (is_quantized(type)) {
        // Fetched once for the whole node; it stays null for f32 and f16, which have their own
        // branches below.
        dequantize = checked_quantize_fns((ggml_v2_type)type, quantize_slot::dequantize_row).dequantize_row;
    } else if (type != GGML_V2_TYPE_F32 && type != GGML_V2_TYPE_F16) {
        GGML_V2_ASSERT(false);
    }
    if (not_compute(p)) return;
    const int64_t nc = a->ne[0];
    // The indices are one flat list whatever their shape, and a row number counts through all
    // planes of src0. The list 2, 0, 2 writes source rows 2, 0 and 2 to output rows 0, 1 and 2; a
    // repeated number is simply decoded again.
    const int64_t n = nelements(idx);
    const int64_t src_rows = nrows(a);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t r = ((const int32_t *)idx->data)[i];
        // A row number outside src0 would read past its data.
        GGML_V2_ASSERT(r >= 0 && r < src_rows);
        const char * src = (const char *)a->data + r * (int64_t)a->nb[1];
        float * y = (float *)((char *)d->data + i * (int64_t)d->nb[1]);
        if (type == GGML_V2_TYPE_F32) {
            memcpy(y, src, (size_t)nc * sizeof(float));
        } else if (type == GGML_V2_TYPE_F16) {
            const ggml_v2_fp16_t * h = (const ggml_v2_fp16_t *)src;
            for (int64_t j = 0; j < nc; ++j) y[j] = h2f(h[j]);
        } else {
            dequantize(src, y, (int)nc);
        }
    }
}

void k_soft_max(kparams * p, ktensor * d) {
    const ktensor * a = d->src0;
    GGML_V2_CHECK(is_contiguous(a), "ggml_v2_is_contiguous(src0)");
    GGML_V2_CHECK(is_contiguous(d), "ggml_v2_is_contiguous(dst)");
    GGML_V2_CHECK(are_same_shape(a, d), "ggml_v2_are_same_shape(src0, dst)");
    if (not_compute(p)) return;
    const int64_t n = a->ne[0];
    const row_range rr = block_split(nrows(a), p->ith, p->nth);
    for (int64_t r = rr.first; r < rr.last; ++r) {
        const float * x = (const float *)((const char *)a->data + r * (int64_t)a->nb[1]);
        float * y = (float *)((char *)d->data + r * (int64_t)d->nb[1]);
        float max = -INFINITY;
        // The largest score is found first so that each exponent below is at most 0: large scores
        // then cannot overflow the half-precision exponential.
        for (int64_t i = 0; i < n; ++i) max = max > x[i] ? max : x[i];
        double sum = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            // A masked score becomes an exact 0 and skips the subtraction, which would be NaN if
            // max were -inf as well.
            if (x[i] == -INFINITY) {
                y[i] = 0.0f;
            } else {
                const float e = h2f(table_exp_f16[f2h(x[i] - max)]);
                y[i] = e;
                sum += (double)e;
            }
        }
        // A row 1, 1, -inf has max 1, exponentials 1, 1, 0 and sum 2, so scaling by 0.5 gives 0.5,
        // 0.5, 0. The reciprocal is taken in double and rounded to float once.
        vec::scale_f32(n, y, (float)(1.0 / sum));
    }
}

void k_map_unary(kparams * p, ktensor * d) {
    const ktensor * a = d->src0;
    GGML_V2_CHECK(are_same_shape(a, d), "ggml_v2_are_same_shape(src0, dst)");
    if (not_compute(p)) return;
    // The operand's data holds the function pointer itself. The callback gets one whole row per
    // call, output before input, with no strides, so it sees packed floats.
    const ggml_v2_unary_op_f32_t fun = *(const ggml_v2_unary_op_f32_t *)d->opt[0]->data;
    const int64_t nr = nrows(a);
    for (int64_t r = 0; r < nr; ++r) {
        fun((int)a->ne[0], (float *)((char *)d->data + r * (int64_t)d->nb[1]),
            (const float *)((const char *)a->data + r * (int64_t)a->nb[1]));
    }
}

void k_map_binary(kparams * p, ktensor * d) {
    if (not_compute(p)) return;
    const ktensor * a = d->src0;
    const ktensor * b = d->src1;
    const ggml_v2_binary_op_f32_t fun = *(const ggml_v2_binary_op_f32_t *)d->opt[0]->data;
    // src0 sets the number and length of the rows; src1 and dst are stepped by their own nb[1] and
    // must have room for as many.
    const int64_t nr = nrows(a);
    for (int64_t r = 0; r < nr; ++r) {
        fun((int)a->ne[0], (float *)((char *)d->data + r * (int64_t)d->nb[1]),
            (const float *)((const char *)a->data + r * (int64_t)a->nb[1]),
            (const float *)((const char *)b->data + r * (int64_t)b->nb[1]));
    }
}

}  // namespace lectern::v2
