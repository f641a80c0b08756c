// Convolution windows unfolded into rows, transposed convolutions, pooling, nearest-neighbour
// enlargement and zero padding.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/kernels/view.h"
#include "core/vec.h"

namespace lectern::kernels {

// IM2COL: the convolution windows of the f32 image src1 under the f16 kernel src0, one packed
// f16 row of IC x KH x KW values per output position (1-D when !is_2D).
template <typename P>
void im2col(const task & t, const view & src0, const view & src1, const view & dst, int32_t s0, int32_t s1,
            int32_t p0, int32_t p1, int32_t d0, int32_t d1, bool is_2D) {
    LECTERN_KCHECK(P, src0.type == P::F16, "false");
    LECTERN_KCHECK(P, src1.type == P::F32, "src1->type == GGML_TYPE_F32");
    LECTERN_KCHECK(P, dst.type == P::F16, "dst->type == GGML_TYPE_F16");
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(uint16_t), "nb00 == sizeof(ggml_fp16_t)");
    LECTERN_KCHECK(P, src1.nb[0] == sizeof(float), "nb10 == sizeof(float)");
    if (!t.is_compute()) return;

    // The axes depend on the rank: from the innermost out, a 2-D image is width, height, channels,
    // batch, and a 1-D one width, channels, batch. With IH, KH and OH set to 1 the 1-D case runs
    // through the same loops.
    const int64_t N = is_2D ? src1.ne[3] : src1.ne[2];
    const int64_t IC = is_2D ? src1.ne[2] : src1.ne[1];
    const int64_t IH = is_2D ? src1.ne[1] : 1;
    const int64_t IW = src1.ne[0];
    // The kernel contributes only its type and shape; its values are not read here.
    const int64_t KH = is_2D ? src0.ne[1] : 1;
    const int64_t KW = src0.ne[0];
    const int64_t OH = is_2D ? dst.ne[2] : 1;
    const int64_t OW = dst.ne[1];
    const size_t nbN = is_2D ? src1.nb[3] : src1.nb[2];
    const size_t nbC = is_2D ? src1.nb[2] : src1.nb[1];
    // The windows are written as one packed array of IC x KH x KW values per output position.
    LECTERN_KCHECK(P, is_contiguous<P>(dst) && dst.ne[0] == IC * KH * KW && dst.nelements() == N * OH * OW * IC * KH * KW,
                   "ggml_is_contiguous(dst) && dst->ne[0] == IC * KH * KW && ggml_nelements(dst) == N * OH * OW * IC * "
                   "KH * KW");

    uint16_t * out = static_cast<uint16_t *>(dst.data);
    for (int64_t in = 0; in < N; ++in) {
        for (int64_t ioh = 0; ioh < OH; ++ioh) {
            for (int64_t iow = 0; iow < OW; ++iow) {
                // Output positions are numbered by batch, then row, then column. With OH = 2 and
                // OW = 3, in = 1, ioh = 1, iow = 2 is position 6 + 3 + 2 = 11.
                uint16_t * row = out + (in * OH * OW + ioh * OW + iow) * (IC * KH * KW);
                // Tasks divide the input channels, not the output positions. Each task visits
                // every row but fills only the KH x KW patches of its own channels, so no value is
                // written by two tasks.
                for (int64_t iic = t.ith; iic < IC; iic += t.nth) {
                    const char * img = static_cast<const char *>(src1.data) + in * nbN + iic * nbC;
                    for (int64_t ikh = 0; ikh < KH; ++ikh) {
                        for (int64_t ikw = 0; ikw < KW; ++ikw) {
                            // The stride moves the window, the dilation spreads its cells and the
                            // padding shifts the origin. With s0 = 2, d0 = 2, p0 = 1 and KW = 3,
                            // window 1 reads columns 1, 3 and 5.
                            const int64_t iiw = iow * s0 + ikw * d0 - p0;
                            const int64_t iih = ioh * s1 + ikh * d1 - p1;
                            uint16_t & o = row[iic * KH * KW + ikh * KW + ikw];
                            // Padding exists only as this test. Window 0 of the example above
                            // starts at column -1, so its first cell is stored as zero and the row
                            // stays complete.
                            if (iih < 0 || iih >= IH || iiw < 0 || iiw >= IW) {
                                o = 0;
                            } else {
                                o = P::f2h(reinterpret_cast<const float *>(img)[iih * IW + iiw]);
                            }
                        }
                    }
                }
            }
        }
    }
}

