// Rearrangement bodies: tiling and its gradient, concatenation along dimension 2, square windows
// of image-like tensors, and the decomposed relative-position terms of vision attention.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/kernels/common.h"
#include "core/kernels/view.h"
#include "core/vec.h"

namespace lectern::kernels {

namespace repeat_detail {

// Every count of b is a multiple of a's, and a has no empty dimension.
inline bool can_repeat_nonempty(const view & a, const view & b) {
    for (int i = 0; i < 4; ++i) {
        // The zero test comes first so that the modulus never divides by zero. A zero count in b
        // passes, since 0 % n is 0, and then gives zero tiles along that dimension.
        if (a.ne[i] == 0 || b.ne[i] % a.ne[i] != 0) return false;
    }
    return true;
}

// Copies src0 into every tile of dst, U bytes per element.
template <size_t U>
void repeat_units(const view & src0, const view & dst) {
    const int64_t ne00 = src0.ne[0], ne01 = src0.ne[1], ne02 = src0.ne[2], ne03 = src0.ne[3];
    // Tiles per dimension. The caller has run can_repeat_nonempty, so the divisors are not zero
    // and the divisions leave no remainder.
    const int64_t nr0 = dst.ne[0] / ne00, nr1 = dst.ne[1] / ne01, nr2 = dst.ne[2] / ne02, nr3 = dst.ne[3] / ne03;
    const size_t row = (size_t)ne00 * U;
    // For each dimension the tile index is outside and the source index inside, so dst is filled
    // in index order. With ne01 = 2 and nr1 = 3, dst rows 0 to 5 come from source rows 0, 1, 0, 1,
    // 0, 1.
    for (int64_t i3 = 0; i3 < nr3; ++i3)
        for (int64_t k3 = 0; k3 < ne03; ++k3)
            for (int64_t i2 = 0; i2 < nr2; ++i2)
                for (int64_t k2 = 0; k2 < ne02; ++k2)
                    for (int64_t i1 = 0; i1 < nr1; ++i1)
                        for (int64_t k1 = 0; k1 < ne01; ++k1) {
                            const char * s = src0.at<const char>(k1 * src0.nb[1] + k2 * src0.nb[2] + k3 * src0.nb[3]);
                            char * d = dst.at<char>((i3 * ne03 + k3) * dst.nb[3] + (i2 * ne02 + k2) * dst.nb[2] +
                                                    (i1 * ne01 + k1) * dst.nb[1]);
                            // One source row is laid down nr0 times side by side. With ne00 = 3
                            // and 4-byte elements the copies start at bytes 0, 12 and 24. A single
                            // memcpy per copy needs packed elements on both sides, which repeat
                            // checks before it calls.
                            for (int64_t i0 = 0; i0 < nr0; ++i0) std::memcpy(d + i0 * ne00 * dst.nb[0], s, row);
                        }
}

}  // namespace repeat_detail

// dst = src0 tiled: 4-byte (f32, i32) or 2-byte (f16, i16) elements; one task.
template <typename P>
void repeat(const task & t, const view & src0, const view & dst) {
    using namespace repeat_detail;
    // Only the element size matters below: bytes are moved without being interpreted, so integers
    // and floats of one width share a path.
    const int ty = src0.type;
    const bool four = ty == P::F32 || ty == P::I32;
    const bool two = ty == P::F16 || ty == P::I16;
    LECTERN_KCHECK(P, four || two, "false");
    // The loops take no share from t, so a second task would write the same tiles again. The check
    // stands before the phase test and so holds in every phase.
    LECTERN_KCHECK(P, t.ith == 0, "params->ith == 0");
    LECTERN_KCHECK(P, can_repeat_nonempty(src0, dst), "ggml_can_repeat(src0, dst)");
    if (!t.is_compute()) return;
    if (four) {
        // Only the elements within a row must be packed; rows, planes and cubes are reached
        // through their own strides and may have gaps.
        LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "nb0 == sizeof(float)");
        LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "nb00 == sizeof(float)");
        repeat_units<4>(src0, dst);
    } else {
        LECTERN_KCHECK(P, dst.nb[0] == sizeof(uint16_t), "nb0 == sizeof(ggml_fp16_t)");
        LECTERN_KCHECK(P, src0.nb[0] == sizeof(uint16_t), "nb00 == sizeof(ggml_fp16_t)");
        repeat_units<2>(src0, dst);
    }
}

