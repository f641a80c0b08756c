// Window accumulate/assign, row gather and scatter, diagonal, causal masks and linear attention
// biases.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/alibi.h"
#include "core/fp16.h"
#include "core/kernels/view.h"
#include "core/vec.h"

namespace lectern::kernels {

// ---- ACC and SET ----

// Where src1 lands in dst: the byte strides of its rows and planes and the byte offset of its
// first element; inplace when dst already holds src0.
struct window {
    size_t nb1, nb2, nb3, offset;
    bool inplace;
};

// The window as the constructors store it in a node's words 0-4 (any generation's record).
template <typename T>
window window_of(const T * node) {
    window w;
    w.nb1 = (size_t)node->op_params[0];
    w.nb2 = (size_t)node->op_params[1];
    w.nb3 = (size_t)node->op_params[2];
    w.offset = (size_t)node->op_params[3];
    w.inplace = node->op_params[4] != 0;
    return w;
}

namespace rows_detail {

// Common part of ACC and SET: checks, the INIT copy; returns false when there is nothing more to do.
template <typename P>
bool window_prologue(const task & t, const view & src0, const view & src1, const view & dst, const window & w) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    // src1 is read as f32: any other type would be reinterpreted bytes.
    LECTERN_KCHECK(P, src1.type == P::F32, "src1->type == GGML_TYPE_F32");
    LECTERN_KCHECK(P, same_shape(src0, dst), "ggml_are_same_shape(src0, dst)");
    LECTERN_KCHECK(P, is_contiguous<P>(dst) && is_contiguous<P>(src0),
                   "ggml_is_contiguous(dst) && ggml_is_contiguous(src0)");
    if (t.is_init()) {
        if (!w.inplace && t.ith == 0) {
            std::memcpy(dst.data, src0.data, nbytes<P>(dst));
        }
        return false;
    }
    return t.is_compute();
}

inline size_t window_last(const view & src1, const window & w, size_t es) {
    const int64_t * ne = src1.ne;
    return w.offset + (size_t)(ne[0] == 0 ? 0 : ne[0] - 1) * es + (size_t)(ne[1] == 0 ? 0 : ne[1] - 1) * w.nb1 +
           (size_t)(ne[2] == 0 ? 0 : ne[2] - 1) * w.nb2 + (size_t)(ne[3] == 0 ? 0 : ne[3] - 1) * w.nb3;
}

template <typename P, bool accumulate>
void window_compute(const task & t, const view & src0, const view & src1, const view & dst, const window & w) {
    const int nr = (int)src1.nrows();
    const int64_t nc = src1.ne[0];
    const size_t es = P::traits(src0.type).type_size;
    const size_t last = window_last(src1, w, es);
    LECTERN_KCHECK(P, last < nbytes<P>(dst),
                   "offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + (ne12 == 0 ? 0 : ne12-1)*nb2 + "
                   "(ne13 == 0 ? 0 : ne13-1)*nb3 < ggml_nbytes(dst)");
    if (accumulate) {
        LECTERN_KCHECK(P, last < nbytes<P>(src0),
                       "offset + (ne10 == 0 ? 0 : ne10-1)*nb00 + (ne11 == 0 ? 0 : ne11-1)*nb01 + (ne12 == 0 ? 0 : "
                       "ne12-1)*nb02 + (ne13 == 0 ? 0 : ne13-1)*nb03 < ggml_nbytes(src0)");
    }
    LECTERN_KCHECK(P, src1.nb[0] == sizeof(float), "nb10 == sizeof(float)");

    const range br = split(nr, t.ith, t.nth);
    const int64_t ne11 = src1.ne[1], ne12 = src1.ne[2];
    for (int64_t ir = br.i0; ir < br.i1; ++ir) {
        const int64_t i3 = ir / (ne12 * ne11);
        const int64_t i2 = (ir - i3 * ne12 * ne11) / ne11;
        const int64_t i1 = ir - i3 * ne12 * ne11 - i2 * ne11;
        const size_t off = w.offset + i1 * w.nb1 + i2 * w.nb2 + i3 * w.nb3;
        float * d = dst.at<float>(off);
        const float * s1 = src1.row<const float>(i1, i2, i3);
        if (accumulate) {
            lectern::vec::add_f32(nc, d, src0.at<const float>(off), s1);
        } else {
            std::memcpy(d, s1, nc * sizeof(float));
        }
    }
}

// ---- GET_ROWS ----

typedef void (*to_float_fn)(const void * x, float * y, int k);

inline void copy4(const void * x, float * y, int k) { std::memcpy(y, x, (size_t)k * 4); }
inline void widen16(const void * x, float * y, int k) {
    lectern::core::fp16_to_fp32_row(static_cast<const uint16_t *>(x), y, k);
}

}  // namespace rows_detail