// CONV_TRANSPOSE_1D with stride s0: at INIT the kernel and the input are re-laid with the input
// channels innermost in the work buffer; at COMPUTE each task takes a block of output channels.
template <typename P>
void conv_transpose_1d(const task & t, const view & src0, const view & src1, const view & dst, int32_t s0) {
    // Half and float kernels share one layout and differ in element size. The input is stored in
    // the kernel's type, so that the dot product gets two operands of the same type.
    const bool f16 = src0.type == P::F16;
    LECTERN_KCHECK(P, f16 || src0.type == P::F32, "false");
    LECTERN_KCHECK(P, src1.type == P::F32, "src1->type == GGML_TYPE_F32");
    LECTERN_KCHECK(P, dst.type == P::F32, "dst->type == GGML_TYPE_F32");
    if (f16) {
        LECTERN_KCHECK(P, src0.nb[0] == sizeof(uint16_t), "nb00 == sizeof(ggml_fp16_t)");
    } else {
        LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "nb00 == sizeof(float)");
    }
    LECTERN_KCHECK(P, src1.nb[0] == sizeof(float), "nb10 == sizeof(float)");

    const int64_t K = src0.ne[0], Cout = src0.ne[1], Cin = src0.ne[2];
    const int64_t L = src1.ne[0];
    const int64_t nk = K * Cout * Cin;
    const size_t es = f16 ? sizeof(uint16_t) : sizeof(float);
    // Kernel and input re-laid with the input channels innermost.
    LECTERN_KCHECK(P, src1.ne[1] == Cin && dst.ne[1] >= Cout, "src1->ne[1] == Cin && dst->ne[1] >= Cout");
    // Both arrays share the work buffer, the kernel first. K = 3, Cout = 2, Cin = 4 and L = 5 need
    // 24 + 20 = 44 elements, which is 88 bytes for f16 and 176 for f32.
    LECTERN_KCHECK(P, t.wsize >= (size_t)(nk + L * Cin) * es, "params->wsize >= (size_t)(nk + L * Cin) * es");

    if (t.is_init()) {
        // Task 0 lays out the buffer for all of them, so its INIT must be finished before any task
        // enters COMPUTE.
        if (t.ith != 0) return;
        std::memset(t.wdata, 0, t.wsize);
        if (f16) {
            uint16_t * wk = static_cast<uint16_t *>(t.wdata);
            uint16_t * wi = wk + nk;
            for (int64_t c = 0; c < Cin; ++c)
                for (int64_t o = 0; o < Cout; ++o) {
                    const uint16_t * s = src0.at<const uint16_t>(c * src0.nb[2] + o * src0.nb[1]);
                    // c becomes the innermost index so that the Cin weights of one (o, k) lie side
                    // by side for a dot product. With K = 3 and Cin = 4, o = 1, k = 2, c = 3 lands
                    // at 12 + 8 + 3 = 23.
                    for (int64_t k = 0; k < K; ++k) wk[o * K * Cin + k * Cin + c] = s[k];
                }
            for (int64_t c = 0; c < Cin; ++c) {
                const float * s = src1.at<const float>(c * src1.nb[1]);
                // The input is regrouped the same way, Cin values per position l, and rounded to
                // half to match the kernel.
                for (int64_t l = 0; l < L; ++l) wi[l * Cin + c] = P::f2h(s[l]);
            }
        } else {
            float * wk = static_cast<float *>(t.wdata);
            float * wi = wk + nk;
            for (int64_t c = 0; c < Cin; ++c)
                for (int64_t o = 0; o < Cout; ++o) {
                    const float * s = src0.at<const float>(c * src0.nb[2] + o * src0.nb[1]);
                    for (int64_t k = 0; k < K; ++k) wk[o * K * Cin + k * Cin + c] = s[k];
                }
            for (int64_t c = 0; c < Cin; ++c) {
                const float * s = src1.at<const float>(c * src1.nb[1]);
                for (int64_t l = 0; l < L; ++l) wi[l * Cin + c] = s[l];
            }
        }
        // COMPUTE adds into dst, so whatever the memory held before would end up in the result if
        // it were not cleared.
        std::memset(dst.data, 0, nbytes<P>(dst));
        return;
    }
    if (!t.is_compute()) return;
    // Every output position l * s0 + k must lie in the row.
    LECTERN_KCHECK(P, L == 0 || K == 0 || (L - 1) * s0 + K <= dst.ne[0], "L == 0 || K == 0 || (L - 1) * s0 + K <= dst->ne[0]");

    // Overlapping windows meet only within the row of one output channel, and a channel belongs to
    // one task, so tasks do not add to each other's sums.
    const range br = split(Cout, t.ith, t.nth);
    const char * wk = static_cast<const char *>(t.wdata);
    const char * wi = wk + nk * es;
    for (int64_t o = br.i0; o < br.i1; ++o) {
        float * row = dst.at<float>(o * dst.nb[1]);
        for (int64_t l = 0; l < L; ++l) {
            const char * x = wi + l * Cin * es;
            for (int64_t k = 0; k < K; ++k) {
                float v = 0.0f;
                const char * w = wk + (o * K * Cin + k * Cin) * es;
                if (f16) {
                    lectern::vec::dot_f16((int)Cin, &v, x, w);
                } else {
                    lectern::vec::dot_f32((int)Cin, &v, x, w);
                }
                // Windows overlap when s0 is below K. With s0 = 2 and K = 3, l = 0, k = 2 and l =
                // 1, k = 0 both add to position 2, and four input positions fill (4 - 1) * 2 + 3 =
                // 9 outputs.
                row[l * s0 + k] += v;
            }
        }
    }
}

