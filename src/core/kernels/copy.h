// The copy and type-conversion kernel of DUP, CPY and CONT: element k of src0 in row-major
// order becomes element k of dst in row-major order, converted where the types differ; and the
// copy out of a block-quantized tensor into f32, row by row through the type's dequantizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/fp16.h"
#include "core/kernels/common.h"
#include "core/kernels/view.h"

namespace lectern::kernels {

namespace copy_detail {

// Position in a non-contiguous dst, counted in units along dimension 0 with carries, and the
// address it stands for. A step within a row moves the address by one stride; a carry works it
// out again from the indices.
struct dst_cursor {
    int64_t i10 = 0, i11 = 0, i12 = 0, i13 = 0;
    int64_t ne0, ne1, ne2, ne3;
    // A private copy of dst's place and strides: a store through a byte pointer may alias any
    // memory the compiler cannot see as private, so fields read from the view would be read
    // again after every unit.
    char * data;
    size_t nb0, nb1, nb2, nb3;
    char * at;

    explicit dst_cursor(const view & dst, int64_t ne0_units)
        : ne0(ne0_units), ne1(dst.ne[1]), ne2(dst.ne[2]), ne3(dst.ne[3]), data(static_cast<char *>(dst.data)),
          nb0(dst.nb[0]), nb1(dst.nb[1]), nb2(dst.nb[2]), nb3(dst.nb[3]), at(data) {}

    void advance(int64_t k) {
        i10 += k;
        if (i10 < ne0) {
            at += k * nb0;
            return;
        }
        while (i10 >= ne0) {
            i10 -= ne0;
            if (++i11 == ne1) {
                i11 = 0;
                if (++i12 == ne2) {
                    i12 = 0;
                    if (++i13 == ne3) {
                        i13 = 0;
                    }
                }
            }
        }
        at = data + i10 * nb0 + i11 * nb1 + i12 * nb2 + i13 * nb3;
    }

    char * ptr() const { return at; }
};

inline const char * src_row(const view & src0, int64_t i01, int64_t i02, int64_t i03) {
    return src0.row<const char>(i01, i02, i03);
}

template <typename P>
void check_counts(const view & src0, const view & dst) {
    LECTERN_KCHECK(P, dst.nelements() == src0.nelements(), "ggml_nelements(dst) == ggml_nelements(src0)");
}

// The converters handle whole blocks only: a row that does not fill its blocks would lose
// elements without a word.
template <typename P>
void check_whole_blocks(const view & src0, int dst_blck_size) {
    LECTERN_KCHECK(P, src0.ne[0] % dst_blck_size == 0, "ne00 % ggml_blck_size(dst->type) == 0");
}

// This thread's rows of src0 in row-major order, each with the offset where it starts in a
// contiguous dst whose rows are `row_step` long (bytes or elements, as the caller counts).
template <typename F>
void each_row_into_contiguous(const view & src0, const range & r, size_t row_step, F && fn) {
    const int64_t ne01 = src0.ne[1], ne02 = src0.ne[2], ne03 = src0.ne[3];
    size_t id = 0;
    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            id += row_step * r.i0;
            for (int64_t i01 = r.i0; i01 < r.i1; ++i01) {
                fn(src_row(src0, i01, i02, i03), id);
                id += row_step;
            }
            id += row_step * (ne01 - r.i1);
        }
    }
}

// This thread's units of src0 (ne00 a row) in row-major order, each with its place in a
// non-contiguous dst whose rows hold ne0 units.
template <typename F>
void each_unit_into_strided(const view & src0, const view & dst, const range & r, int64_t ne00, int64_t ne0,
                            F && fn) {
    const int64_t ne01 = src0.ne[1], ne02 = src0.ne[2], ne03 = src0.ne[3];
    const view src = src0;  // private, as the cursor's copy of dst
    dst_cursor c(dst, ne0);
    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            c.advance(ne00 * r.i0);
            for (int64_t i01 = r.i0; i01 < r.i1; ++i01) {
                const char * s = src_row(src, i01, i02, i03);
                for (int64_t i00 = 0; i00 < ne00; ++i00) {
                    fn(s + i00 * src.nb[0], c.ptr());
                    c.advance(1);
                }
            }
            c.advance(ne00 * (ne01 - r.i1));
        }
    }
}

