// The v2 library's additions and window writes (ADD, ADD1, ACC, SET, DIAG) and the kernels of the
// backward pass (GET_ROWS_BACK, SILU_BACK, RMS_NORM_BACK). Quantized additions widen one row per
// task into the task's slot of the work buffer and quantize it back with the selected layout.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "core/vec.h"
#include "core/kernels/norm.h"
#include "core/kernels/rows.h"
#include "otherarch/ggml_v2/core_bodies.h"
#include "otherarch/ggml_v2/quants.h"

namespace lectern::v2 {

namespace {

// Computes sums, window writes and gradients into a destination tensor, one row at a time. The k_
// functions are the entry points: they check shapes and, for the additions, branch on the type of
// src0 to a float, half or quantized path. Those paths go through each_split_row, which gives a
// task its block of src0's rows and turns each row number into indices, so that operands with
// different strides can be addressed alike. Checks come before the not_compute return and so also
// run outside COMPUTE. ACC, SET, DIAG and RMS_NORM_BACK hand their views to shared bodies, and
// GET_ROWS_BACK runs on task 0 alone.
struct row_index {
    int64_t i1, i2, i3;
};
// Turns a flat row number into indices by dividing out planes first and rows last. With e1 = 5 and
// e2 = 3, row 23 gives i3 = 23 / 15 = 1, i2 = 8 / 5 = 1 and i1 = 3. Both extents must be above
// zero.
inline row_index split_row(int64_t ir, int64_t e1, int64_t e2) {
    const int64_t i3 = ir / (e2 * e1);
    const int64_t i2 = (ir - i3 * e2 * e1) / e1;
    return {ir - i3 * e2 * e1 - i2 * e1, i2, i3};
}

// f(row index) over this task's block of the rows of src0.
template <typename F>
void each_split_row(const kparams * p, const ktensor * a, F f) {
    // Rows are counted over dimensions 1 to 3 together, so a tensor with few rows in each of many
    // planes still divides among the tasks.
    const row_range rr = block_split(nrows(a), p->ith, p->nth);
    for (int64_t ir = rr.first; ir < rr.last; ++ir) f(split_row(ir, a->ne[1], a->ne[2]));
}

// Adds float rows. Source and destination must be packed along dimension 0, while src1 may have
// any stride there. The same indices address all three tensors, which relies on the equal shapes
// checked in k_add.
void add_f32(kparams * p, ktensor * d) {
    const ktensor * a = d->src0;
    const ktensor * b = d->src1;
    // An operand of another type would be read as floats, past its data.
    if (!(b->type == GGML_V2_TYPE_F32)) assert_fail(__LINE__, "src1->type == GGML_V2_TYPE_F32");
    GGML_V2_CHECK(d->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    GGML_V2_CHECK(a->nb[0] == sizeof(float), "nb00 == sizeof(float)");
    if (not_compute(p)) return;
    each_split_row(p, a, [&](const row_index & r) {
        float * y = (float *)at(d, 0, r.i1, r.i2, r.i3);
        const float * x = (const float *)at(a, 0, r.i1, r.i2, r.i3);
        const char * brow = at(b, 0, r.i1, r.i2, r.i3);
        // Only a packed src1 row can go to the vector routine. Otherwise the stride is applied in
        // bytes: with nb[0] = 16, element 3 is read at byte 48.
        if (b->nb[0] == sizeof(float)) {
            vec::add_f32(a->ne[0], y, x, (const float *)brow);
        } else {
            for (int64_t i0 = 0; i0 < a->ne[0]; ++i0) y[i0] = x[i0] + *(const float *)(brow + i0 * (int64_t)b->nb[0]);
        }
    });
}

// The operand checks of the half additions, in this generation's words.
void check_half_operands(const ktensor * a, const ktensor * b, const ktensor * d) {
    if (!(a->type == GGML_V2_TYPE_F16)) assert_fail(__LINE__, "src0->type == GGML_V2_TYPE_F16");
    // The second operand may be half or float; callers look at its type again before reading it.
    if (b->type != GGML_V2_TYPE_F16 && b->type != GGML_V2_TYPE_F32) assert_fail(__LINE__, "src1->type == GGML_V2_TYPE_F16");
    if (!(d->type == GGML_V2_TYPE_F16)) assert_fail(__LINE__, "dst->type == GGML_V2_TYPE_F16");
    // The loops that follow index dst and src0 as plain arrays of halves, so both must be packed.
    if (!(d->nb[0] == sizeof(ggml_v2_fp16_t))) assert_fail(__LINE__, "nb0 == sizeof(ggml_v2_fp16_t)");
    if (!(a->nb[0] == sizeof(ggml_v2_fp16_t))) assert_fail(__LINE__, "nb00 == sizeof(ggml_v2_fp16_t)");
}

// Adds a half or float src1 to a half src0 and stores halves. The sum is made in single precision
// and rounded once, at the store.
void add_f16(kparams * p, ktensor * d) {
    const ktensor * a = d->src0;
    const ktensor * b = d->src1;
    check_half_operands(a, b, d);
    if (not_compute(p)) return;
    const bool b_half = b->type == GGML_V2_TYPE_F16;
    // Both loops below index the src1 row as an array, so unlike add_f32 this path takes no
    // strided src1.
    if (b->nb[0] != type_size(b->type)) GGML_V2_ASSERT(false);
    each_split_row(p, a, [&](const row_index & r) {
        ggml_v2_fp16_t * y = (ggml_v2_fp16_t *)at(d, 0, r.i1, r.i2, r.i3);
        const ggml_v2_fp16_t * x = (const ggml_v2_fp16_t *)at(a, 0, r.i1, r.i2, r.i3);
        const char * brow = at(b, 0, r.i1, r.i2, r.i3);
        // Eight at a time with the same conversions (exact widening, round to nearest even) and
        // the same single-precision sum as one by one; in place as well (each eight are read
        // before they are written).
        int64_t i0 = 0;
        // The bound keeps a load from running past the row. With 19 elements the steps start at 0
        // and 8, and elements 16 to 18 are left to the loop below.
        for (; i0 + 8 <= a->ne[0]; i0 += 8) {
            const __m256 xv = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(x + i0)));
            const __m256 bv = b_half ? _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)((const ggml_v2_fp16_t *)brow + i0)))
                                     : _mm256_loadu_ps((const float *)brow + i0);
            _mm_storeu_si128((__m128i *)(y + i0), _mm256_cvtps_ph(_mm256_add_ps(xv, bv), 0));
        }
        for (; i0 < a->ne[0]; ++i0) {
            const float v = b_half ? h2f(((const ggml_v2_fp16_t *)brow)[i0]) : ((const float *)brow)[i0];
            y[i0] = f2h(h2f(x[i0]) + v);
        }
    });
}

