// Two-operand arithmetic bodies: ADD, ADD1, SUB, MUL and DIV, with broadcasting of src1 over
// src0 and the half-precision and block-quantized forms. Every element is one IEEE operation
// (no contraction), so the 8-lane, 4-lane and scalar paths agree bit for bit. Halves are widened
// and rounded exactly (F16C), whatever table the generation keeps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/fp16.h"
#include "core/kernels/common.h"
#include "core/kernels/view.h"
#include "core/vec.h"

namespace lectern::kernels {

namespace binary_detail {

using lectern::kernels::fail_type;

// Every count of b is a multiple of a's.
inline bool can_repeat(const view & a, const view & b) {
    // The argument order is (repeated, target), so callers pass src1 first. A count of 1 divides
    // everything: a = 4x1x1x1 repeats into b = 4x3x2x1, while a.ne[0] = 3 against b.ne[0] = 4 is
    // refused. The counts of a are divisors and must not be zero.
    return (b.ne[0] % a.ne[0] == 0) && (b.ne[1] % a.ne[1] == 0) && (b.ne[2] % a.ne[2] == 0) &&
           (b.ne[3] % a.ne[3] == 0);
}

// Row ir of a tensor with counts ne1, ne2 split into (i1, i2, i3).
struct row_index {
    int64_t i1, i2, i3;
};

inline row_index split_row(int64_t ir, int64_t ne1, int64_t ne2) {
    // The slowest index is peeled off first, the others come from the remainder. With ne1 = 3 and
    // ne2 = 2, row 10 gives i3 = 10 / 6 = 1, i2 = (10 - 6) / 3 = 1 and i1 = 10 - 6 - 3 = 1.
    const int64_t i3 = ir / (ne2 * ne1);
    const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
    const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
    return {i1, i2, i3};
}

// Byte offset of row (i1, i2, i3) of v, and a typed pointer to it.
inline size_t row_offset(const view & v, const row_index & r) { return r.i1 * v.nb[1] + r.i2 * v.nb[2] + r.i3 * v.nb[3]; }

template <typename T>
inline T * row_at(const view & v, const row_index & r) {
    // The offset is in bytes and T only sets how the row is indexed afterwards, so the bodies
    // check nb[0] of the operands they then index as packed arrays.
    return v.at<T>(row_offset(v, r));
}

// Broadcast loop of ADD, MUL and DIV over the rows [first, end) taken with a stride.
template <typename VecOp, typename ScalarOp>
void broadcast_rows(const view & src0, const view & src1, const view & dst, int64_t first, int64_t step,
                    VecOp vec_op, ScalarOp scalar_op, int64_t end) {
    const int64_t ne00 = src0.ne[0], ne01 = src0.ne[1], ne02 = src0.ne[2];
    const int64_t ne10 = src1.ne[0], ne11 = src1.ne[1], ne12 = src1.ne[2], ne13 = src1.ne[3];
    const size_t nb10 = src1.nb[0];
    // first and step decide how tasks share the rows: ADD passes the start of a block and step 1,
    // MUL and DIV pass ith and nth. Either way each row belongs to one task, so no two tasks write
    // the same part of dst.
    for (int64_t ir = first; ir < end; ir += step) {
        const row_index r = split_row(ir, ne01, ne02);
        // src0 and dst have the same shape and share the row index; only src1 wraps. With ne11 =
        // 2, rows i1 = 0, 1, 2, 3 read src1 rows 0, 1, 0, 1.
        const int64_t i11 = r.i1 % ne11, i12 = r.i2 % ne12, i13 = r.i3 % ne13;
        float * d = row_at<float>(dst, r);
        const float * s0 = row_at<const float>(src0, r);
        // Kept as a byte pointer because the element stride of src1 is not checked by the callers,
        // unlike those of src0 and dst.
        const char * s1 = src1.at<const char>(row_offset(src1, {i11, i12, i13}));
        if (nb10 == sizeof(float)) {
            // can_repeat makes this division exact. With ne00 = 8 and ne10 = 4 there are two
            // vector calls, each starting again at element 0 of src1; with ne10 = 1 there are ne00
            // calls of one element.
            const int64_t nseg = ne00 / ne10;
            for (int64_t s = 0; s < nseg; ++s) {
                vec_op(ne10, d + s * ne10, s0 + s * ne10, reinterpret_cast<const float *>(s1));
            }
        } else {
            for (int64_t i0 = 0; i0 < ne00; ++i0) {
                // A src1 whose elements are spaced out, such as a transposed view, is read one
                // value at a time. The index wraps first and is then scaled by the byte stride.
                const float b = *reinterpret_cast<const float *>(s1 + (i0 % ne10) * nb10);
                d[i0] = scalar_op(s0[i0], b);
            }
        }
    }
}

template <typename P>
void add_f32(const task & t, const view & src0, const view & src1, const view & dst) {
    LECTERN_KCHECK(P, can_repeat(src1, src0) && same_shape(src0, dst),
                   "ggml_can_repeat(src1, src0) && ggml_are_same_shape(src0, dst)");
    // The shape check above runs in every phase, the stride checks below only when computing; the
    // other phases have no work here.
    if (!t.is_compute()) {
        return;
    }
    // The vector call writes dst and reads src0 as packed floats, so both need a 4-byte stride.
    // src1 is left out because broadcast_rows copes with other strides.
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "nb0 == sizeof(float)");
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "nb00 == sizeof(float)");
    const auto rr = split(src0.nrows(), t.ith, t.nth);
    broadcast_rows(src0, src1, dst, rr.i0, 1, lectern::vec::add_f32, [](float a, float b) { return a + b; }, rr.i1);
}

