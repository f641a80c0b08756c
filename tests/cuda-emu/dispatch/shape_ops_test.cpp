// Device IM2COL, PAD, UPSCALE, CONCAT and ACC: byte for byte the CPU's results, with the layouts
// written out for the small cases; the ne[3] checks and supports_op.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device_graph.h"
#include "ggml-cuda/dispatch.h"
#include "ggml-cuda/im2col.cuh"
#include "ggml-cuda/rope.cuh"
#include "ggml-cuda/shape_ops.cuh"
#include "ggml-cuda/softmax.cuh"

namespace {

using values = std::vector<float>;

// Each case is compared with the CPU's bytes; a layout adds a check worked out from the inputs
// alone, which would catch an error common to both backends. An empty layout leaves just the CPU
// comparison.
struct shape_case {
    const char * what;
    device_graph::builder build;
    // Checks the result (as floats) against the inputs (as floats), when set.
    std::function<void(const std::vector<values> & in, const values & out)> layout;
};

// Builds the kernel as input 0 and the image as input 1, the order im2col_layout relies on. The
// kernel contributes its shape and not its values to the result, and its last extent, 2, does not
// appear in the output size. With is_2D false, IH and KH are ignored.
device_graph::builder im2col(int64_t IW, int64_t IH, int64_t IC, int64_t N, int64_t KW, int64_t KH, int s0, int s1,
                             int p0, int p1, int d0, int d1, bool is_2D) {
    return [=](device_graph::inputs & in) {
        ggml_tensor * kernel = is_2D ? in.f16(KW, KH, IC, 2) : in.f16(KW, IC, 2);
        ggml_tensor * image = is_2D ? in.f32(IW, IH, IC, N) : in.f32(IW, IC, N);
        return ggml_im2col(in.ctx, kernel, image, s0, s1, p0, p1, d0, d1, is_2D);
    };
}

// The extents and the operation are captured by value, because the builder is called after this
// function has returned. The number of dimensions is the length of ne.
device_graph::builder unary(std::vector<int64_t> ne, std::function<ggml_tensor *(ggml_context *, ggml_tensor *)> op) {
    return [=](device_graph::inputs & in) {
        return op(in.ctx, in.add(ggml_new_tensor(in.ctx, GGML_TYPE_F32, (int) ne.size(), ne.data())));
    };
}

// a is added before b, so the layouts find a in in[0] and b in in[1].
device_graph::builder binary(std::vector<int64_t> ne_a, std::vector<int64_t> ne_b,
                             std::function<ggml_tensor *(ggml_context *, ggml_tensor *, ggml_tensor *)> op) {
    return [=](device_graph::inputs & in) {
        ggml_tensor * a = in.add(ggml_new_tensor(in.ctx, GGML_TYPE_F32, (int) ne_a.size(), ne_a.data()));
        ggml_tensor * b = in.add(ggml_new_tensor(in.ctx, GGML_TYPE_F32, (int) ne_b.size(), ne_b.data()));
        return op(in.ctx, a, b);
    };
}

// The value the im2col row of image n, output position (oh, ow), tap (ic, ky, kx) holds.
float tap(const values & image, int64_t IW, int64_t IH, int64_t IC, int64_t n, int64_t ic, int64_t ih, int64_t iw) {
    // Positions outside the image are the padding and read as 0. The coordinates are signed
    // because a tap above or left of the image has a negative one.
    if (ih < 0 || ih >= IH || iw < 0 || iw >= IW) return 0.0f;
    // The image is stored with the column fastest, then row, channel and image. For a 4 x 4 image
    // with one channel, row 1 and column 2 give element 6.
    return image[((n * IC + ic) * IH + ih) * IW + iw];
}

// Every row of a 2D im2col result, written out with stride 1, dilation 1.
std::function<void(const std::vector<values> &, const values &)> im2col_layout(int64_t IW, int64_t IH, int64_t IC,
                                                                              int64_t N, int64_t KW, int64_t KH,
                                                                              int64_t p0, int64_t p1) {
    return [=](const std::vector<values> & in, const values & out) {
        // OW and OH count the kernel positions along the padded width and height; CHW is the
        // number of taps in one output row. A 4 x 4 image with a 3 x 3 kernel and padding 1 gives
        // 4 x 4 positions of 9 taps. The formulas leave out stride and dilation, so cases with
        // other values than 1 must not use this layout.
        const int64_t OW = IW + 2 * p0 - KW + 1, OH = IH + 2 * p1 - KH + 1, CHW = IC * KH * KW;
        // Comes before any indexing, so a result of the wrong size is reported instead of read out
        // of bounds. A failed ASSERT returns from this lambda, not from the test that called it.
        ASSERT_EQ((int64_t) out.size(), N * OH * OW * CHW);
        for (int64_t n = 0; n < N; ++n)
            for (int64_t oh = 0; oh < OH; ++oh)
                for (int64_t ow = 0; ow < OW; ++ow)
                    for (int64_t ic = 0; ic < IC; ++ic)
                        for (int64_t ky = 0; ky < KH; ++ky)
                            for (int64_t kx = 0; kx < KW; ++kx) {
                                // Output rows run over the columns first, then the rows, then the
                                // images. With OW = OH = 5, image 1 at position (2, 3) is row (1 x
                                // 5 + 2) x 5 + 3 = 38.
                                const int64_t row = (n * OH + oh) * OW + ow;
                                // Subtracting the padding turns a position in the padded image
                                // into one in the stored image: p1 belongs to the height, p0 to
                                // the width. With padding 1, tap (0, 0) at position (0, 0) asks
                                // for (-1, -1) and gets 0.
                                const float want = tap(in[1], IW, IH, IC, n, ic, oh + ky - p1, ow + kx - p0);
                                // The image values are rounded to half in the patch rows.
                                ASSERT_EQ(out[row * CHW + (ic * KH + ky) * KW + kx],
                                          lectern::core::fp16_to_fp32(lectern::core::fp32_to_fp16(want)))
                                    << "image " << n << " position (" << oh << ", " << ow << ") tap (" << ic << ", "
                                    << ky << ", " << kx << ")";
                            }
    };
}

}  // namespace