// src1 row (or, for ADD1, the scalar) added to a widened quantized row, quantized back.
void add_quantized(kparams * p, ktensor * d, bool scalar) {
    const ktensor * a = d->src0;
    const ktensor * b = d->src1;
    const int type = a->type;
    GGML_V2_CHECK(a->nb[0] == type_size(type), "nb00 == GGML_V2_TYPE_SIZE[type]");
    // The scalar case reads a single float from src1, so its stride matters only when whole rows
    // are added.
    if (!scalar) GGML_V2_CHECK(b->nb[0] == sizeof(float), "nb10 == sizeof(float)");
    GGML_V2_CHECK(d->nb[0] <= d->nb[1], "nb0 <= nb1");
    GGML_V2_CHECK(d->nb[1] <= d->nb[2], "nb1 <= nb2");
    GGML_V2_CHECK(d->nb[2] <= d->nb[3], "nb2 <= nb3");
    // The type must be a block format before the conversion functions are looked up for it.
    GGML_V2_CHECK(is_quantized(type), "ggml_v2_is_quantized(src0->type)");
    GGML_V2_CHECK(d->type == a->type, "dst->type == src0->type");
    GGML_V2_CHECK(b->type == GGML_V2_TYPE_F32, "src1->type == GGML_V2_TYPE_F32");
    const ggml_v2_dequantize_row_q_t dequantize =
        checked_quantize_fns((ggml_v2_type)type, quantize_slot::dequantize_row).dequantize_row;
    const ggml_v2_quantize_row_q_t quantize =
        checked_quantize_fns((ggml_v2_type)type, quantize_slot::quantize_row).quantize_row;
    if (not_compute(p)) return;
    const int64_t ne00 = a->ne[0];
    // Each task needs its own slot because all of them share wdata, which must hold nth * (ne00 +
    // 16) floats. With ne00 = 32, task 3 starts at float 144.
    float * slot = (float *)p->wdata + (ne00 + 16) * p->ith;
    const float v = scalar ? *(const float *)b->data : 0.0f;
    each_split_row(p, a, [&](const row_index & r) {
        // The whole row is widened into the slot before anything is written, so dst may occupy the
        // same rows as src0.
        dequantize(at(a, 0, r.i1, r.i2, r.i3), slot, (int)ne00);
        if (scalar) {
            vec::acc1_f32(ne00, slot, slot, v);
        } else {
            vec::add_f32(ne00, slot, slot, (const float *)at(b, 0, r.i1, r.i2, r.i3));
        }
        // Quantizing back rounds again, so the stored row is only an approximation of the sum in
        // the slot.
        quantize(slot, at(d, 0, r.i1, r.i2, r.i3), (int)ne00);
    });
}

}  // namespace