// Nothing is broadcast here: all three tensors share one shape, so one row index and one element
// index serve them all.
template <typename P>
void add_f16_f16(const task & t, const view & src0, const view & src1, const view & dst) {
    using lectern::core::fp16_to_fp32;
    using lectern::core::fp32_to_fp16;
    LECTERN_KCHECK(P, same_shape(src0, src1) && same_shape(src0, dst),
                   "ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst)");
    if (!t.is_compute()) {
        return;
    }
    LECTERN_KCHECK(P, src0.type == P::F16, "src0->type == GGML_TYPE_F16");
    LECTERN_KCHECK(P, src1.type == P::F16, "src1->type == GGML_TYPE_F16");
    LECTERN_KCHECK(P, dst.type == P::F16, "dst->type == GGML_TYPE_F16");
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(uint16_t), "nb0 == sizeof(ggml_fp16_t)");
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(uint16_t), "nb00 == sizeof(ggml_fp16_t)");
    LECTERN_KCHECK(P, src1.nb[0] == sizeof(uint16_t), "false");
    const auto rr = split(src0.nrows(), t.ith, t.nth);
    const int64_t ne0 = dst.ne[0];
    for (int64_t ir = rr.i0; ir < rr.i1; ++ir) {
        const row_index r = split_row(ir, dst.ne[1], dst.ne[2]);
        uint16_t * d = row_at<uint16_t>(dst, r);
        const uint16_t * a = row_at<const uint16_t>(src0, r);
        const uint16_t * b = row_at<const uint16_t>(src1, r);
        for (int64_t i = 0; i < ne0; ++i) {
            // The sum is formed in f32 and rounded once, and overflow is decided by that rounding:
            // 65504 + 8 = 65512 goes back to 65504, while 65504 + 16 = 65520 becomes infinity.
            d[i] = fp32_to_fp16(fp16_to_fp32(a[i]) + fp16_to_fp32(b[i]));
        }
    }
}