// ACC: dst = src0 with src1 added inside the window.
template <typename P>
void acc(const task & t, const view & src0, const view & src1, const view & dst, const window & w) {
    if (rows_detail::window_prologue<P>(t, src0, src1, dst, w)) {
        rows_detail::window_compute<P, true>(t, src0, src1, dst, w);
    }
}

// SET: dst = src0 with the window replaced by src1.
template <typename P>
void set(const task & t, const view & src0, const view & src1, const view & dst, const window & w) {
    if (rows_detail::window_prologue<P>(t, src0, src1, dst, w)) {
        rows_detail::window_compute<P, false>(t, src0, src1, dst, w);
    }
}

// GET_ROWS: the rows of src0 that src1's indices name, as f32 (i32 rows are copied as they are).
template <typename P>
void get_rows(const task & t, const view & src0, const view & src1, const view & dst) {
    using rows_detail::to_float_fn;
    to_float_fn conv;
    switch (src0.type) {
        case P::F32: case P::I32: conv = rows_detail::copy4; break;
        case P::F16: conv = rows_detail::widen16; break;
        // Dequantizer of the block types a row gather accepts; none for every other type.
        default: conv = P::is_block_storage(src0.type) ? P::traits(src0.type).to_float : nullptr; break;
    }
    LECTERN_KCHECK(P, conv != nullptr, "false");
    if (!t.is_compute()) return;

    const int64_t ne00 = src0.ne[0], ne01 = src0.ne[1];
    const int64_t ne10 = src1.ne[0], ne11 = src1.ne[1], ne12 = src1.ne[2];
    // Index planes select source matrices; every index is checked since token ids come from outside.
    LECTERN_KCHECK(P, ne11 <= src0.ne[2], "ne11 <= src0->ne[2]");
    LECTERN_KCHECK(P, ne12 <= src0.ne[3], "ne12 <= src0->ne[3]");
    for (int64_t i12 = 0; i12 < ne12; ++i12) {
        for (int64_t i11 = 0; i11 < ne11; ++i11) {
            for (int64_t i10 = 0; i10 < ne10; ++i10) {
                const int64_t i01 = *src1.at<const int32_t>(i10 * src1.nb[0] + i11 * src1.nb[1] + i12 * src1.nb[2]);
                LECTERN_KCHECK(P, i01 >= 0 && i01 < ne01, "i01 >= 0 && i01 < ne01");
                conv(src0.row<const char>(i01, i11, i12), dst.row<float>(i10, i11, i12), (int)ne00);
            }
        }
    }
}

// GET_ROWS_BACK: each row of src0 added onto the dst row its index in src1 names.
template <typename P>
void get_rows_back(const task & t, const view & src0, const view & src1, const view & dst) {
    const bool f16 = src0.type == P::F16;
    LECTERN_KCHECK(P, src0.type == P::F32 || f16, "false");
    LECTERN_KCHECK(P, t.ith == 0, "params->ith == 0");
    LECTERN_KCHECK(P, is_contiguous<P>(dst), "ggml_is_contiguous(dst)");
    if (t.is_init()) {
        std::memset(dst.data, 0, nbytes<P>(dst));
        return;
    }
    if (!t.is_compute()) return;
    const int64_t nc = src0.ne[0];
    const int64_t nr = src1.nelements();
    LECTERN_KCHECK(P, dst.ne[0] == nc, "dst->ne[0] == nc");
    if (f16) {
        LECTERN_KCHECK(P, src0.nb[0] == sizeof(uint16_t), "src0->nb[0] == sizeof(ggml_fp16_t)");
    } else {
        LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    }
    const int32_t * idx = static_cast<const int32_t *>(src1.data);
    std::vector<float> tmp(f16 ? nc : 0);
    for (int64_t i = 0; i < nr; ++i) {
        const int64_t r = idx[i];
        LECTERN_KCHECK(P, r >= 0 && r < dst.ne[1], "r >= 0 && r < dst->ne[1]");
        float * d = dst.at<float>(r * dst.nb[1]);
        if (f16) {
            lectern::core::fp16_to_fp32_row(src0.at<const uint16_t>(i * src0.nb[1]), tmp.data(), nc);
            lectern::vec::add_f32(nc, d, d, tmp.data());
        } else {
            lectern::vec::add_f32(nc, d, d, src0.at<const float>(i * src0.nb[1]));
        }
    }
}

