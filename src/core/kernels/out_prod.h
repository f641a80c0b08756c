// OUT_PROD bodies: row (i1, i2, i3) of dst is the sum over i01 of src0 row (i01, i2, i3) times
// the src1 element (i1, i01, i2, i3), accumulated as multiply-adds of src0 rows. Each task owns
// whole dst rows, and every row adds its terms in index order, so results do not depend on the
// thread count. src0 is f32, or block-quantized and dequantized a row at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/kernels/view.h"
#include "core/vec.h"

namespace lectern::kernels {

namespace out_prod_detail {

// The OUT_PROD kernels accumulate into dst: INIT zeroes it on task 0 and FINALIZE has nothing to
// do. True for those two phases, false for COMPUTE.
inline bool setup_phase(const task & t, const view & dst) {
    if (t.is_init()) {
        if (t.ith == 0) {
            const int64_t n = dst.ne[0] * dst.ne[1] * dst.ne[2] * dst.ne[3];
            if (n > 0) {
                std::memset(dst.data, 0, static_cast<size_t>(n) * sizeof(float));
            }
        }
        return true;
    }
    return t.is_finalize();
}

struct index3 {
    int64_t i1, i2, i3;
};

inline index3 split_dst_row(int64_t ir, const view & dst) {
    const int64_t ne1 = dst.ne[1], ne2 = dst.ne[2];
    const int64_t i3 = ir / (ne2 * ne1);
    const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
    return {ir - i3 * ne2 * ne1 - i2 * ne1, i2, i3};
}

// The operands a dst row (i1, i2, i3) pairs at step i01: row i01 of src0's matrix (i2, i3) and the
// element (i1, i01) of src1's.
struct operands {
    const char * s0;
    const char * s1;
    size_t nb01, nb02, nb03;
    size_t nb10, nb11, nb12, nb13;

    operands(const view & src0, const view & src1)
        : s0(static_cast<const char *>(src0.data)),
          s1(static_cast<const char *>(src1.data)),
          nb01(src0.nb[1]), nb02(src0.nb[2]), nb03(src0.nb[3]),
          nb10(src1.nb[0]), nb11(src1.nb[1]), nb12(src1.nb[2]), nb13(src1.nb[3]) {}

    const char * a_row(int64_t i01, const index3 & x) const { return s0 + i01 * nb01 + x.i2 * nb02 + x.i3 * nb03; }
    const float * b_at(int64_t i01, const index3 & x) const {
        return reinterpret_cast<const float *>(s1 + x.i1 * nb10 + i01 * nb11 + x.i2 * nb12 + x.i3 * nb13);
    }
};

template <typename P>
void check_f32(const view & src0, const view & src1, const view & dst) {
    LECTERN_KCHECK(P, dst.ne[0] == src0.ne[0], "ne0 == ne00");
    LECTERN_KCHECK(P, dst.ne[1] == src1.ne[0], "ne1 == ne10");
    LECTERN_KCHECK(P, dst.ne[2] == src0.ne[2], "ne2 == ne02");
    LECTERN_KCHECK(P, src0.ne[2] == src1.ne[2], "ne02 == ne12");
    LECTERN_KCHECK(P, dst.ne[3] == src1.ne[3], "ne3 == ne13");
    LECTERN_KCHECK(P, src0.ne[3] == src1.ne[3], "ne03 == ne13");
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "nb00 == sizeof(float)");
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "nb0 == sizeof(float)");
}

template <typename P>
void check_quantized(const view & src0, const view & src1, const view & dst) {
    const auto tq = P::traits(src0.type);
    LECTERN_KCHECK(P, src0.ne[2] == src1.ne[2], "ne02 == ne12");
    LECTERN_KCHECK(P, src0.ne[3] == src1.ne[3], "ne03 == ne13");
    LECTERN_KCHECK(P, dst.ne[2] == src1.ne[2], "ne2 == ne12");
    LECTERN_KCHECK(P, dst.ne[3] == src1.ne[3], "ne3 == ne13");
    LECTERN_KCHECK(P, src0.nb[0] == tq.type_size, "nb00 == ggml_type_size(type)");
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "nb0 == sizeof(float)");
    LECTERN_KCHECK(P, dst.ne[0] == src0.ne[0], "ne0 == ne00");
    LECTERN_KCHECK(P, dst.ne[1] == src1.ne[0], "ne1 == ne10");
    if (!tq.to_float) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "to_float != NULL (type %s has no dequantizer)", tq.type_name);
        P::fail(__LINE__, msg);
    }
}