// CONV_TRANSPOSE_2D with one stride for both axes, f16 kernel: laid out at INIT as the 1-D one.
template <typename P>
void conv_transpose_2d(const task & t, const view & src0, const view & src1, const view & dst, int32_t stride) {
    LECTERN_KCHECK(P, src0.type == P::F16, "src0->type == GGML_TYPE_F16");
    LECTERN_KCHECK(P, src1.type == P::F32, "src1->type == GGML_TYPE_F32");
    LECTERN_KCHECK(P, dst.type == P::F32, "dst->type == GGML_TYPE_F32");
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(uint16_t), "nb00 == sizeof(ggml_fp16_t)");
    LECTERN_KCHECK(P, src1.nb[0] == sizeof(float), "nb10 == sizeof(float)");

    const int64_t KW = src0.ne[0], KH = src0.ne[1], Cout = src0.ne[2], Cin = src0.ne[3];
    const int64_t W = src1.ne[0], H = src1.ne[1];
    const int64_t nk = KW * KH * Cout * Cin;
    LECTERN_KCHECK(P, src1.ne[2] == Cin && dst.ne[2] >= Cout, "src1->ne[2] == Cin && dst->ne[2] >= Cout");
    LECTERN_KCHECK(P, t.wsize >= (size_t)(nk + W * H * Cin) * sizeof(uint16_t),
                   "params->wsize >= (size_t)(nk + W * H * Cin) * sizeof(ggml_fp16_t)");

    if (t.is_init()) {
        if (t.ith != 0) return;
        std::memset(t.wdata, 0, t.wsize);
        uint16_t * wk = static_cast<uint16_t *>(t.wdata);
        uint16_t * wi = wk + nk;
        for (int64_t c = 0; c < Cin; ++c)
            for (int64_t o = 0; o < Cout; ++o) {
                // Weights are stored in the order o, ky, kx, c with c innermost, as in the 1-D
                // case. With KW = KH = 2 and Cin = 3, o = 0, ky = 1, kx = 0, c = 2 lands at 6 + 0
                // + 2 = 8.
                const uint16_t * s = src0.at<const uint16_t>(c * src0.nb[3] + o * src0.nb[2]);
                for (int64_t ky = 0; ky < KH; ++ky)
                    for (int64_t kx = 0; kx < KW; ++kx)
                        wk[o * KH * KW * Cin + ky * KW * Cin + kx * Cin + c] = s[ky * KW + kx];
            }
        for (int64_t c = 0; c < Cin; ++c)
            for (int64_t y = 0; y < H; ++y) {
                const float * s = src1.at<const float>(c * src1.nb[2] + y * src1.nb[1]);
                for (int64_t x = 0; x < W; ++x) wi[y * W * Cin + x * Cin + c] = P::f2h(s[x]);
            }
        std::memset(dst.data, 0, nbytes<P>(dst));
        return;
    }
    if (!t.is_compute()) return;
    const int64_t OW = dst.ne[0];
    // Every output position lies in the plane.
    LECTERN_KCHECK(P, W == 0 || H == 0 || ((W - 1) * stride + KW <= OW && (H - 1) * stride + KH <= dst.ne[1]),
                   "W == 0 || H == 0 || ((W - 1) * stride + KW <= OW && (H - 1) * stride + KH <= dst->ne[1])");

    const range br = split(Cout, t.ith, t.nth);
    const uint16_t * wk = static_cast<const uint16_t *>(t.wdata);
    const uint16_t * wi = wk + nk;
    for (int64_t o = br.i0; o < br.i1; ++o) {
        float * plane = dst.at<float>(o * dst.nb[2]);
        for (int64_t y = 0; y < H; ++y)
            for (int64_t x = 0; x < W; ++x) {
                const uint16_t * in = wi + y * W * Cin + x * Cin;
                for (int64_t ky = 0; ky < KH; ++ky)
                    for (int64_t kx = 0; kx < KW; ++kx) {
                        float v = 0.0f;
                        lectern::vec::dot_f16((int)Cin, &v, in, wk + o * KH * KW * Cin + ky * KW * Cin + kx * Cin);
                        // Each input pixel is spread over a KW x KH patch that starts at column x
                        // * stride and row y * stride. With stride = 2 and KW = 3, x = 0, kx = 2
                        // and x = 1, kx = 0 meet in column 2, hence the addition to a dst cleared
                        // at INIT.
                        plane[(y * stride + ky) * OW + x * stride + kx] += v;
                    }
            }
    }
}