// dst = the sum of the tiles of src0 (the gradient of repeat); f32, one task.
template <typename P>
void repeat_back(const task & t, const view & src0, const view & dst) {
    using namespace repeat_detail;
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    LECTERN_KCHECK(P, t.ith == 0, "params->ith == 0");
    // The arguments are swapped against repeat: here dst is the small tile and src0 the tiled
    // tensor. This also keeps the divisions by dst's counts below from dividing by zero.
    LECTERN_KCHECK(P, can_repeat_nonempty(dst, src0), "ggml_can_repeat(dst, src0)");
    if (!t.is_compute()) return;
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "nb0 == sizeof(float)");
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "nb00 == sizeof(float)");
    const int64_t ne0 = dst.ne[0], ne1 = dst.ne[1], ne2 = dst.ne[2], ne3 = dst.ne[3];
    // The tiles are added onto dst, so it has to start at zero. A packed dst is cleared in one
    // call; otherwise it is cleared row by row, so that bytes between the rows, which may belong
    // to another tensor, stay as they are.
    if (is_contiguous<P>(dst)) {
        std::memset(dst.data, 0, (size_t)(ne0 * ne1 * ne2 * ne3) * sizeof(float));
    } else {
        for (int64_t k3 = 0; k3 < ne3; ++k3)
            for (int64_t k2 = 0; k2 < ne2; ++k2)
                for (int64_t k1 = 0; k1 < ne1; ++k1)
                    std::memset(dst.at<char>(k1 * dst.nb[1] + k2 * dst.nb[2] + k3 * dst.nb[3]), 0, ne0 * sizeof(float));
    }
    const int64_t nr0 = src0.ne[0] / ne0, nr1 = src0.ne[1] / ne1, nr2 = src0.ne[2] / ne2, nr3 = src0.ne[3] / ne3;
    // Every dst row collects nr0 * nr1 * nr2 * nr3 pieces of src0. With ne0 = 2, a lone source row
    // 1, 2, 3, 4 has nr0 = 2 pieces and leaves 1 + 3 = 4 and 2 + 4 = 6.
    for (int64_t i3 = 0; i3 < nr3; ++i3)
        for (int64_t k3 = 0; k3 < ne3; ++k3)
            for (int64_t i2 = 0; i2 < nr2; ++i2)
                for (int64_t k2 = 0; k2 < ne2; ++k2)
                    for (int64_t i1 = 0; i1 < nr1; ++i1)
                        for (int64_t k1 = 0; k1 < ne1; ++k1) {
                            float * d = dst.at<float>(k1 * dst.nb[1] + k2 * dst.nb[2] + k3 * dst.nb[3]);
                            for (int64_t i0 = 0; i0 < nr0; ++i0) {
                                const float * s = src0.at<const float>((i3 * ne3 + k3) * src0.nb[3] +
                                                                       (i2 * ne2 + k2) * src0.nb[2] +
                                                                       (i1 * ne1 + k1) * src0.nb[1] +
                                                                       i0 * ne0 * src0.nb[0]);
                                lectern::vec::add_f32(ne0, d, d, s);
                            }
                        }
}

// dst = src0 then src1 along dimension 2; 4-byte elements, planes interleaved over the tasks.
template <typename P>
void concat(const task & t, const view & src0, const view & src1, const view & dst) {
    LECTERN_KCHECK(P, src0.type == P::F32 || src0.type == P::I32, "false");
    if (!t.is_compute()) return;
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "nb0 == sizeof(float)");
    LECTERN_KCHECK(P, src1.nb[0] == sizeof(float), "nb10 == sizeof(float)");
    const int64_t ne02 = src0.ne[2];
    for (int64_t i3 = 0; i3 < dst.ne[3]; ++i3) {
        // Tasks take every nth plane, starting again at ith for each i3, so no two write the same
        // plane. With two tasks and five planes, task 0 takes 0, 2, 4 and task 1 takes 1, 3.
        for (int64_t i2 = t.ith; i2 < dst.ne[2]; i2 += t.nth) {
            const view & s = i2 < ne02 ? src0 : src1;
            // Planes past src0's count are numbered from zero again in src1: with ne02 = 3, dst
            // plane 4 reads src1 plane 1.
            const int64_t j2 = i2 < ne02 ? i2 : i2 - ne02;
            for (int64_t i1 = 0; i1 < dst.ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < dst.ne[0]; ++i0) {
                    // The offsets use the strides of whichever source was picked, so src0 and src1
                    // may have different layouts.
                    std::memcpy(dst.at<char>(i0 * dst.nb[0] + i1 * dst.nb[1] + i2 * dst.nb[2] + i3 * dst.nb[3]),
                                s.at<const char>(i0 * s.nb[0] + i1 * s.nb[1] + j2 * s.nb[2] + i3 * s.nb[3]), 4);
                }
            }
        }
    }
}