// Element by element from S to D through conv (a function object, so the conversion is inlined
// in the loops), into a contiguous or a strided dst.
template <typename P, typename S, typename D, typename Conv>
void convert_each(const view & src0, const view & dst, const range & r, Conv conv) {
    const int64_t ne00 = src0.ne[0];
    if (is_contiguous<P>(dst)) {
        D * d = static_cast<D *>(dst.data);
        each_row_into_contiguous(src0, r, static_cast<size_t>(ne00), [&](const char * s, size_t id) {
            for (int64_t i00 = 0; i00 < ne00; ++i00) {
                d[id + i00] = conv(*reinterpret_cast<const S *>(s + i00 * src0.nb[0]));
            }
        });
        return;
    }
    if (same_shape(src0, dst)) {
        // Element (i0, i1, i2, i3) of one is element (i0, i1, i2, i3) of the other: both walked
        // through their own strides, with no running position (a transposed copy into the value
        // cache goes this way, one element a row).
        // Rows of dst far apart each start a cache line of their own, most likely one that is not
        // in the cache: they are fetched a few rows ahead, so the misses overlap.
        const bool sparse_rows = dst.nb[1] >= 64;
        constexpr int64_t kAhead = 16;
        for (int64_t i03 = 0; i03 < src0.ne[3]; ++i03) {
            for (int64_t i02 = 0; i02 < src0.ne[2]; ++i02) {
                for (int64_t i01 = r.i0; i01 < r.i1; ++i01) {
                    const char * s = src_row(src0, i01, i02, i03);
                    char * d = dst.row<char>(i01, i02, i03);
                    if (sparse_rows) {
                        if (i01 == r.i0) {
                            for (int64_t a = 1; a < kAhead && i01 + a < r.i1; ++a) __builtin_prefetch(d + a * dst.nb[1], 1);
                        }
                        if (i01 + kAhead < r.i1) __builtin_prefetch(d + kAhead * dst.nb[1], 1);
                    }
                    for (int64_t i00 = 0; i00 < ne00; ++i00) {
                        *reinterpret_cast<D *>(d + i00 * dst.nb[0]) =
                            conv(*reinterpret_cast<const S *>(s + i00 * src0.nb[0]));
                    }
                }
            }
        }
        return;
    }
    each_unit_into_strided(src0, dst, r, ne00, dst.ne[0], [&](const char * s, char * d) {
        *reinterpret_cast<D *>(d) = conv(*reinterpret_cast<const S *>(s));
    });
}

// fn(copy) with copy(s, d) moving one unit of ts bytes from s to d. The sizes of the plain
// element types are copies of a fixed size, single moves: a loop of one-unit copies then makes
// no call per unit, which would cost it the registers that hold its position.
template <typename F>
void with_unit_copy(size_t ts, F && fn) {
    switch (ts) {
        case 1: fn([](const char * s, char * d) { memcpy(d, s, 1); }); break;
        case 2: fn([](const char * s, char * d) { memcpy(d, s, 2); }); break;
        case 4: fn([](const char * s, char * d) { memcpy(d, s, 4); }); break;
        default: fn([ts](const char * s, char * d) { memcpy(d, s, ts); }); break;
    }
}

template <typename P>
void dup_same_cont(const task & t, const view & src0, const view & dst) {
    LECTERN_KCHECK(P, dst.nelements() == src0.nelements(), "ggml_nelements(dst) == ggml_nelements(src0)");
    LECTERN_KCHECK(P, is_contiguous<P>(dst) && is_contiguous<P>(src0),
                   "ggml_is_contiguous(dst) && ggml_is_contiguous(src0)");
    LECTERN_KCHECK(P, src0.type == dst.type, "src0->type == dst->type");
    if (!t.is_compute()) {
        return;
    }
    const auto tr = P::traits(src0.type);
    const size_t ts = tr.type_size;
    const int64_t n = src0.nelements() / tr.blck_size;
    const range r = split(n, t.ith, t.nth);
    if (r.i0 < r.i1) {
        memcpy(dst.at<char>(r.i0 * dst.nb[0]), src0.at<const char>(r.i0 * src0.nb[0]),
               static_cast<size_t>(r.i1 - r.i0) * ts);
    }
}