// The reduction of a pooling window; `unknown` stands for a kind this kernel does not compute.
enum class pool_op { max, avg, unknown };

// POOL_1D: windows of k0 values, stride k0, no padding.
template <typename P>
void pool_1d(const task & t, const view & src0, const view & dst, pool_op kind, int32_t k0, int32_t s0, int32_t p0) {
    LECTERN_KCHECK(P, p0 == 0, "p0 == 0");
    // With the stride equal to the width and no padding, the windows tile the row: window i covers
    // i * k0 to i * k0 + k0 - 1, and the loop needs no bounds test.
    LECTERN_KCHECK(P, k0 == s0, "k0 == s0");
    if (!t.is_compute()) return;
    // Source values are read as f32.
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    LECTERN_KCHECK(P, kind == pool_op::max || kind == pool_op::avg, "false");
    // The source is walked as evenly spaced rows of packed values, the result as one packed array.
    LECTERN_KCHECK(P, is_contiguous_except_dim_1<P>(src0), "ggml_is_contiguous_except_dim_1(src0)");
    LECTERN_KCHECK(P, is_contiguous<P>(dst), "ggml_is_contiguous(dst)");
    const int64_t rs = dst.ne[0];
    // Keeps the last window inside the row. A row of 7 values with k0 = 2 and rs = 3 passes:
    // values 0 to 5 are pooled and value 6 is left out.
    LECTERN_KCHECK(P, rs * k0 <= src0.ne[0], "rs * k0 <= src0->ne[0]");
    const char * s = static_cast<const char *>(src0.data);
    const char * end = s + nbytes<P>(src0);
    float * d = static_cast<float *>(dst.data);
    for (; s < end; s += src0.nb[1]) {
        const float * row = reinterpret_cast<const float *>(s);
        for (int64_t i = 0; i < rs; ++i) {
            float v = kind == pool_op::max ? -FLT_MAX : 0.0f;
            for (int64_t j = i * k0; j < i * k0 + k0; ++j) {
                if (kind == pool_op::max) {
                    if (row[j] > v) v = row[j];
                } else {
                    v += row[j];
                }
            }
            if (kind == pool_op::avg) v /= (float)k0;
            d[i] = v;
        }
        d += rs;
    }
}