// Splits an f32 image (channels, width, height) into npx * npy windows of w x w, zero-padded.
template <typename P>
void win_part(const task & t, const view & src0, const view & dst, int npx, int npy, int w) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    if (!t.is_compute()) return;
    // Flat addressing below needs packed operands.
    LECTERN_KCHECK(P, is_contiguous<P>(src0) && is_contiguous<P>(dst), "ggml_is_contiguous(src0) && ggml_is_contiguous(dst)");
    const int64_t ne00 = src0.ne[0], ne01 = src0.ne[1], ne02 = src0.ne[2];
    const int64_t ne0 = dst.ne[0], ne1 = dst.ne[1], ne2 = dst.ne[2];
    // Rows are copied whole, so the channel counts must agree, and the last window, npx * npy - 1,
    // must exist in dst.
    LECTERN_KCHECK(P, ne0 == ne00 && (int64_t)npx * npy <= dst.ne[3], "ne0 == ne00 && (int64_t)npx * npy <= dst->ne[3]");
    const float * s = static_cast<const float *>(src0.data);
    float * d = static_cast<float *>(dst.data);
    for (int py = 0; py < npy; ++py) {
        for (int px = 0; px < npx; ++px) {
            // Windows are numbered along a row of windows first: with npx = 2, the window at py =
            // 1, px = 0 is number 2.
            const int64_t i3 = (int64_t)py * npx + px;
            for (int64_t i2 = 0; i2 < ne2; ++i2) {
                for (int64_t i1 = 0; i1 < ne1; ++i1) {
                    // Image coordinates of this window cell. With w = 14, cell i1 = 3 of window px
                    // = 1 is image column 17.
                    const int64_t i02 = (int64_t)py * w + i2;
                    const int64_t i01 = (int64_t)px * w + i1;
                    float * out = d + ((i3 * ne2 + i2) * ne1 + i1) * ne0;
                    // Cells beyond the image's edge are the padding. For an image 20 wide and w =
                    // 14, window px = 1 has columns 14 to 19 from the image, and its cells from i1
                    // = 6 on are zeroed.
                    if (i02 < ne02 && i01 < ne01) {
                        std::memcpy(out, s + (i02 * ne01 + i01) * ne00, ne0 * sizeof(float));
                    } else {
                        std::memset(out, 0, ne0 * sizeof(float));
                    }
                }
            }
        }
    }
}

// Joins w x w windows back into an f32 image, dropping the padding.
template <typename P>
void win_unpart(const task & t, const view & src0, const view & dst, int64_t w) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    if (!t.is_compute()) return;
    LECTERN_KCHECK(P, is_contiguous<P>(src0) && is_contiguous<P>(dst), "ggml_is_contiguous(src0) && ggml_is_contiguous(dst)");
    // The remainders and divisions by w below need it to be nonzero.
    LECTERN_KASSERT(P, w >= 1);
    const int64_t ne00 = src0.ne[0], ne01 = src0.ne[1], ne02 = src0.ne[2];
    const int64_t ne0 = dst.ne[0], ne1 = dst.ne[1], ne2 = dst.ne[2];
    // Padding that rounds ne1 up to a multiple of w; the outer % w turns a full w into 0 when it
    // already fits. For w = 14, ne1 = 20 gives px = 8 and npx = 2, while ne1 = 28 gives px = 0 and
    // npx = 2.
    const int64_t px = (w - ne1 % w) % w;
    const int64_t npx = (px + ne1) / w;
    const int64_t npy = (((w - ne2 % w) % w) + ne2) / w;
    LECTERN_KCHECK(P, ne0 == ne00 && ne01 == w && ne02 == w && npx * npy <= src0.ne[3],
                   "ne0 == ne00 && ne01 == w && ne02 == w && npx * npy <= src0->ne[3]");
    const float * s = static_cast<const float *>(src0.data);
    float * d = static_cast<float *>(dst.data);
    // The loops run over the image and not over the windows, so padding cells are simply not
    // visited.
    for (int64_t i2 = 0; i2 < ne2; ++i2) {
        for (int64_t i1 = 0; i1 < ne1; ++i1) {
            // Window number by division, cell within it by remainder. With w = 14 and npx = 2, the
            // position i2 = 15, i1 = 17 is row 1, column 3 of window 1 * 2 + 1 = 3.
            const int64_t ip2 = i2 / w, ip1 = i1 / w, i02 = i2 % w, i01 = i1 % w;
            const int64_t i = (ip2 * npx + ip1) * ne02 * ne01 * ne00 + i02 * ne01 * ne00 + i01 * ne00;
            std::memcpy(d + (i2 * ne1 + i1) * ne0, s + i, ne0 * sizeof(float));
        }
    }
}