// Nothing is broadcast: src0, src1 and dst must have one shape, and the row paths depend on that
// when they reuse the indices of src0 for the other two.
void k_add(kparams * p, ktensor * d) {
    GGML_V2_CHECK(are_same_shape(d->src0, d->src1) && are_same_shape(d->src0, d),
                  "ggml_v2_are_same_shape(src0, src1) && ggml_v2_are_same_shape(src0, dst)");
    switch (d->src0->type) {
        case GGML_V2_TYPE_F32: add_f32(p, d); break;
        case GGML_V2_TYPE_F16: add_f16(p, d); break;
        // This list is not the one in k_add1: Q4_2 and Q4_3 are accepted only here, Q8_1 only
        // there. A new block format has to be considered in both.
        case GGML_V2_TYPE_Q4_0:
        case GGML_V2_TYPE_Q4_1:
        case GGML_V2_TYPE_Q4_2:
        case GGML_V2_TYPE_Q4_3:
        case GGML_V2_TYPE_Q5_0:
        case GGML_V2_TYPE_Q5_1:
        case GGML_V2_TYPE_Q8_0: add_quantized(p, d, false); break;
        default: GGML_V2_ASSERT(false);
    }
}

// Adds one value from src1 to every element of src0. The value is fetched once per task, after the
// not_compute return, so src1 data is read only when computing.
void k_add1(kparams * p, ktensor * d) {
    const ktensor * a = d->src0;
    const ktensor * b = d->src1;
    GGML_V2_CHECK(are_same_shape(a, d), "ggml_v2_are_same_shape(src0, dst)");
    GGML_V2_CHECK(is_scalar(b), "ggml_v2_is_scalar(src1)");
    switch (a->type) {
        case GGML_V2_TYPE_F32: {
            GGML_V2_CHECK(d->nb[0] == sizeof(float), "nb0 == sizeof(float)");
            GGML_V2_CHECK(a->nb[0] == sizeof(float), "nb00 == sizeof(float)");
            // The scalar is read as a float: another type would be garbage.
            if (!(b->type == GGML_V2_TYPE_F32)) assert_fail(__LINE__, "src1->type == GGML_V2_TYPE_F32");
            if (not_compute(p)) return;
            const float v = *(const float *)b->data;
            each_split_row(p, a, [&](const row_index & r) {
                vec::acc1_f32(a->ne[0], (float *)at(d, 0, r.i1, r.i2, r.i3), (const float *)at(a, 0, r.i1, r.i2, r.i3), v);
            });
            break;
        }
        case GGML_V2_TYPE_F16: {
            check_half_operands(a, b, d);
            if (not_compute(p)) return;
            // The scalar's own type decides how its bytes are read; either way it is a float from
            // here on and is added in single precision.
            const float v = b->type == GGML_V2_TYPE_F16 ? h2f(*(const ggml_v2_fp16_t *)b->data) : *(const float *)b->data;
            each_split_row(p, a, [&](const row_index & r) {
                ggml_v2_fp16_t * y = (ggml_v2_fp16_t *)at(d, 0, r.i1, r.i2, r.i3);
                const ggml_v2_fp16_t * x = (const ggml_v2_fp16_t *)at(a, 0, r.i1, r.i2, r.i3);
                for (int64_t i0 = 0; i0 < a->ne[0]; ++i0) y[i0] = f2h(h2f(x[i0]) + v);
            });
            break;
        }
        case GGML_V2_TYPE_Q4_0:
        case GGML_V2_TYPE_Q4_1:
        case GGML_V2_TYPE_Q5_0:
        case GGML_V2_TYPE_Q5_1:
        case GGML_V2_TYPE_Q8_0:
        // The flag makes add_quantized read one float from src1 instead of a row per step; src1
        // must still be F32.
        case GGML_V2_TYPE_Q8_1: add_quantized(p, d, true); break;
        default: GGML_V2_ASSERT(false);
    }
}