TEST(CudaShapeOps, MatchTheCpuByteForByte) {
    CUDA_TEST_NEEDS(1);
    // The im2col cases with strides or dilations other than 1, and the 1D ones, have no layout and
    // rest on the CPU's bytes. Among the larger shapes, extents such as 300 and 130 are not
    // multiples of 32, which leaves a partly filled last block if a launch divides columns that
    // way.
    const std::vector<shape_case> cases = {
        {"im2col 4x4 image, 3x3 kernel, padding 1", im2col(4, 4, 1, 1, 3, 3, 1, 1, 1, 1, 1, 1, true),
         [](const std::vector<values> & in, const values & out) {
             // 16 kernel positions with 9 taps each.
             ASSERT_EQ(out.size(), 16u * 9u);
             // Output position (0, 0): the taps above and left of the image are 0.
             for (int j = 0; j < 4; ++j) EXPECT_EQ(out[j], 0.0f) << j;
             // Tap 6 is the first of the kernel's third row: it falls on image row 1 but on column
             // -1, left of the image.
             EXPECT_EQ(out[6], 0.0f);
             // Tap 4 is the kernel's centre and lands on pixel (0, 0). It rules out a result that
             // is zero throughout, provided that the input pixel is not zero.
             EXPECT_NE(out[4], 0.0f);
             im2col_layout(4, 4, 1, 1, 3, 3, 1, 1)(in, out);
         }},
        {"im2col KW 3, KH 1, two channels", im2col(6, 5, 2, 1, 3, 1, 1, 1, 1, 0, 1, 1, true),
         im2col_layout(6, 5, 2, 1, 3, 1, 1, 0)},
        {"im2col KW 3, KH 2, three channels", im2col(5, 4, 3, 1, 3, 2, 1, 1, 0, 1, 1, 1, true),
         im2col_layout(5, 4, 3, 1, 3, 2, 0, 1)},
        {"im2col KW 2, KH 3", im2col(4, 6, 2, 1, 2, 3, 1, 1, 1, 1, 1, 1, true), im2col_layout(4, 6, 2, 1, 2, 3, 1, 1)},
        {"im2col two images", im2col(5, 5, 2, 2, 3, 3, 1, 1, 1, 1, 1, 1, true), im2col_layout(5, 5, 2, 2, 3, 3, 1, 1)},
        {"im2col strides 2 and 3, dilations 2 and 1", im2col(9, 8, 2, 2, 3, 2, 2, 3, 1, 2, 2, 1, true), nullptr},
        {"im2col 1D, three channels, two sequences", im2col(10, 1, 3, 2, 3, 1, 2, 0, 1, 0, 1, 0, false), nullptr},
        {"im2col 1D, dilation 3", im2col(16, 1, 2, 1, 4, 1, 1, 0, 0, 0, 3, 0, false), nullptr},
        {"im2col 2D, 300 patch elements a row of blocks", im2col(40, 3, 1, 1, 5, 2, 1, 1, 2, 0, 1, 1, true), nullptr},
        {"pad 3x2x1 to 4x4x2",
         unary({3, 2, 1}, [](ggml_context * c, ggml_tensor * a) { return ggml_pad(c, a, 1, 2, 1, 0); }),
         [](const std::vector<values> & in, const values & out) {
             ASSERT_EQ(out.size(), 32u);
             for (int i = 0; i < 32; ++i) {
                 // Splits the flat index into column, row and channel of the 4 x 4 x 2 result.
                 // Index 5 is column 1, row 1, channel 0 and takes input element 1 x 3 + 1 = 4,
                 // since source rows are 3 long; index 21 is the same place in channel 1, which is
                 // padding.
                 const int i0 = i % 4, i1 = i / 4 % 4, i2 = i / 16;
                 const float want = i0 < 3 && i1 < 2 && i2 == 0 ? in[0][i1 * 3 + i0] : 0.0f;
                 EXPECT_EQ(out[i], want) << i;
             }
         }},
        {"pad 300x3x2 to 301x5x4",
         unary({300, 3, 2}, [](ggml_context * c, ggml_tensor * a) { return ggml_pad(c, a, 1, 2, 2, 0); }), nullptr},
        {"upscale [[a, b], [c, d]] by 2",
         unary({2, 2}, [](ggml_context * c, ggml_tensor * a) { return ggml_upscale(c, a, 2); }),
         [](const std::vector<values> & in, const values & out) {
             const float a = in[0][0], b = in[0][1], c = in[0][2], d = in[0][3];
             // Each value is doubled along the row, and each widened row is then written twice.
             EXPECT_EQ(out, (values{a, a, b, b, a, a, b, b, c, c, d, d, c, c, d, d}));
         }},
        {"upscale 130x3x2 by 3",
         unary({130, 3, 2}, [](ggml_context * c, ggml_tensor * a) { return ggml_upscale(c, a, 3); }), nullptr},
        {"concat 4x3x2 and 4x3x5",
         binary({4, 3, 2}, {4, 3, 5}, [](ggml_context * c, ggml_tensor * a, ggml_tensor * b) { return ggml_concat(c, a, b); }),
         [](const std::vector<values> & in, const values & out) {
             // Concatenation runs along dimension 2. With a single index in dimension 3, that
             // simply places the 60 values of b after the 24 of a.
             values want = in[0];
             want.insert(want.end(), in[1].begin(), in[1].end());
             EXPECT_EQ(out, want);
         }},
        {"concat over three indices of dimension 3",
         binary({300, 2, 1, 3}, {300, 2, 2, 3},
                [](ggml_context * c, ggml_tensor * a, ggml_tensor * b) { return ggml_concat(c, a, b); }),
         [](const std::vector<values> & in, const values & out) {
             values want;
             // With three indices in dimension 3, the sources alternate: 600 values of a, then
             // 1200 of b, for each index in turn. Appending the whole of b to the whole of a would
             // be wrong here.
             for (int i3 = 0; i3 < 3; ++i3) {
                 want.insert(want.end(), in[0].begin() + i3 * 600, in[0].begin() + (i3 + 1) * 600);
                 want.insert(want.end(), in[1].begin() + i3 * 1200, in[1].begin() + (i3 + 1) * 1200);
             }
             EXPECT_EQ(out, want);
         }},
        {"acc of 2x2 at byte 8 of 4x4, nb1 16, nb2 64",
         binary({4, 4}, {2, 2},
                [](ggml_context * c, ggml_tensor * a, ggml_tensor * b) { return ggml_acc(c, a, b, 16, 64, 64, 8); }),
         [](const std::vector<values> & in, const values & out) {
             // Byte offset 8 is element 2, and the row stride of 16 bytes is 4 elements. The first
             // row of b is therefore added to elements 2 and 3, the second to 6 and 7, and the
             // others keep a's values.
             values want = in[0];
             want[2] += in[1][0];
             want[3] += in[1][1];
             want[6] += in[1][2];
             want[7] += in[1][3];
             EXPECT_EQ(out, want);
         }},
        {"acc of 5x3x2 into 300x4x3, in place",
         binary({300, 4, 3}, {5, 3, 2},
                [](ggml_context * c, ggml_tensor * a, ggml_tensor * b) {
                    // The offset is in bytes: one row of 300 floats plus 7 more. The window covers
                    // columns 7 to 11, rows 1 to 3 and channels 0 and 1, so it ends on the last
                    // row of a without leaving it.
                    return ggml_acc_inplace(c, a, b, a->nb[1], a->nb[2], a->nb[3], 4 * (300 + 7));
                }),
         nullptr},
    };
    for (const shape_case & c : cases) {
        SCOPED_TRACE(c.what);
        const device_graph::result dev = device_graph::run(true, c.build);
        // Compares the raw output bytes, without any tolerance; im2col's half-precision results
        // are compared as stored, before conversion to float.
        EXPECT_EQ(dev.out, device_graph::run(false, c.build).out);
        // An empty std::function must not be called, hence the test.
        if (c.layout) c.layout(dev.input, device_graph::floats(dev));
    }
}