// The sum is formed in f32 whatever dst holds, and only the store differs: an f32 dst keeps it as
// it is, an f16 dst gets it rounded to half.
template <typename P>
void add_f16_f32(const task & t, const view & src0, const view & src1, const view & dst) {
    using lectern::core::fp16_to_fp32;
    using lectern::core::fp32_to_fp16;
    LECTERN_KCHECK(P, same_shape(src0, src1) && same_shape(src0, dst),
                   "ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst)");
    if (!t.is_compute()) {
        return;
    }
    LECTERN_KCHECK(P, src0.type == P::F16, "src0->type == GGML_TYPE_F16");
    LECTERN_KCHECK(P, src1.type == P::F32, "src1->type == GGML_TYPE_F32");
    if (dst.type == P::F32) {
        LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "nb0 == sizeof(float)");
    } else {
        LECTERN_KCHECK(P, dst.type == P::F16, "dst->type == GGML_TYPE_F16");
        LECTERN_KCHECK(P, dst.nb[0] == sizeof(uint16_t), "nb0 == sizeof(ggml_fp16_t)");
    }
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(uint16_t), "nb00 == sizeof(ggml_fp16_t)");
    LECTERN_KCHECK(P, src1.nb[0] == sizeof(float), "false");
    const auto rr = split(src0.nrows(), t.ith, t.nth);
    const int64_t ne0 = dst.ne[0];
    const bool f32_dst = dst.type == P::F32;
    for (int64_t ir = rr.i0; ir < rr.i1; ++ir) {
        const row_index r = split_row(ir, dst.ne[1], dst.ne[2]);
        const size_t doff = row_offset(dst, r);
        const uint16_t * a = row_at<const uint16_t>(src0, r);
        const float * b = row_at<const float>(src1, r);
        if (f32_dst) {
            float * d = dst.at<float>(doff);
            for (int64_t i = 0; i < ne0; ++i) {
                d[i] = fp16_to_fp32(a[i]) + b[i];
            }
        } else {
            uint16_t * d = dst.at<uint16_t>(doff);
            for (int64_t i = 0; i < ne0; ++i) {
                d[i] = fp32_to_fp16(fp16_to_fp32(a[i]) + b[i]);
            }
        }
    }
}

// Blocks cannot be added to one element at a time, so each row goes through f32: to_float into the
// task's work row, src1 added there, then from_float or a plain copy into dst. The source row is
// read in full before dst is written, so dst may share src0's storage when both have the same type
// and strides.
template <typename P>
void add_q_f32(const task & t, const view & src0, const view & src1, const view & dst) {
    LECTERN_KCHECK(P, same_shape(src0, src1) && same_shape(src0, dst),
                   "ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst)");
    const auto tq = P::traits(src0.type);
    const auto td = P::traits(dst.type);
    // A type without the converter is refused here in every phase, before the compute loop could
    // call a null pointer.
    if (!tq.to_float) {
        fail_type<P>(__LINE__, "src0 has no to_float converter", src0.type);
    }
    if (dst.type != P::F32 && !td.from_float) {
        fail_type<P>(__LINE__, "dst has no from_float converter", dst.type);
    }
    refuse_unwritable<P>(__LINE__, dst.type);
    if (!t.is_compute()) {
        return;
    }
    LECTERN_KCHECK(P, src0.nb[0] == tq.type_size, "nb00 == ggml_type_size(type)");
    LECTERN_KCHECK(P, src1.nb[0] == sizeof(float), "nb10 == sizeof(float)");
    // Strides may not shrink from one axis to the next. This refuses a dst permuted that way,
    // since from_float writes a whole row in one go and cannot spread it along another axis.
    LECTERN_KCHECK(P, dst.nb[0] <= dst.nb[1], "nb0 <= nb1");
    LECTERN_KCHECK(P, dst.nb[1] <= dst.nb[2], "nb1 <= nb2");
    LECTERN_KCHECK(P, dst.nb[2] <= dst.nb[3], "nb2 <= nb3");
    LECTERN_KCHECK(P, tq.is_quantized, "ggml_is_quantized(src0->type)");
    LECTERN_KCHECK(P, src1.type == P::F32, "src1->type == GGML_TYPE_F32");

    const int64_t ne00 = src0.ne[0];
    // Each task has a work row of its own. With ne00 = 4096, task 2 starts at float (4096 + 16) *
    // 2 = 8224; the buffer must hold nth * (ne00 + 16) floats.
    float * w = static_cast<float *>(t.wdata) + (ne00 + 16) * t.ith;
    const auto rr = split(src0.nrows(), t.ith, t.nth);
    for (int64_t ir = rr.i0; ir < rr.i1; ++ir) {
        const row_index r = split_row(ir, src0.ne[1], src0.ne[2]);
        const void * a = row_at<const char>(src0, r);
        const float * b = row_at<const float>(src1, r);
        void * d = row_at<char>(dst, r);
        tq.to_float(a, w, static_cast<int>(ne00));
        lectern::vec::add_f32(ne00, w, w, b);
        // Without from_float, dst is f32 by the check near the top, so the work row already holds
        // the result and its bytes are copied unchanged.
        if (td.from_float) {
            td.from_float(w, d, static_cast<int>(ne00));
        } else {
            std::memcpy(d, w, dst.ne[0] * dst.nb[0]);
        }
    }
}