namespace {

// The window (nb1, nb2, nb3, offset, in-place flag) the constructors keep in opt[0].
kernels::window read_window(const ktensor * d) {
    const ktensor * o = d->opt[0];
    GGML_V2_CHECK(o->type == GGML_V2_TYPE_I32, "opt0->type == GGML_V2_TYPE_I32");
    GGML_V2_CHECK(nelements(o) == 5, "ggml_v2_nelements(opt0) == 5");
    const int32_t * w = (const int32_t *)o->data;
    // The values are stored as 32-bit integers, so a stride or offset can be at most 2147483647. A
    // negative one would become a huge size_t in the cast.
    return {(size_t)w[0], (size_t)w[1], (size_t)w[2], (size_t)w[3], w[4] != 0};
}

}  // namespace

// ACC, SET and DIAG are the shared window and diagonal bodies.
void k_acc(kparams * p, ktensor * d) {
    const kernels::window w = read_window(d);
    kernels::acc<body_policy>(as_task(p), as_view(d->src0), as_view(d->src1), as_view(d), w);
}
void k_set(kparams * p, ktensor * d) {
    const kernels::window w = read_window(d);
    // The bound is tested only where the write happens, and only for F32, since it is worked out
    // with the size of a float. It has to come before the shared body for a failure to be reported
    // in these words.
    if (p->type == GGML_V2_TASK_COMPUTE && d->src0->type == GGML_V2_TYPE_F32) {
        // This generation words the bound of SET in its own terms; the condition is the shared one.
        const size_t last = kernels::rows_detail::window_last(as_view(d->src1), w, sizeof(float));
        if (!(last < nbytes(d))) assert_fail(__LINE__, "offset + im0*nb0 + im1*nb1 + im2*nb2 + im3*nb3 < ggml_v2_nbytes(dst)");
    }
    kernels::set<body_policy>(as_task(p), as_view(d->src0), as_view(d->src1), as_view(d), w);
}
void k_diag(kparams * p, ktensor * d) { kernels::diag<body_policy>(as_task(p), as_view(d->src0), as_view(d)); }