template <typename P>
void dup_same(const task & t, const view & src0, const view & dst) {
    LECTERN_KCHECK(P, dst.nelements() == src0.nelements(), "ggml_nelements(dst) == ggml_nelements(src0)");
    LECTERN_KCHECK(P, src0.type == dst.type, "src0->type == dst->type");
    if (!t.is_compute()) {
        return;
    }
    if (is_contiguous<P>(src0) && is_contiguous<P>(dst)) {
        dup_same_cont<P>(t, src0, dst);
        return;
    }
    const auto tr = P::traits(src0.type);
    const size_t ts = tr.type_size;
    const int64_t blck = tr.blck_size;
    const int64_t ne00 = src0.ne[0] / blck;  // units
    const int64_t ne0 = dst.ne[0] / blck;
    const int64_t ne01 = src0.ne[1], ne02 = src0.ne[2], ne03 = src0.ne[3];
    const size_t rs = static_cast<size_t>(ne00) * ts;
    const range r = split(ne01, t.ith, t.nth);

    // Row by row at the source's own indices: only when dst has the source's shape, so a
    // destination of another shape never gets rows outside its own.
    const bool same_rows = ne00 == ne0 && dst.ne[1] == ne01 && dst.ne[2] == ne02 && dst.ne[3] == ne03;
    if (same_rows && src0.nb[0] == ts && dst.nb[0] == ts) {
        for (int64_t i03 = 0; i03 < ne03; ++i03) {
            for (int64_t i02 = 0; i02 < ne02; ++i02) {
                for (int64_t i01 = r.i0; i01 < r.i1; ++i01) {
                    memcpy(dst.row<char>(i01, i02, i03), src_row(src0, i01, i02, i03), rs);
                }
            }
        }
        return;
    }

    if (is_contiguous<P>(dst)) {
        char * d = static_cast<char *>(dst.data);
        const size_t nb00 = src0.nb[0];
        if (nb00 == ts) {
            each_row_into_contiguous(src0, r, rs, [&](const char * s, size_t id) { memcpy(d + id, s, rs); });
        } else {
            with_unit_copy(ts, [&](auto copy_unit) {
                each_row_into_contiguous(src0, r, rs, [&](const char * s, size_t id) {
                    for (int64_t i00 = 0; i00 < ne00; ++i00) {
                        copy_unit(s + i00 * nb00, d + id + static_cast<size_t>(i00) * ts);
                    }
                });
            });
        }
        return;
    }

    with_unit_copy(ts, [&](auto copy_unit) { each_unit_into_strided(src0, dst, r, ne00, ne0, copy_unit); });
}

template <typename P>
void dup_from_f16(const task & t, const view & src0, const view & dst) {
    check_counts<P>(src0, dst);
    if (!t.is_compute()) {
        return;
    }
    const int64_t ne00 = src0.ne[0], ne01 = src0.ne[1];
    const range r = split(ne01, t.ith, t.nth);

    // Packed source rows into a contiguous dst go through the row converters.
    if (is_contiguous<P>(dst) && src0.nb[0] == sizeof(uint16_t)) {
        if (dst.type == P::F32) {
            float * d = static_cast<float *>(dst.data);
            each_row_into_contiguous(src0, r, static_cast<size_t>(ne00), [&](const char * s, size_t id) {
                lectern::core::fp16_to_fp32_row(reinterpret_cast<const uint16_t *>(s), d + id, ne00);
            });
            return;
        }
        const auto td = P::traits(dst.type);
        LECTERN_KCHECK(P, td.from_float != nullptr, "false");
        check_whole_blocks<P>(src0, td.blck_size);
        float * w = static_cast<float *>(t.wdata) + (ne00 + 16) * t.ith;
        char * d = static_cast<char *>(dst.data);
        const size_t rs = dst.nb[0] * static_cast<size_t>(ne00 / td.blck_size);
        each_row_into_contiguous(src0, r, rs, [&](const char * s, size_t id) {
            lectern::core::fp16_to_fp32_row(reinterpret_cast<const uint16_t *>(s), w, ne00);
            td.from_float(w, d + id, static_cast<int>(ne00));
        });
        return;
    }

    LECTERN_KCHECK(P, dst.type == P::F32, "false");
    convert_each<P, uint16_t, float>(src0, dst, r, [](uint16_t h) { return lectern::core::fp16_to_fp32(h); });
}