template <typename P>
void add1_f32(const task & t, const view & src0, const view & src1, const view & dst) {
    LECTERN_KCHECK(P, same_shape(src0, dst), "ggml_are_same_shape(src0, dst)");
    LECTERN_KCHECK(P, is_scalar(src1), "ggml_is_scalar(src1)");
    if (!t.is_compute()) {
        return;
    }
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "nb0 == sizeof(float)");
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "nb00 == sizeof(float)");
    const float v = *static_cast<const float *>(src1.data);
    const auto rr = split(src0.nrows(), t.ith, t.nth);
    const int64_t ne0 = dst.ne[0];
    for (int64_t ir = rr.i0; ir < rr.i1; ++ir) {
        const row_index r = split_row(ir, dst.ne[1], dst.ne[2]);
        float * d = row_at<float>(dst, r);
        const float * a = row_at<const float>(src0, r);
        lectern::vec::acc1_f32(ne0, d, a, v);
    }
}

// The scalar may be f16 or f32 and is widened once. It is not rounded to half on its own; only
// each finished sum is.
template <typename P>
void add1_f16(const task & t, const view & src0, const view & src1, const view & dst) {
    using lectern::core::fp16_to_fp32;
    using lectern::core::fp32_to_fp16;
    LECTERN_KCHECK(P, same_shape(src0, dst), "ggml_are_same_shape(src0, dst)");
    LECTERN_KCHECK(P, is_scalar(src1), "ggml_is_scalar(src1)");
    if (!t.is_compute()) {
        return;
    }
    float v;
    if (src1.type == P::F16) {
        v = fp16_to_fp32(*static_cast<const uint16_t *>(src1.data));
    } else {
        v = *static_cast<const float *>(src1.data);
    }
    LECTERN_KCHECK(P, src0.type == P::F16, "src0->type == GGML_TYPE_F16");
    if (src1.type == P::F16) {
        LECTERN_KCHECK(P, src1.type == P::F16, "src1->type == GGML_TYPE_F16");
    } else {
        LECTERN_KCHECK(P, src1.type == P::F32, "src1->type == GGML_TYPE_F32");
    }
    LECTERN_KCHECK(P, dst.type == P::F16, "dst->type == GGML_TYPE_F16");
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(uint16_t), "nb0 == sizeof(ggml_fp16_t)");
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(uint16_t), "nb00 == sizeof(ggml_fp16_t)");
    const auto rr = split(src0.nrows(), t.ith, t.nth);
    const int64_t ne0 = dst.ne[0];
    for (int64_t ir = rr.i0; ir < rr.i1; ++ir) {
        const row_index r = split_row(ir, dst.ne[1], dst.ne[2]);
        uint16_t * d = row_at<uint16_t>(dst, r);
        const uint16_t * a = row_at<const uint16_t>(src0, r);
        for (int64_t i = 0; i < ne0; ++i) {
            // With a[i] = 2048 and v = 1 the f32 sum 2049 lies halfway between the halves 2048 and
            // 2050, and ties to even stores 2048.
            d[i] = fp32_to_fp16(fp16_to_fp32(a[i]) + v);
        }
    }
}