// Starts dst as a copy of the seed in opt[0], then adds row i of src0 to the dst row named by
// index i. Indices may repeat: with {2, 0, 2}, rows 0 and 2 of src0 both add to dst row 2, and row
// 1 adds to dst row 0.
void k_get_rows_back(kparams * p, ktensor * d) {
    const ktensor * a = d->src0;
    const ktensor * idx = d->src1;
    const ktensor * seed = d->opt[0];
    // Repeated indices make two source rows add to one destination row, so the additions must not
    // be spread over tasks.
    GGML_V2_CHECK(p->ith == 0, "params->ith == 0");
    GGML_V2_CHECK(are_same_shape(seed, d), "ggml_v2_are_same_shape(opt0, dst)");
    GGML_V2_CHECK(is_contiguous(seed), "ggml_v2_is_contiguous(opt0)");
    GGML_V2_CHECK(is_contiguous(d), "ggml_v2_is_contiguous(dst)");
    // The seed must be in place before the additions below. The call copies only this task's
    // share, so the node has to run with nth == 1 for the seed to arrive whole.
    copy_same_contiguous(p, seed, d);
    if (not_compute(p)) return;
    const int64_t nc = a->ne[0];
    GGML_V2_CHECK(d->ne[0] == nc, "dst->ne[0] == nc");
    const bool half = a->type == GGML_V2_TYPE_F16;
    if (half) {
        GGML_V2_CHECK(a->nb[0] == sizeof(ggml_v2_fp16_t), "src0->nb[0] == sizeof(ggml_v2_fp16_t)");
    } else {
        GGML_V2_CHECK(a->nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    }
    const int64_t n = nelements(idx);
    // dst is contiguous, so a row number times nb[1] reaches rows in the higher planes too, and
    // the limit is the row count over all planes.
    const int64_t dst_rows = nrows(d);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t r = ((const int32_t *)idx->data)[i];
        // A row number outside the destination would write past it.
        GGML_V2_ASSERT(r >= 0 && r < dst_rows);
        float * y = (float *)((char *)d->data + r * (int64_t)d->nb[1]);
        // Source rows are taken in the order of the indices, so src0 needs at least as many rows
        // as there are indices.
        const char * x = (const char *)a->data + i * (int64_t)a->nb[1];
        for (int64_t j = 0; j < nc; ++j) y[j] += half ? h2f(((const ggml_v2_fp16_t *)x)[j]) : ((const float *)x)[j];
    }
}

// Multiplies the incoming gradient by the derivative of x * sigmoid(x), which is s * (1 + x * (1 -
// s)) with s = sigmoid(x). At x = 0, s is 0.5 and so is the factor, and a gradient of 2 becomes 1.
void k_silu_back(kparams * p, ktensor * d) {
    const ktensor * a = d->src0;
    const ktensor * grad = d->src1;
    GGML_V2_CHECK(is_contiguous(grad), "ggml_v2_is_contiguous(grad)");
    GGML_V2_CHECK(is_contiguous(a), "ggml_v2_is_contiguous(src0)");
    GGML_V2_CHECK(is_contiguous(d), "ggml_v2_is_contiguous(dst)");
    GGML_V2_CHECK(are_same_shape(a, d), "ggml_v2_are_same_shape(src0, dst)");
    GGML_V2_CHECK(are_same_shape(a, grad), "ggml_v2_are_same_shape(src0, grad)");
    if (not_compute(p)) return;
    // All three tensors are contiguous, so a flat row number times nb[1] is enough and no index
    // split is needed.
    const row_range rr = block_split(nrows(a), p->ith, p->nth);
    for (int64_t r = rr.first; r < rr.last; ++r) {
        const float * x = (const float *)((const char *)a->data + r * (int64_t)a->nb[1]);
        const float * dy = (const float *)((const char *)grad->data + r * (int64_t)grad->nb[1]);
        float * dx = (float *)((char *)d->data + r * (int64_t)d->nb[1]);
        for (int64_t i = 0; i < a->ne[0]; ++i) {
            // The derivative is taken at x rounded to half precision, so 0.1 is evaluated as about
            // 0.099976.
            const float xv = h2f(f2h(x[i]));
            // For a strongly negative input such as -100, expf overflows to infinity, s becomes 0
            // and the gradient vanishes instead of turning into NaN.
            const float s = 1.0f / (1.0f + expf(-xv));
            dx[i] = dy[i] * s * (1.0f + xv * (1.0f - s));
        }
    }
}

// The last argument is fixed at 1e-6f for every node; it is not read from the tensor.
void k_rms_norm_back(kparams * p, ktensor * d) {
    kernels::rms_norm_back<body_policy>(as_task(p), as_view(d->src0), as_view(d->src1), as_view(d), 1e-6f);
}

}  // namespace lectern::v2