// f32 src0: blocks of 16 dst rows by 32 steps, the full blocks of 32 steps in one pass over each
// dst row.
inline void rows_f32(const operands & op, const view & dst, range r, int64_t ne0, int64_t ne01) {
    constexpr int64_t kRows = 16;
    constexpr int64_t kRed = 32;
    for (int64_t bir = r.i0; bir < r.i1; bir += kRows) {
        const int64_t bir1 = bir + kRows < r.i1 ? bir + kRows : r.i1;
        for (int64_t bi01 = 0; bi01 < ne01; bi01 += kRed) {
            const int64_t bne01 = bi01 + kRed < ne01 ? bi01 + kRed : ne01;
            const int64_t unroll_end = bne01 - (bne01 % kRed);
            for (int64_t ir = bir; ir < bir1; ++ir) {
                const index3 x = split_dst_row(ir, dst);
                float * d = dst.row<float>(x.i1, x.i2, x.i3);
                int64_t i01 = bi01;
                for (; i01 < unroll_end; i01 += kRed) {
                    lectern::vec::mad_f32_unroll(static_cast<int>(ne0), static_cast<int>(op.nb01),
                                                 static_cast<int>(op.nb11), d,
                                                 reinterpret_cast<const float *>(op.a_row(i01, x)), op.b_at(i01, x));
                }
                for (; i01 < bne01; ++i01) {
                    const float v = *op.b_at(i01, x);
                    lectern::vec::mad_f32(static_cast<int>(ne0), d, reinterpret_cast<const float *>(op.a_row(i01, x)),
                                          v);
                }
            }
        }
    }
}

// Block-quantized src0: each src0 row dequantized into the task's part of the work buffer (ne0 +
// 16 floats per task), then added.
template <typename ToFloat>
void rows_quantized(const operands & op, const view & dst, range r, int64_t ne0, int64_t ne01, ToFloat to_float,
                    float * w) {
    for (int64_t ir = r.i0; ir < r.i1; ++ir) {
        const index3 x = split_dst_row(ir, dst);
        float * d = dst.row<float>(x.i1, x.i2, x.i3);
        for (int64_t i01 = 0; i01 < ne01; ++i01) {
            to_float(op.a_row(i01, x), w, static_cast<int>(ne0));
            const float v = *op.b_at(i01, x);
            lectern::vec::mad_f32(static_cast<int>(ne0), d, w, v);
        }
    }
}

}  // namespace out_prod_detail

// OUT_PROD: f32 src0, or a block-quantized storage type; anything else is refused.
template <typename P>
void out_prod(const task & t, const view & src0, const view & src1, const view & dst) {
    using namespace out_prod_detail;
    const bool f32 = src0.type == P::F32;
    if (f32) {
        check_f32<P>(src0, src1, dst);
    } else if (P::is_block_storage(src0.type)) {
        check_quantized<P>(src0, src1, dst);
    } else {
        LECTERN_KCHECK(P, false, "false");
    }

    if (setup_phase(t, dst)) {
        return;
    }

    const int64_t ne0 = dst.ne[0], ne01 = src0.ne[1];
    const int64_t nr = dst.ne[1] * dst.ne[2] * dst.ne[3];
    const range r = split(nr, t.ith, t.nth);
    const operands op(src0, src1);
    if (f32) {
        rows_f32(op, dst, r, ne0, ne01);
    } else {
        rows_quantized(op, dst, r, ne0, ne01, P::traits(src0.type).to_float,
                       static_cast<float *>(t.wdata) + (ne0 + 16) * t.ith);
    }
}

}  // namespace lectern::kernels
