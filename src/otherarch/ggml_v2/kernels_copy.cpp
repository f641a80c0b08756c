// The copy and conversion kernel of the v2 library (DUP, CPY, CONT): every element of src0 into
// dst in row-major order, converting between f32, f16 and the block formats of the selected
// layout. Each task takes rows of dimension 1 of the source in every plane and recomputes where
// they land, so no task waits for another.
#include <cstring>

#include "core/kernels/copy.h"
#include "otherarch/ggml_v2/kernels.h"
#include "otherarch/ggml_v2/quants.h"

namespace lectern::v2 {

// Moves a tensor's elements into another of the same element count, with k_dup choosing the route.
// When both sides are contiguous and of one type, copy_same_contiguous cuts the data into byte
// ranges, one for each task, and this is the route that takes block-quantized sources. Otherwise
// copy_from is instantiated for the source's element type and goes from whole-row moves down to
// single elements, depending on how source and destination are strided. Tasks share no state but
// the work buffer, where each has its own slot. Shape checks run in every phase, while data moves
// in COMPUTE alone.
void copy_same_contiguous(const kparams * p, const ktensor * src0, ktensor * dst) {
    GGML_V2_CHECK(nelements(dst) == nelements(src0), "ggml_v2_nelements(dst) == ggml_v2_nelements(src0)");
    GGML_V2_CHECK(is_contiguous(dst) && is_contiguous(src0), "ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0)");
    GGML_V2_CHECK(src0->type == dst->type, "src0->type == dst->type");
    if (p->type != GGML_V2_TASK_COMPUTE) return;
    // The split counts blocks, not elements, so a task boundary cannot fall inside a quantized
    // block.
    const int64_t units = nelements(src0) / blck_size(src0->type);
    const row_range rr = block_split(units, p->ith, p->nth);
    // Without this guard a range with last below first would turn into a huge size_t length.
    if (rr.first < rr.last) {
        const size_t ts = type_size(src0->type);
        memcpy((char *)dst->data + rr.first * (int64_t)ts, (const char *)src0->data + rr.first * (int64_t)ts,
               (size_t)(rr.last - rr.first) * ts);
    }
}

namespace {

template <typename S>
float load_f(const char * p) {
    if constexpr (sizeof(S) == 2) {
        return h2f(*(const ggml_v2_fp16_t *)p);
    } else {
        return *(const float *)p;
    }
}

// Whatever is not F32 is written as a half, so callers must have narrowed the type to F32 or F16
// before they get here.
void store_as(int type, char * p, float v) {
    if (type == GGML_V2_TYPE_F32) {
        *(float *)p = v;
    } else {
        *(ggml_v2_fp16_t *)p = f2h(v);
    }
}

// One element from a source of element type S to a destination of type dst_type (F32 or F16),
// moved unchanged when the types agree.
template <typename S>
void move_elem(int src_type, int dst_type, const char * s, char * d) {
    if (src_type == dst_type) {
        memcpy(d, s, sizeof(S));
    } else {
        store_as(dst_type, d, load_f<S>(s));
    }
}

// S must match the element type of a: the two-byte type is read as half, the other as float. Only
// the element counts have to agree, so a 6x4 source may fill an 8x3 destination in row-major
// order.
template <typename S>
void copy_from(kparams * p, const ktensor * a, ktensor * d) {
    constexpr int kSrcType = sizeof(S) == 2 ? GGML_V2_TYPE_F16 : GGML_V2_TYPE_F32;
    GGML_V2_CHECK(nelements(d) == nelements(a), "ggml_v2_nelements(dst) == ggml_v2_nelements(src0)");
    if (not_compute(p)) return;

    const int64_t ne00 = a->ne[0], ne01 = a->ne[1], ne02 = a->ne[2], ne03 = a->ne[3];
    const int64_t ne0 = d->ne[0], ne1 = d->ne[1], ne2 = d->ne[2], ne3 = d->ne[3];
    const size_t nb00 = a->nb[0];
    const int dtype = d->type;
    const row_range rr = block_split(ne01, p->ith, p->nth);
    const int64_t ir0 = rr.first, ir1 = rr.last;

    // Same type, packed rows: the source indices address the destination.
    if (a->type == dtype && ne00 == ne0 && nb00 == type_size(kSrcType) && d->nb[0] == type_size(kSrcType)) {
        const size_t rs = (size_t)ne00 * nb00;
        for (int64_t i03 = 0; i03 < ne03; ++i03)
            for (int64_t i02 = 0; i02 < ne02; ++i02)
                for (int64_t i01 = ir0; i01 < ir1; ++i01) memcpy(at(d, 0, i01, i02, i03), at(a, 0, i01, i02, i03), rs);
        return;
    }

    if (is_contiguous(d)) {
        if (nb00 == sizeof(S)) {
            // Each plane of the source lands as ne01 consecutive rows of dst.
            const kernels::view av = {a->data, a->type, {ne00, ne01, ne02, ne03}, {a->nb[0], a->nb[1], a->nb[2], a->nb[3]}};
            const kernels::range r = {ir0, ir1};
            char * out = (char *)d->data;
            if (dtype == kSrcType) {
                const size_t rs = (size_t)ne00 * nb00;
                // The step given per row sets the unit of id: here it is rs, so id is a byte
                // offset into dst.
                kernels::copy_detail::each_row_into_contiguous(av, r, rs, [&](const char * row, size_t id) {
                    memcpy(out + id, row, rs);
                });
            } else if (dtype == GGML_V2_TYPE_F32 || dtype == GGML_V2_TYPE_F16) {
                const size_t es = type_size(dtype);
                // Here the step is ne00, so id counts elements and is scaled by es only at the
                // store. With ne00 = 4, row 3 has id 12 and starts at byte 24 of a half
                // destination.
                kernels::copy_detail::each_row_into_contiguous(av, r, (size_t)ne00, [&](const char * row, size_t id) {
                    for (int64_t i00 = 0; i00 < ne00; ++i00) {
                        store_as(dtype, out + (id + i00) * es, load_f<S>(row + i00 * (int64_t)sizeof(S)));
                    }
                });
            } else if (is_quantized(dtype)) {
                const ggml_v2_quantize_row_q_t quantize =
                    checked_quantize_fns((ggml_v2_type)dtype, quantize_slot::quantize_row).quantize_row;
                // nb[0] is the size of one block. At 32 elements a block, a row of 64 takes 2 *
                // nb[0] bytes; ne00 must be a multiple of the block size, since the division drops
                // a remainder.
                const size_t rs = d->nb[0] * (size_t)(ne00 / blck_size(dtype));
                // Slots lie ne00 + 16 floats apart, so wdata needs room for nth of them. With ne00
                // = 48, task 2 starts at float 128.
                float * slot = (float *)p->wdata + (ne00 + 16) * p->ith;
                kernels::copy_detail::each_row_into_contiguous(av, r, rs, [&](const char * row, size_t id) {
                    // The quantizer reads floats, so a half row is widened into the slot first; a
                    // float row is passed as it lies.
                    if constexpr (sizeof(S) == 2) {
                        for (int64_t i00 = 0; i00 < ne00; ++i00) slot[i00] = h2f(((const ggml_v2_fp16_t *)row)[i00]);
                        quantize(slot, out + id, (int)ne00);
                    } else {
                        quantize((const float *)row, out + id, (int)ne00);
                    }
                });
            } else {
                GGML_V2_ASSERT(false);
            }
            return;
        }
        // Strided source elements, one by one.
        if (dtype != GGML_V2_TYPE_F32 && dtype != GGML_V2_TYPE_F16) GGML_V2_ASSERT(false);
        const size_t es = type_size(dtype);
        // id is the element number in dst, counted across all planes and not only this task's
        // rows.
        int64_t id = 0;
        char * out = (char *)d->data;
        for (int64_t i03 = 0; i03 < ne03; ++i03)
            for (int64_t i02 = 0; i02 < ne02; ++i02) {
                // Steps over the rows that earlier tasks write in this plane. With ne00 = 4, ne01
                // = 10 and rows 5 to 9, id goes from 0 to 20, and after the 20 writes the next
                // plane starts at 40.
                id += ne00 * ir0;
                for (int64_t i01 = ir0; i01 < ir1; ++i01)
                    for (int64_t i00 = 0; i00 < ne00; ++i00) {
                        move_elem<S>(kSrcType, dtype, at(a, i00, i01, i02, i03), out + id * (int64_t)es);
                        id++;
                    }
                // Steps over the later tasks' rows; leaving it out would shift every following
                // plane.
                id += ne00 * (ne01 - ir1);
            }
        return;
    }

    // Scattered destination: a cursor of four running counters over dst.
    if (dtype != GGML_V2_TYPE_F32 && dtype != GGML_V2_TYPE_F16) GGML_V2_ASSERT(false);
    const kernels::view dv = {d->data, d->type, {ne0, ne1, ne2, ne3}, {d->nb[0], d->nb[1], d->nb[2], d->nb[3]}};
    kernels::copy_detail::dst_cursor cur(dv, ne0);
    for (int64_t i03 = 0; i03 < ne03; ++i03)
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            // The same skipping as in the contiguous case, but the cursor has to follow the
            // strides of dst, whose rows may differ in length from the source's.
            cur.advance(ne00 * ir0);
            for (int64_t i01 = ir0; i01 < ir1; ++i01)
                for (int64_t i00 = 0; i00 < ne00; ++i00) {
                    move_elem<S>(kSrcType, dtype, at(a, i00, i01, i02, i03), cur.ptr());
                    cur.advance(1);
                }
            cur.advance(ne00 * (ne01 - ir1));
        }
}

}  // namespace

void k_dup(kparams * p, ktensor * d) {
    const ktensor * a = d->src0;
    // This test has to come first: the switch below accepts only F16 and F32, so a quantized
    // source passes here or not at all.
    if (is_contiguous(a) && is_contiguous(d) && a->type == d->type) {
        copy_same_contiguous(p, a, d);
        return;
    }
    switch (a->type) {
        case GGML_V2_TYPE_F16: copy_from<ggml_v2_fp16_t>(p, a, d); break;
        case GGML_V2_TYPE_F32: copy_from<float>(p, a, d); break;
        default: GGML_V2_ASSERT(false);
    }
}

}  // namespace lectern::v2
