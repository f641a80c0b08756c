// The caller's row functions of MAP_UNARY and MAP_BINARY applied to every f32 row, in the
// COMPUTE phase only. The function is whatever the generation's caller passed: a body takes it
// as a callable and gives it the row length and row pointers.
#pragma once

#include <cstdint>

#include "core/kernels/view.h"

namespace lectern::kernels {

// fun(n, dst row, src0 row) on every row.
template <typename P, typename F>
void map_unary(const task & t, const view & src0, const view & dst, F fun) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    LECTERN_KCHECK(P, same_shape(src0, dst), "ggml_are_same_shape(src0, dst)");
    // Rows are addressed by the flat row index times nb[1].
    LECTERN_KCHECK(P, is_contiguous_except_dim_1<P>(src0), "ggml_is_contiguous_except_dim_1(src0)");
    LECTERN_KCHECK(P, is_contiguous_except_dim_1<P>(dst), "ggml_is_contiguous_except_dim_1(dst)");
    if (!t.is_compute()) {
        return;
    }
    const int64_t n = src0.nrows();
    const int nc = static_cast<int>(src0.ne[0]);
    for (int64_t i = 0; i < n; ++i) {
        fun(nc, dst.at<float>(i * dst.nb[1]), src0.at<const float>(i * src0.nb[1]));
    }
}

// fun(n, dst row, src0 row, src1 row) on every row of src0.
template <typename P, typename F>
void map_binary(const task & t, const view & src0, const view & src1, const view & dst, F fun) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    // The row function reads src1 as floats, row for row with src0.
    LECTERN_KCHECK(P, src1.type == P::F32, "false");
    LECTERN_KCHECK(P, is_contiguous_except_dim_1<P>(src0), "ggml_is_contiguous_except_dim_1(src0)");
    LECTERN_KCHECK(P, is_contiguous_except_dim_1<P>(src1), "ggml_is_contiguous_except_dim_1(src1)");
    LECTERN_KCHECK(P, is_contiguous_except_dim_1<P>(dst), "ggml_is_contiguous_except_dim_1(dst)");
    if (!t.is_compute()) {
        return;
    }
    const int64_t n = src0.nrows();
    const int nc = static_cast<int>(src0.ne[0]);
    for (int64_t i = 0; i < n; ++i) {
        fun(nc, dst.at<float>(i * dst.nb[1]), src0.at<const float>(i * src0.nb[1]), src1.at<const float>(i * src1.nb[1]));
    }
}

}  // namespace lectern::kernels