// POOL_2D: k0 x k1 windows at strides s0, s1 and paddings p0, p1; padding takes no part.
template <typename P>
void pool_2d(const task & t, const view & src0, const view & dst, pool_op kind, int32_t k0, int32_t k1, int32_t s0,
             int32_t s1, int32_t p0, int32_t p1) {
    if (!t.is_compute()) return;
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    LECTERN_KCHECK(P, kind == pool_op::max || kind == pool_op::avg, "false");
    // The source is walked as evenly spaced planes of rows of packed values, the result as one
    // packed array.
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(float) && src0.nb[3] == src0.nb[2] * src0.ne[2],
                   "src0->nb[0] == sizeof(float) && src0->nb[3] == src0->nb[2]*src0->ne[2]");
    LECTERN_KCHECK(P, is_contiguous<P>(dst), "ggml_is_contiguous(dst)");
    const int64_t px = dst.ne[0], py = dst.ne[1];
    const int64_t iw = src0.ne[0], ih = src0.ne[1];
    const char * s = static_cast<const char *>(src0.data);
    const char * end = s + nbytes<P>(src0);
    float * d = static_cast<float *>(dst.data);
    // One loop steps through the planes of ne[2] and ne[3] alike, which works because the check on
    // nb[3] rules out a gap between batches.
    for (; s < end; s += src0.nb[2]) {
        for (int64_t oy = 0; oy < py; ++oy) {
            for (int64_t ox = 0; ox < px; ++ox) {
                float v = kind == pool_op::max ? -FLT_MAX : 0.0f;
                // The window's corner in source coordinates is negative inside the leading
                // padding. With ox = 0 and p0 = 1 it is -1, so kx = 0 is skipped and kx = 1 reads
                // column 0.
                const int64_t ix = ox * s0 - p0, iy = oy * s1 - p1;
                for (int64_t ky = 0; ky < k1; ++ky) {
                    if (iy + ky < 0 || iy + ky >= ih) continue;
                    const float * row = reinterpret_cast<const float *>(s + (iy + ky) * src0.nb[1]);
                    for (int64_t kx = 0; kx < k0; ++kx) {
                        if (ix + kx < 0 || ix + kx >= iw) continue;
                        const float x = row[ix + kx];
                        if (kind == pool_op::max) {
                            if (x > v) v = x;
                        } else {
                            v += x;
                        }
                    }
                }
                // The divisor is the whole window, skipped cells included: a 2 x 2 window that
                // covers a single source value of 8 gives 8 / 4 = 2. A window wholly in padding
                // gives 0 here and -FLT_MAX for max.
                if (kind == pool_op::avg) v /= (float)(k0 * k1);
                d[oy * px + ox] = v;
            }
        }
        d += px * py;
    }
}

// UPSCALE: nearest-neighbour enlargement by sf along the first two axes.
template <typename P>
void upscale(const task & t, const view & src0, const view & dst, int32_t sf) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    if (!t.is_compute()) return;
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    LECTERN_KCHECK(P, sf >= 1, "sf >= 1");
    for (int64_t i3 = 0; i3 < dst.ne[3]; ++i3)
        for (int64_t i2 = t.ith; i2 < dst.ne[2]; i2 += t.nth)
            for (int64_t i1 = 0; i1 < dst.ne[1]; ++i1) {
                // Integer division repeats each source row sf times: with sf = 2, rows 0 and 1
                // copy source row 0, rows 2 and 3 source row 1. i2 and i3 pass through unchanged.
                const float * s = src0.row<const float>(i1 / sf, i2, i3);
                float * d = dst.row<float>(i1, i2, i3);
                for (int64_t i0 = 0; i0 < dst.ne[0]; ++i0) d[i0 * dst.nb[0] / sizeof(float)] = s[i0 / sf];
            }
}

// PAD: src0 in the low corner of a packed dst, zeros elsewhere.
template <typename P>
void pad(const task & t, const view & src0, const view & dst) {
    LECTERN_KCHECK(P, src0.type == P::F32, "false");
    if (!t.is_compute()) return;
    LECTERN_KCHECK(P, src0.nb[0] == sizeof(float), "src0->nb[0] == sizeof(float)");
    LECTERN_KCHECK(P, dst.nb[0] == sizeof(float), "dst->nb[0] == sizeof(float)");
    // dst is filled as one packed array.
    LECTERN_KCHECK(P, is_contiguous<P>(dst), "ggml_is_contiguous(dst)");
    const int64_t ne0 = dst.ne[0], ne1 = dst.ne[1], ne2 = dst.ne[2], ne3 = dst.ne[3];
    float * d = static_cast<float *>(dst.data);
    // Tasks divide the rows i1. Together they write every element of dst, zeros included, so dst
    // needs no clearing beforehand.
    for (int64_t i2 = 0; i2 < ne2; ++i2)
        for (int64_t i1 = t.ith; i1 < ne1; i1 += t.nth)
            for (int64_t i0 = 0; i0 < ne0; ++i0)
                for (int64_t i3 = 0; i3 < ne3; ++i3) {
                    const bool inside = i0 < src0.ne[0] && i1 < src0.ne[1] && i2 < src0.ne[2] && i3 < src0.ne[3];
                    // src0 is reached through its own strides and only when inside, so nothing
                    // past its counts is read. For dst counts 4, 3, 2 the element (1, 2, 1, 0) is
                    // stored at ((0 + 1) * 3 + 2) * 4 + 1 = 21.
                    d[((i3 * ne2 + i2) * ne1 + i1) * ne0 + i0] = inside ? *src0.elem<const float>(i0, i1, i2, i3) : 0.0f;
                }
}

}  // namespace lectern::kernels