TEST(CudaShapeOpsDeathTest, FourDimensionalDestinationsStop) {
    cuda_test::records r;
    // Calls a launcher directly with the node's sources and null for the remaining arguments. PAD
    // and UPSCALE have one source, so their src[1] is null as well.
    auto run = [](ggml_cuda_flatten_launcher op, ggml_tensor * node) {
        op(node->src[0], node->src[1], node, nullptr, nullptr, nullptr, nullptr);
    };
    // The extent of 2 in dimension 3 is what the three checks below refuse; PAD adds nothing
    // there, and UPSCALE and ACC carry it over to their results.
    ggml_tensor * a4 = ggml_new_tensor_4d(r.ctx, GGML_TYPE_F32, 4, 4, 2, 2);
    EXPECT_DEATH(run(ggml_cuda_op_pad, ggml_pad(r.ctx, a4, 1, 1, 0, 0)), "src0->ne\\[3\\] == 1 && dst->ne\\[3\\] == 1");
    EXPECT_DEATH(run(ggml_cuda_op_upscale, ggml_upscale(r.ctx, a4, 2)), "src0->ne\\[3\\] == 1 && dst->ne\\[3\\] == 1");
    ggml_tensor * b = ggml_new_tensor_1d(r.ctx, GGML_TYPE_F32, 4);
    EXPECT_DEATH(run(ggml_cuda_op_acc, ggml_acc(r.ctx, a4, b, a4->nb[1], a4->nb[2], a4->nb[3], 0)), "dst->ne\\[3\\] == 1");
    ggml_tensor * k16 = ggml_new_tensor_4d(r.ctx, GGML_TYPE_F16, 3, 3, 2, 1);
    ggml_tensor * img = ggml_new_tensor_4d(r.ctx, GGML_TYPE_F32, 5, 5, 2, 1);
    // The node is built from a valid f32 image. The launcher is then handed the f16 image of the
    // same shape in its place, so the type is the one thing that does not fit.
    ggml_tensor * cols = ggml_im2col(r.ctx, k16, img, 1, 1, 0, 0, 1, 1, true);
    ggml_tensor * img16 = ggml_new_tensor_4d(r.ctx, GGML_TYPE_F16, 5, 5, 2, 1);
    EXPECT_DEATH(ggml_cuda_op_im2col(k16, img16, cols, nullptr, nullptr, nullptr, nullptr), "src1->type == GGML_TYPE_F32");
}