// DIAG: each row of src0 spread onto the diagonal of a square matrix.
template <typename P>
void diag(const task & t, const view & src0, const view & dst) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    LECTERN_KCHECK(P, t.ith == 0, "params->ith == 0");
    if (!t.is_compute()) return;
    const int64_t ne00 = src0.ne[0], ne01 = src0.ne[1], ne02 = src0.ne[2], ne03 = src0.ne[3];
    const int64_t ne0 = dst.ne[0], ne1 = dst.ne[1], ne2 = dst.ne[2], ne3 = dst.ne[3];
    LECTERN_KASSERT(P, ne00 == ne0);
    LECTERN_KASSERT(P, ne00 == ne1);
    LECTERN_KASSERT(P, ne01 == 1);
    LECTERN_KASSERT(P, ne02 == ne2);
    LECTERN_KASSERT(P, ne03 == ne3);
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "nb00 == sizeof(float)");
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "nb0 == sizeof(float)");
    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        for (int64_t i2 = 0; i2 < ne2; ++i2) {
            const float * s = src0.at<const float>(i2 * src0.nb[2] + i3 * src0.nb[3]);
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                float * d = dst.row<float>(i1, i2, i3);
                for (int64_t i0 = 0; i0 < ne0; ++i0) d[i0] = 0.0f;
                d[i1] = s[i1];
            }
        }
    }
}

// DIAG_MASK_INF and DIAG_MASK_ZERO: value in every column past n_past + the row's index.
template <typename P>
void diag_mask(const task & t, const view & src0, const view & dst, int n_past, float value) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    LECTERN_KCHECK(P, n_past >= 0, "n_past >= 0");
    if (t.is_init()) {
        if (t.ith == 0 && dst.data != src0.data) {
            LECTERN_KCHECK(P, dst.nelements() == src0.nelements(), "ggml_nelements(dst) == ggml_nelements(src0)");
            LECTERN_KCHECK(P, is_contiguous<P>(dst) && is_contiguous<P>(src0),
                           "ggml_is_contiguous(dst) && ggml_is_contiguous(src0)");
            std::memcpy(dst.data, src0.data, nbytes<P>(dst));
        }
        return;
    }
    if (!t.is_compute()) return;
    const int64_t n = src0.nrows();
    const int64_t nc = src0.ne[0];
    const int64_t nr = src0.ne[1] > 0 ? src0.ne[1] : 1;
    const int64_t nz = n / nr;
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "dst->nb[0] == sizeof(float)");
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    for (int64_t k = 0; k < nz; ++k) {
        for (int64_t j = t.ith; j < nr; j += t.nth) {
            float * row = dst.at<float>(k * dst.nb[2] + j * dst.nb[1]);
            for (int64_t i = n_past + j + 1; i < nc; ++i) row[i] = value;
        }
    }
}

// ALIBI: a bias linear in the column, with a slope per head, added to f32 or f16 scores.
template <typename P>
void alibi(const task & t, const view & src0, const view & dst, int n_head, float max_bias) {
    const bool f16 = src0.type == P::F16;
    LECTERN_KCHECK(P, src0.type == P::F32 || f16, "false");
    if (!t.is_compute()) return;
    const int64_t ne0 = src0.ne[0];
    const int64_t ne1 = src0.ne[1] > 0 ? src0.ne[1] : 1;
    const int64_t ne2 = src0.ne[2];
    const int64_t n = src0.nrows();
    const int64_t nk = n / ne1;
    const size_t nb0 = src0.nb[0], nb1 = src0.nb[1], nb2 = src0.nb[2];
    if (f16) {
        LECTERN_KCHECK(P, nb0 == sizeof(uint16_t), "nb0 == sizeof(ggml_fp16_t)");
    } else {
        LECTERN_KCHECK(P, nb0 == sizeof(float), "nb0 == sizeof(float)");
    }
    LECTERN_KASSERT(P, n_head == ne2);
    const core::alibi_bases b = core::alibi_bases_of(n_head, max_bias);
    for (int64_t k = 0; k < nk; ++k) {
        const float m_k = core::alibi_slope(b.m0, b.m1, b.n_heads_log2_floor, (int)k);
        for (int64_t j = 0; j < ne1; ++j) {
            for (int64_t i = 0; i < ne0; ++i) {
                const size_t off = i * nb0 + j * nb1 + k * nb2;
                const float bias = (float)i * m_k;
                if (f16) {
                    // The result keeps the source's half type and element position.
                    *dst.at<uint16_t>(off) = P::f2h(bias + P::h2f(*src0.at<const uint16_t>(off)));
                } else {
                    *dst.at<float>(off) = bias + *src0.at<const float>(off);
                }
            }
        }
    }
}

}  // namespace lectern::kernels