template <typename P>
void dup_from_f32(const task & t, const view & src0, const view & dst) {
    check_counts<P>(src0, dst);
    if (!t.is_compute()) {
        return;
    }
    const int64_t ne00 = src0.ne[0], ne01 = src0.ne[1];
    const range r = split(ne01, t.ith, t.nth);

    // Packed source rows into a contiguous dst go through the row converters.
    if (is_contiguous<P>(dst) && src0.nb[0] == sizeof(float)) {
        const auto td = P::traits(dst.type);
        LECTERN_KCHECK(P, td.from_float != nullptr, "false");
        check_whole_blocks<P>(src0, td.blck_size);
        char * d = static_cast<char *>(dst.data);
        const size_t rs = dst.nb[0] * static_cast<size_t>(ne00 / td.blck_size);
        each_row_into_contiguous(src0, r, rs, [&](const char * s, size_t id) {
            td.from_float(reinterpret_cast<const float *>(s), d + id, static_cast<int>(ne00));
        });
        return;
    }

    LECTERN_KCHECK(P, dst.type == P::F16, "false");
    convert_each<P, float, uint16_t>(src0, dst, r, [](float f) { return lectern::core::fp32_to_fp16(f); });
}

}  // namespace copy_detail

// Rows of a block-quantized src0 into a packed f32 dst, each through the type's dequantizer
// (a quantized cache passes through float arithmetic this way).
template <typename P>
void dup_dequantize(const task & t, const view & src0, const view & dst) {
    if (!t.is_compute()) return;
    LECTERN_KCHECK(P, dst.nelements() == src0.nelements(), "ggml_nelements(dst) == ggml_nelements(src0)");
    LECTERN_KCHECK(P, dst.type == P::F32 && is_contiguous<P>(dst), "dst->type == GGML_TYPE_F32 && ggml_is_contiguous(dst)");
    LECTERN_KCHECK(P, src0.ne[0] % P::traits(src0.type).blck_size == 0, "src0->ne[0] % ggml_blck_size(src0->type) == 0");
    LECTERN_KCHECK(P, src0.nb[0] == P::traits(src0.type).type_size, "src0->nb[0] == ggml_type_size(src0->type)");
    const auto traits = P::traits(src0.type);
    LECTERN_KCHECK(P, traits.to_float != nullptr, "traits.to_float != nullptr");

    const int64_t ne00 = src0.ne[0], ne01 = src0.ne[1], ne02 = src0.ne[2];
    const int64_t nrows = src0.nrows();
    const range rr = split(nrows, t.ith, t.nth);
    for (int64_t ir = rr.i0; ir < rr.i1; ++ir) {
        const int64_t i3 = ir / (ne02 * ne01);
        const int64_t i2 = (ir - i3 * ne02 * ne01) / ne01;
        const int64_t i1 = ir - i3 * ne02 * ne01 - i2 * ne01;
        const char * src = src0.row<const char>(i1, i2, i3);
        float * out = static_cast<float *>(dst.data) + ir * ne00;
        traits.to_float(src, out, int(ne00));
    }
}

// DUP, CPY and CONT: a copy between tensors of one type, or a conversion from f16 or f32, or out
// of a quantized type into f32.
template <typename P>
void dup(const task & t, const view & src0, const view & dst) {
    if (src0.type == dst.type) {
        copy_detail::dup_same<P>(t, src0, dst);
        return;
    }
    refuse_unwritable<P>(__LINE__, dst.type);
    switch (src0.type) {
        case P::F16:
            copy_detail::dup_from_f16<P>(t, src0, dst);
            break;
        case P::F32:
            copy_detail::dup_from_f32<P>(t, src0, dst);
            break;
        default:
            if (dup_dequantizes<P>() && P::traits(src0.type).is_quantized && dst.type == P::F32) {
                dup_dequantize<P>(t, src0, dst);
                break;
            }
            LECTERN_KCHECK(P, false, "false");
            break;
    }
}

}  // namespace lectern::kernels