TEST(CudaShapeOps, SupportsOpDeclinesWhatTheLaunchersStopOn) {
    cuda_test::start();
    struct Case {
        const char * what;
        std::function<ggml_tensor *(ggml_context *)> build;
        bool supported;
    };
    auto f32 = [](ggml_context * c, int64_t a, int64_t b, int64_t d, int64_t e) {
        return ggml_new_tensor_4d(c, GGML_TYPE_F32, a, b, d, e);
    };
    // The transposed view has extents 6 x 4 but keeps the strides of the 4 x 6 tensor, so its
    // elements are not contiguous in row order. This is also why its CONCAT partner is created as
    // 6 x 4.
    auto strided = [](ggml_context * c) { return ggml_transpose(c, ggml_new_tensor_2d(c, GGML_TYPE_F32, 4, 6)); };
    // Refused cases mostly stay close to an accepted one, so that one property decides the answer:
    // an extent in dimension 3, a strided source, an element type. The 70000 rows of PAD exceed
    // the 65535 a launch grid can have in y, and here the wanted answer is a refusal. An ACC
    // offset of 6 bytes is not a whole number of floats.
    const std::vector<Case> cases = {
        {"PAD", [&](ggml_context * c) { return ggml_pad(c, f32(c, 3, 2, 1, 1), 1, 2, 1, 0); }, true},
        {"PAD with ne[3] 2", [&](ggml_context * c) { return ggml_pad(c, f32(c, 3, 2, 1, 1), 1, 2, 1, 1); }, false},
        {"PAD of a transposed view", [&](ggml_context * c) { return ggml_pad(c, strided(c), 1, 1, 0, 0); }, false},
        {"PAD with 70000 rows", [&](ggml_context * c) { return ggml_pad(c, f32(c, 2, 70000, 1, 1), 1, 0, 0, 0); }, false},
        {"UPSCALE", [&](ggml_context * c) { return ggml_upscale(c, f32(c, 2, 2, 3, 1), 2); }, true},
        {"UPSCALE with ne[3] 2", [&](ggml_context * c) { return ggml_upscale(c, f32(c, 2, 2, 3, 2), 2); }, false},
        {"CONCAT with ne[3] 3", [&](ggml_context * c) { return ggml_concat(c, f32(c, 4, 3, 2, 3), f32(c, 4, 3, 5, 3)); }, true},
        {"CONCAT of a transposed view",
         [&](ggml_context * c) { return ggml_concat(c, strided(c), ggml_new_tensor_2d(c, GGML_TYPE_F32, 6, 4)); }, false},
        {"ACC", [&](ggml_context * c) { ggml_tensor * a = f32(c, 4, 4, 1, 1); return ggml_acc(c, a, f32(c, 2, 2, 1, 1), 16, 64, 64, 8); }, true},
        {"ACC with ne[3] 2",
         [&](ggml_context * c) { ggml_tensor * a = f32(c, 4, 4, 1, 2); return ggml_acc(c, a, f32(c, 2, 2, 1, 1), 16, 64, 64, 8); },
         false},
        {"ACC at an offset of 6 bytes",
         [&](ggml_context * c) { ggml_tensor * a = f32(c, 4, 4, 1, 1); return ggml_acc(c, a, f32(c, 2, 2, 1, 1), 16, 64, 64, 6); },
         false},
        {"IM2COL",
         [](ggml_context * c) {
             return ggml_im2col(c, ggml_new_tensor_4d(c, GGML_TYPE_F16, 3, 3, 2, 1),
                                ggml_new_tensor_4d(c, GGML_TYPE_F32, 5, 5, 2, 1), 1, 1, 0, 0, 1, 1, true);
         },
         true},
        {"IM2COL of an f16 image",
         [](ggml_context * c) {
             return ggml_im2col(c, ggml_new_tensor_4d(c, GGML_TYPE_F16, 3, 3, 2, 1),
                                ggml_new_tensor_4d(c, GGML_TYPE_F16, 5, 5, 2, 1), 1, 1, 0, 0, 1, 1, true);
         },
         false},
        {"IM2COL with an f32 kernel",
         [](ggml_context * c) {
             return ggml_im2col(c, ggml_new_tensor_4d(c, GGML_TYPE_F32, 3, 3, 2, 1),
                                ggml_new_tensor_4d(c, GGML_TYPE_F32, 5, 5, 2, 1), 1, 1, 0, 0, 1, 1, true);
         },
         false},
    };
    for (const Case & c : cases) {
        // Each case gets its own records, so the nodes of one case do not pile up in the context
        // of the next.
        cuda_test::records r;
        EXPECT_EQ(ggml_backend_cuda_supports_op(c.build(r.ctx)), c.supported) << c.what;
    }
}