// Scalar counterpart of add_q_f32, with the same route through a work row. dst must have the type
// of src0, so a single traits entry supplies both converters.
template <typename P>
void add1_q_f32(const task & t, const view & src0, const view & src1, const view & dst) {
    LECTERN_KCHECK(P, same_shape(src0, dst), "ggml_are_same_shape(src0, dst)");
    LECTERN_KCHECK(P, is_scalar(src1), "ggml_is_scalar(src1)");
    const auto tq = P::traits(src0.type);
    if (!tq.to_float) {
        fail_type<P>(__LINE__, "src0 has no to_float converter", src0.type);
    }
    if (!tq.from_float) {
        fail_type<P>(__LINE__, "src0 has no from_float converter", src0.type);
    }
    refuse_unwritable<P>(__LINE__, src0.type);
    if (!t.is_compute()) {
        return;
    }
    const float v = *static_cast<const float *>(src1.data);
    LECTERN_KCHECK(P, src0.nb[0] == tq.type_size, "nb00 == ggml_type_size(type)");
    LECTERN_KCHECK(P, dst.nb[0] <= dst.nb[1], "nb0 <= nb1");
    LECTERN_KCHECK(P, dst.nb[1] <= dst.nb[2], "nb1 <= nb2");
    LECTERN_KCHECK(P, dst.nb[2] <= dst.nb[3], "nb2 <= nb3");
    LECTERN_KCHECK(P, tq.is_quantized, "ggml_is_quantized(src0->type)");
    LECTERN_KCHECK(P, dst.type == src0.type, "dst->type == src0->type");
    LECTERN_KCHECK(P, src1.type == P::F32, "src1->type == GGML_TYPE_F32");

    const int64_t ne0 = dst.ne[0];
    float * w = static_cast<float *>(t.wdata) + (ne0 + 16) * t.ith;
    const auto rr = split(src0.nrows(), t.ith, t.nth);
    for (int64_t ir = rr.i0; ir < rr.i1; ++ir) {
        const row_index r = split_row(ir, dst.ne[1], dst.ne[2]);
        const void * a = row_at<const char>(src0, r);
        void * d = row_at<char>(dst, r);
        // The row is read completely into w before d is written, so d may be the same memory as a.
        tq.to_float(a, w, static_cast<int>(ne0));
        lectern::vec::acc1_f32(ne0, w, w, v);
        tq.from_float(w, d, static_cast<int>(ne0));
    }
}

// MUL and DIV: src1 broadcast over src0, the rows interleaved over the tasks.
template <typename P, typename VecOp, typename ScalarOp>
void mul_div_f32(const task & t, const view & src0, const view & src1, const view & dst, VecOp vec_op,
                 ScalarOp scalar_op) {
    LECTERN_KCHECK(P, can_repeat(src1, src0) && same_shape(src0, dst),
                   "ggml_can_repeat(src1, src0) && ggml_are_same_shape(src0, dst)");
    if (!t.is_compute()) {
        return;
    }
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "nb0 == sizeof(float)");
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "nb00 == sizeof(float)");
    const int64_t nr = src0.nrows();
    // Each task takes every nth row, starting at its own number. With 10 rows and 4 tasks, task 1
    // computes rows 1, 5 and 9 and task 3 rows 3 and 7; a task whose number is past the last row
    // does nothing.
    broadcast_rows(src0, src1, dst, t.ith, t.nth, vec_op, scalar_op, nr);
}

}  // namespace binary_detail