// dst[i2][i1] = row (w - i1 - 1) + i2 of the f16 position table src0, with w = dst's ne1.
template <typename P>
void get_rel_pos(const task & t, const view & src0, const view & dst) {
    LECTERN_KCHECK(P, src0.type == P::F16, "false");
    if (!t.is_compute()) return;
    LECTERN_KCHECK(P, is_contiguous<P>(src0) && is_contiguous<P>(dst), "ggml_is_contiguous(src0) && ggml_is_contiguous(dst)");
    const int64_t ne00 = src0.ne[0];
    const int64_t ne0 = dst.ne[0], ne1 = dst.ne[1], ne2 = dst.ne[2];
    const int64_t w = ne1;
    // The largest table row read is (w - 1) + (ne2 - 1).
    LECTERN_KCHECK(P, ne0 <= ne00 && w + ne2 - 1 <= src0.ne[1], "ne0 <= ne00 && w + ne2 - 1 <= src0->ne[1]");
    const uint16_t * s = static_cast<const uint16_t *>(src0.data);
    uint16_t * d = static_cast<uint16_t *>(dst.data);
    for (int64_t i2 = 0; i2 < ne2; ++i2) {
        for (int64_t i1 = 0; i1 < ne1; ++i1) {
            // The row depends only on i2 - i1, shifted by w - 1 so that it starts at 0. With w =
            // 3, i2 = 0 reads rows 2, 1, 0 and i2 = 1 reads rows 3, 2, 1.
            const int64_t pos = (w - i1 - 1) + i2;
            // The halves are copied as they are, without conversion. The table steps by its own
            // ne00, so a dst row may be shorter than a table row.
            std::memcpy(d + (i2 * ne1 + i1) * ne0, s + pos * ne00, ne0 * sizeof(uint16_t));
        }
    }
}

// dst = src0 (copied in INIT unless inplace) plus the height terms src2 and width terms src1 of
// every position; f32, the outermost dimension of src1 split over the tasks.
template <typename P>
void add_rel_pos(const task & t, const view & src0, const view & src1, const view & src2, const view & dst,
                 bool inplace) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    if (t.is_init()) {
        // COMPUTE only adds to dst, so src0's values must be there before it starts. One task
        // copies them for all; with inplace no copy is made and the terms go onto what dst already
        // holds.
        if (!inplace && t.ith == 0) std::memcpy(dst.data, src0.data, nbytes<P>(dst));
        return;
    }
    if (!t.is_compute()) return;
    LECTERN_KCHECK(P, is_contiguous<P>(src1) && is_contiguous<P>(src2) && is_contiguous<P>(dst),
                   "ggml_is_contiguous(src1) && ggml_is_contiguous(src2) && ggml_is_contiguous(dst)");
    const int64_t ne10 = src1.ne[0], ne11 = src1.ne[1], ne12 = src1.ne[2], ne13 = src1.ne[3];
    // Every position writes ne10 elements from jp0 * ne10 on.
    LECTERN_KCHECK(P, same_shape(src1, src2) && src1.nelements() * ne10 <= dst.nelements(),
                   "ggml_are_same_shape(src1, src2) && ggml_nelements(src1) * ne10 <= ggml_nelements(dst)");
    const float * s1 = static_cast<const float *>(src1.data);
    const float * s2 = static_cast<const float *>(src2.data);
    float * d = static_cast<float *>(dst.data);
    // Each i13 owns a separate run of ne12 * ne11 * ne10 * ne10 elements of dst, so the tasks add
    // without touching each other's elements.
    const range rr = split(ne13, t.ith, t.nth);
    for (int64_t i13 = rr.i0; i13 < rr.i1; ++i13)
        for (int64_t i12 = 0; i12 < ne12; ++i12)
            for (int64_t i11 = 0; i11 < ne11; ++i11)
                for (int64_t i10 = 0; i10 < ne10; ++i10) {
                    const int64_t jp0 = ((i13 * ne12 + i12) * ne11 + i11) * ne10 + i10;
                    const float e1 = s1[jp0], e2 = s2[jp0];
                    const int64_t jdh = jp0 * ne10;
                    // Each i11 owns a block of ne10 x ne10 elements in dst. jdh is the start of
                    // the block's row i10; taking off (ne10 - 1) * i10 leaves the block's start
                    // plus i10, the top of its column i10.
                    const int64_t jdw = jdh - (ne10 - 1) * i10;
                    // The height term goes along row i10 and the width term down column i10, so an
                    // element at row r, column c ends up with s2 of r plus s1 of c. With ne10 = 4
                    // in the first block, i10 = 2 gives jdh = 8 and jdw = 2: e2 is added to
                    // elements 8 to 11, e1 to 2, 6, 10 and 14.
                    for (int64_t j = 0; j < ne10; ++j) {
                        d[jdh + j] += e2;
                        d[jdw + j * ne10] += e1;
                    }
                }
}

}  // namespace lectern::kernels