TEST(CudaKernelsDeathTest, CountsBeyondTheKernelsThirtyTwoBitsStop) {
    cuda_test::start();
    // 2^31 + 2^16 elements: no record here holds data, the launchers stop before any launch.
    const int64_t ne0 = 65536, ne1 = 32769;
    struct Case {
        const char * what;
        std::function<ggml_tensor *(ggml_context *)> build;
        ggml_cuda_flatten_launcher op;
    };
    auto big = [=](ggml_context * c) { return ggml_new_tensor_2d(c, GGML_TYPE_F32, ne0, ne1); };
    const std::vector<Case> cases = {
        {"SOFT_MAX", [&](ggml_context * c) { return ggml_soft_max(c, big(c)); }, ggml_cuda_op_soft_max},
        {"ROPE",
         [&](ggml_context * c) {
             // The position tensor has one entry because the third extent is 1, which keeps the
             // launcher's check of positions against ne2 satisfied and leaves the element count as
             // the reason to stop.
             return ggml_rope(c, ggml_new_tensor_3d(c, GGML_TYPE_F32, ne0, ne1, 1), ggml_new_tensor_1d(c, GGML_TYPE_I32, 1),
                              128, 0, 0);
         },
         ggml_cuda_op_rope},
        {"ALIBI",
         [&](ggml_context * c) { return ggml_alibi(c, ggml_new_tensor_3d(c, GGML_TYPE_F32, ne0, ne1, 1), 0, 1, 8.0f); },
         ggml_cuda_op_alibi},
        {"PAD", [&](ggml_context * c) { return ggml_pad(c, big(c), 0, 0, 0, 0); }, ggml_cuda_op_pad},
        {"CONCAT",
         [&](ggml_context * c) { return ggml_concat(c, big(c), ggml_new_tensor_2d(c, GGML_TYPE_F32, ne0, ne1)); },
         ggml_cuda_op_concat},
        {"ACC",
         [&](ggml_context * c) {
             // a's row stride is 65536 x 4 = 262144 bytes, but its next stride, 262144 x 32769, is
             // more than 32 bits hold. Passing the row stride three times avoids that, and since b
             // is a single row of 4 values, the strides are not stepped along.
             ggml_tensor * a = big(c);
             // The window's strides are 32-bit words: one row apart will do.
             return ggml_acc(c, a, ggml_new_tensor_1d(c, GGML_TYPE_F32, 4), a->nb[1], a->nb[1], a->nb[1], 0);
         },
         ggml_cuda_op_acc},
    };
    for (const Case & c : cases) {
        cuda_test::records r;
        ggml_tensor * node = c.build(r.ctx);
        // The two answers belong together: a node that supports_op accepted would reach a launcher
        // that aborts.
        EXPECT_FALSE(ggml_backend_cuda_supports_op(node)) << c.what;
        // The death check runs the launcher in a child process, so the loop goes on to the next
        // operation after each abort. The same condition is expected to stop all of them.
        EXPECT_DEATH(c.op(node->src[0], node->src[1], node, nullptr, nullptr, nullptr, nullptr), "ggml_cuda_fits_i32")
            << c.what;
    }
}