// dst = src0 + src1: f32 with src1 broadcast, f16 + f16, f16 + f32 into f16 or f32, and a
// block-quantized src0 plus f32 through one dequantized row per task in the work buffer
// (ne00 + 16 floats each).
template <typename P>
void add(const task & t, const view & src0, const view & src1, const view & dst) {
    using namespace binary_detail;
    if (src0.type == P::F32) {
        // The broadcast loop reads src1 and writes dst as f32.
        LECTERN_KCHECK(P, src1.type == P::F32 && dst.type == P::F32, "false");
        add_f32<P>(t, src0, src1, dst);
    } else if (src0.type == P::F16) {
        // The type of dst is left to the bodies: f16 + f16 insists on an f16 result, f16 + f32
        // accepts f16 or f32.
        if (src1.type == P::F16) {
            add_f16_f16<P>(t, src0, src1, dst);
        } else if (src1.type == P::F32) {
            add_f16_f32<P>(t, src0, src1, dst);
        } else {
            LECTERN_KASSERT(P, false);
        }
    } else {
        LECTERN_KCHECK(P, P::is_block_storage(src0.type), "false");
        add_q_f32<P>(t, src0, src1, dst);
    }
}

// dst = src0 + the scalar src1.
template <typename P>
void add1(const task & t, const view & src0, const view & src1, const view & dst) {
    using namespace binary_detail;
    // An f32 src0 takes only an f32 scalar and an f16 src0 either kind; for a block type the body
    // itself demands f32.
    if (src0.type == P::F32) {
        LECTERN_KCHECK(P, src1.type == P::F32 && dst.type == P::F32, "false");
        add1_f32<P>(t, src0, src1, dst);
    } else if (src0.type == P::F16) {
        LECTERN_KCHECK(P, src1.type == P::F16 || src1.type == P::F32, "false");
        add1_f16<P>(t, src0, src1, dst);
    } else {
        // A q8_1 src0 reaches the refusal that names its missing dequantizer where the generation
        // says so, else it is refused like any other type the kernel does not take.
        LECTERN_KCHECK(P, P::is_block_storage(src0.type) || (add1_takes_q8_1<P>() && src0.type == P::Q8_1), "false");
        add1_q_f32<P>(t, src0, src1, dst);
    }
}

// dst = src0 - src1, same shapes; every task computes every row.
template <typename P>
void sub(const task & t, const view & src0, const view & src1, const view & dst) {
    using namespace binary_detail;
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    LECTERN_KCHECK(P, src1.type == P::F32 && dst.type == P::F32, "false");
    if (!t.is_compute()) {
        return;
    }
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "nb0 == sizeof(float)");
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "nb00 == sizeof(float)");
    const int64_t nr = src0.nrows();
    const int64_t ne0 = dst.ne[0];
    const size_t nb10 = src1.nb[0];
    for (int64_t ir = 0; ir < nr; ++ir) {
        const row_index r = split_row(ir, dst.ne[1], dst.ne[2]);
        float * d = row_at<float>(dst, r);
        const float * a = row_at<const float>(src0, r);
        const char * b = row_at<const char>(src1, r);
        // src1 is the one operand whose elements may be spaced out; it is then loaded through byte
        // offsets instead of the vector call.
        if (nb10 == sizeof(float)) {
            lectern::vec::sub_f32(ne0, d, a, reinterpret_cast<const float *>(b));
        } else {
            for (int64_t i = 0; i < ne0; ++i) {
                d[i] = a[i] - *reinterpret_cast<const float *>(b + i * nb10);
            }
        }
    }
}

// dst = src0 * src1, src1 broadcast.
template <typename P>
void mul(const task & t, const view & src0, const view & src1, const view & dst) {
    LECTERN_KCHECK(P, src1.type == P::F32, "src1->type == GGML_TYPE_F32 && \"only f32 src1 supported for now\"");
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    binary_detail::mul_div_f32<P>(t, src0, src1, dst, lectern::vec::mul_f32, [](float a, float b) { return a * b; });
}

// dst = src0 / src1, src1 broadcast.
template <typename P>
void div(const task & t, const view & src0, const view & src1, const view & dst) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    // The broadcast loop reads src1 and writes dst as f32.
    LECTERN_KCHECK(P, src1.type == P::F32 && dst.type == P::F32, "false");
    // A zero divisor is not caught: by IEEE rules 1 / 0 stores infinity and 0 / 0 a NaN.
    binary_detail::mul_div_f32<P>(t, src0, src1, dst, lectern::vec::div_f32, [](float a, float b) { return a / b; });
}

}  // namespace lectern::kernels
