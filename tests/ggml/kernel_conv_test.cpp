// Convolution windows, transposed convolutions, pooling, enlargement and padding against direct
// double-precision computations.
#include <cfloat>

#include "ggml.h"
#include "kernel_harness.h"

using namespace kt;

namespace {

using lectern::core::fp16_to_fp32;
using lectern::core::fp32_to_fp16;

// Checks the convolution, pooling, upscale and pad kernels against references written out as plain
// nested loops. Most tests build a node in a Pool, write its op_params by hand and run the kernel
// function on it directly; one goes through the library's graph interface instead. The parameters
// are read by position, so their order in each array matters as much as their values. Where a
// convolution works on halves, the reference rounds its input with round_h first, so that the
// tolerance only has to cover summation error.
float h(ggml_fp16_t v) { return fp16_to_fp32(v); }
// Gives the value a float has after being stored as a half, as happens to the image in the im2col
// windows.
float round_h(float v) { return fp16_to_fp32(fp32_to_fp16(v)); }

struct ConvCase {
    // Suffix 0 is the horizontal axis and 1 the vertical one, for stride s, padding p and dilation
    // d; N is the number of images.
    int s0, s1, p0, p1, d0, d1, N;
};

// A dilated kernel spans d * (k - 1) + 1 cells, and the division drops a last step that does not
// fit. For in = 10, k = 3, s = 2, p = 0, d = 1 that is 7 / 2 + 1 = 4.
int out_size(int in, int k, int s, int p, int d) { return (in + 2 * p - d * (k - 1) - 1) / s + 1; }

class KernelIm2col : public ::testing::TestWithParam<ConvCase> {};

// A 2D convolution as im2col rows times the kernel matrix equals the direct convolution (both in
// double over the half-rounded image the windows carry).
TEST_P(KernelIm2col, ConvolutionFromWindowsEqualsDirect) {
    const ConvCase c = GetParam();
    const int IW = 9, IH = 7, IC = 3, KW = 3, KH = 2, OC = 4;
    const int OW = out_size(IW, KW, c.s0, c.p0, c.d0), OH = out_size(IH, KH, c.s1, c.p1, c.d1);
    Pool pool;
    ggml_tensor * ker = pool.make(GGML_TYPE_F16, {KW, KH, IC, OC});
    ggml_tensor * img = pool.make(GGML_TYPE_F32, {IW, IH, IC, c.N});
    fill_random(ker, 71);
    fill_random(img, 72);
    for (int nth : {1, 2, 5}) {
        ggml_tensor * col = pool.node(GGML_OP_IM2COL, GGML_TYPE_F16, {IC * KH * KW, OW, OH, c.N}, {ker, img});
        // Strides, paddings and dilations, the horizontal one first in each pair, then a 1 that
        // selects the two-dimensional mode.
        const int32_t prm[7] = {c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, 1};
        std::memcpy(col->op_params, prm, sizeof prm);
        run(ggml_cpu_im2col, col, nth);
        const int K = IC * KH * KW;
        for (int n = 0; n < c.N; ++n)
            for (int oc = 0; oc < OC; ++oc)
                for (int oy = 0; oy < OH; ++oy)
                    for (int ox = 0; ox < OW; ++ox) {
                        double via_cols = 0.0, direct = 0.0;
                        const ggml_fp16_t * row = f16(col) + ((n * OH + oy) * OW + ox) * K;
                        // Window and kernel both run over kx, then ky, then ic, so one flat index
                        // pairs them; the kernel for output channel oc starts at oc * K.
                        for (int i = 0; i < K; ++i) via_cols += (double)h(row[i]) * h(f16(ker)[oc * K + i]);
                        for (int ic = 0; ic < IC; ++ic)
                            for (int ky = 0; ky < KH; ++ky)
                                for (int kx = 0; kx < KW; ++kx) {
                                    // The image cell under kernel cell (kx, ky): with p0 = 1 and
                                    // d0 = 2, ox = 0 puts kx = 0 at -1, outside the image, and kx
                                    // = 1 at 1. Cells outside count as zero and are skipped.
                                    const int iy = oy * c.s1 + ky * c.d1 - c.p1, ix = ox * c.s0 + kx * c.d0 - c.p0;
                                    if (iy < 0 || iy >= IH || ix < 0 || ix >= IW) continue;
                                    const float x = f32(img)[((n * IC + ic) * IH + iy) * IW + ix];
                                    direct += (double)round_h(x) * h(f16(ker)[((oc * IC + ic) * KH + ky) * KW + kx]);
                                }
                        ASSERT_NEAR(via_cols, direct, 1e-9) << n << " " << oc << " " << oy << " " << ox;
                    }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelIm2col,
                         ::testing::Values(ConvCase{1, 1, 0, 0, 1, 1, 1}, ConvCase{1, 1, 1, 1, 1, 1, 2},
                                           ConvCase{2, 1, 0, 1, 1, 1, 1}, ConvCase{1, 2, 1, 0, 2, 1, 2},
                                           ConvCase{2, 2, 2, 1, 1, 2, 2}, ConvCase{3, 1, 1, 1, 2, 2, 1}));

// The library's 2D convolution node (im2col then the matrix product) against the direct
// convolution, on 1 and on 4 threads.
TEST_P(KernelIm2col, GraphConvolutionEqualsDirect) {
    const ConvCase c = GetParam();
    const int IW = 10, IH = 8, IC = 3, KW = 3, KH = 3, OC = 5;
    const int OW = out_size(IW, KW, c.s0, c.p0, c.d0), OH = out_size(IH, KH, c.s1, c.p1, c.d1);
    for (int nth : {1, 4}) {
        ggml_init_params ip{};
        // The context has to hold the tensors, the graph and the work buffer of the compute call;
        // each thread count gets a new one.
        ip.mem_size = 16u << 20;
        ggml_context * ctx = ggml_init(ip);
        ggml_tensor * ker = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, KW, KH, IC, OC);
        ggml_tensor * img = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, IW, IH, IC, c.N);
        fill_random(ker, 77);
        fill_random(img, 78);
        ggml_tensor * out = ggml_conv_2d(ctx, ker, img, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
        ASSERT_EQ(out->ne[0], OW);
        ASSERT_EQ(out->ne[1], OH);
        ASSERT_EQ(out->ne[2], OC);
        ASSERT_EQ(out->ne[3], c.N);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
        ggml_graph_compute_with_ctx(ctx, gf, nth);
        for (int n = 0; n < c.N; ++n)
            for (int oc = 0; oc < OC; ++oc)
                for (int oy = 0; oy < OH; ++oy)
                    for (int ox = 0; ox < OW; ++ox) {
                        double direct = 0.0;
                        for (int ic = 0; ic < IC; ++ic)
                            for (int ky = 0; ky < KH; ++ky)
                                for (int kx = 0; kx < KW; ++kx) {
                                    const int iy = oy * c.s1 + ky * c.d1 - c.p1, ix = ox * c.s0 + kx * c.d0 - c.p0;
                                    if (iy < 0 || iy >= IH || ix < 0 || ix >= IW) continue;
                                    direct += (double)round_h(f32(img)[((n * IC + ic) * IH + iy) * IW + ix]) *
                                              h(f16(ker)[((oc * IC + ic) * KH + ky) * KW + kx]);
                                }
                        // Reading through the byte strides gives the right element whatever the
                        // memory order of the result.
                        const float got = *reinterpret_cast<const float *>(
                            static_cast<const char *>(out->data) + ox * out->nb[0] + oy * out->nb[1] + oc * out->nb[2] +
                            n * out->nb[3]);
                        ASSERT_NEAR(got, direct, 1e-4) << nth << ": " << n << " " << oc << " " << oy << " " << ox;
                    }
        ggml_free(ctx);
    }
}

TEST(KernelIm2col, OneDimensionalModeAndPaddingColumn) {
    const int IW = 6, IC = 2, KW = 3, N = 2;
    Pool pool;
    ggml_tensor * ker = pool.make(GGML_TYPE_F16, {KW, IC, 1});
    ggml_tensor * img = pool.make(GGML_TYPE_F32, {IW, IC, N});
    // Values start at 1, so a zero in the windows can only be padding, and all of them up to 24
    // are exact in half precision.
    for (int i = 0; i < IW * IC * N; ++i) f32(img)[i] = 1.0f + i;
    const int OW = out_size(IW, KW, 1, 1, 1);
    ggml_tensor * col = pool.node(GGML_OP_IM2COL, GGML_TYPE_F16, {IC * KW, OW, N}, {ker, img});
    // The last 0 selects the one-dimensional mode; the vertical stride, padding and dilation are
    // left at 0.
    const int32_t prm[7] = {1, 0, 1, 0, 1, 0, 0};
    std::memcpy(col->op_params, prm, sizeof prm);
    run(ggml_cpu_im2col, col, 2);
    for (int n = 0; n < N; ++n)
        for (int ow = 0; ow < OW; ++ow)
            for (int ic = 0; ic < IC; ++ic)
                for (int kw = 0; kw < KW; ++kw) {
                    // Padding 1 shifts the window left by one: ow = 0 covers samples -1, 0 and 1,
                    // ow = 5 covers 4, 5 and 6, and both -1 and 6 must read as zero.
                    const int ix = ow + kw - 1;
                    const float want = (ix < 0 || ix >= IW) ? 0.0f : f32(img)[(n * IC + ic) * IW + ix];
                    EXPECT_EQ(h(f16(col)[((n * OW + ow) * IC + ic) * KW + kw]), want);
                }
}

// out[l*s0 + k, o] = sum over l, k, c of x[l, c] * w[k, o, c].
TEST(KernelConvTranspose1d, MatchesDirectSumForBothKernelTypes) {
    struct Case {
        int K, Cout, Cin, L, s0;
    };
    // In the last case the stride 3 exceeds the kernel length 2, so outputs 2, 5 and 8 get no
    // contribution and must be 0.
    for (const Case c : {Case{3, 1, 1, 2, 2}, Case{3, 4, 5, 7, 2}, Case{4, 3, 33, 5, 1}, Case{2, 2, 3, 4, 3}}) {
        for (ggml_type kt_ : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            Pool pool;
            ggml_tensor * w = pool.make(kt_, {c.K, c.Cout, c.Cin});
            ggml_tensor * x = pool.make(GGML_TYPE_F32, {c.L, c.Cin});
            fill_random(w, 73);
            fill_random(x, 74);
            // The last input starts at (L - 1) * s0 and reaches K outputs from there: 7 inputs
            // with stride 2 and K = 3 give 15.
            const int OL = (c.L - 1) * c.s0 + c.K;
            ggml_tensor * d = pool.node(GGML_OP_CONV_TRANSPOSE_1D, GGML_TYPE_F32, {OL, c.Cout}, {w, x});
            d->op_params[0] = c.s0;
            const bool half = kt_ == GGML_TYPE_F16;
            // Work space for as many elements as kernel and input have together, in the kernel's
            // type: {3, 4, 5, 7, 2} needs 60 + 35 = 95, which is 190 bytes as halves.
            const size_t ws = (size_t)(c.K * c.Cout * c.Cin + c.L * c.Cin) * (half ? 2 : 4);
            for (int nth : {1, 3}) {
                // The second run writes over the first result, so a kernel that added into d
                // without clearing it would fail here.
                run_bytes(ggml_cpu_conv_transpose_1d, d, nth, ws);
                for (int o = 0; o < c.Cout; ++o)
                    for (int t = 0; t < OL; ++t) {
                        double want = 0.0;
                        for (int l = 0; l < c.L; ++l)
                            for (int k = 0; k < c.K; ++k) {
                                if (l * c.s0 + k != t) continue;
                                for (int ch = 0; ch < c.Cin; ++ch) {
                                    const int wi = (ch * c.Cout + o) * c.K + k;
                                    const double wv = half ? h(f16(w)[wi]) : f32(w)[wi];
                                    // A half kernel is multiplied with input rounded to half; a
                                    // float kernel takes the input as it is.
                                    const double xv = half ? round_h(f32(x)[ch * c.L + l]) : f32(x)[ch * c.L + l];
                                    want += wv * xv;
                                }
                            }
                        ASSERT_NEAR(f32(d)[o * OL + t], want, 1e-4) << c.K << " " << o << " " << t;
                    }
            }
        }
    }
}

TEST(KernelConvTranspose2d, MatchesDirectSum) {
    const int KW = 3, KH = 2, Cout = 3, Cin = 5, W = 4, H = 3;
    for (int stride : {1, 2}) {
        Pool pool;
        ggml_tensor * w = pool.make(GGML_TYPE_F16, {KW, KH, Cout, Cin});
        ggml_tensor * x = pool.make(GGML_TYPE_F32, {W, H, Cin});
        fill_random(w, 75);
        fill_random(x, 76);
        // At stride 2 the result is 3 * 2 + 3 = 9 wide and 2 * 2 + 2 = 6 high; neighbouring
        // kernels then overlap in one column but in no row.
        const int OW = (W - 1) * stride + KW, OH = (H - 1) * stride + KH;
        ggml_tensor * d = pool.node(GGML_OP_CONV_TRANSPOSE_2D, GGML_TYPE_F32, {OW, OH, Cout}, {w, x});
        d->op_params[0] = stride;
        // Two bytes for each of 90 kernel and 60 input values, 300 in all.
        const size_t ws = (size_t)(KW * KH * Cout * Cin + W * H * Cin) * 2;
        run_bytes(ggml_cpu_conv_transpose_2d, d, 2, ws);
        for (int o = 0; o < Cout; ++o)
            for (int oy = 0; oy < OH; ++oy)
                for (int ox = 0; ox < OW; ++ox) {
                    double want = 0.0;
                    for (int y = 0; y < H; ++y)
                        for (int xx = 0; xx < W; ++xx)
                            for (int ky = 0; ky < KH; ++ky)
                                for (int kx = 0; kx < KW; ++kx) {
                                    if (y * stride + ky != oy || xx * stride + kx != ox) continue;
                                    for (int c = 0; c < Cin; ++c)
                                        want += (double)h(f16(w)[((c * Cout + o) * KH + ky) * KW + kx]) *
                                                round_h(f32(x)[(c * H + y) * W + xx]);
                                }
                    ASSERT_NEAR(f32(d)[(o * OH + oy) * OW + ox], want, 1e-4) << stride;
                }
    }
}

TEST(KernelPool, OneDimensional) {
    Pool pool;
    ggml_tensor * x = pool.make(GGML_TYPE_F32, {6, 2});
    set_values(x, {1, 5, -2, 3, 0, 0, -INFINITY, -INFINITY, 4, 8, 2, 2});
    ggml_tensor * d = pool.node(GGML_OP_POOL_1D, GGML_TYPE_F32, {3, 2}, {x});
    const int32_t mx[4] = {GGML_OP_POOL_MAX, 2, 2, 0};
    std::memcpy(d->op_params, mx, sizeof mx);
    run(ggml_cpu_pool_1d, d);
    // The maximum starts from -FLT_MAX, which -INFINITY never exceeds, so the first window of the
    // second row gives -FLT_MAX.
    const float want_max[6] = {5, 3, 0, -FLT_MAX, 8, 2};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(f32(d)[i], want_max[i]) << i;
    d->op_params[0] = GGML_OP_POOL_AVG;
    run(ggml_cpu_pool_1d, d);
    // (1 + 5) / 2 = 3 in the first row and (4 + 8) / 2 = 6 in the second.
    EXPECT_EQ(f32(d)[0], 3.0f);
    EXPECT_EQ(f32(d)[4], 6.0f);
    d->op_params[3] = 1;
    EXPECT_DEATH(run(ggml_cpu_pool_1d, d), assert_re("p0 == 0"));
    // Each wrong value is put back before the next is set, so that every abort has a single cause.
    d->op_params[3] = 0;
    d->op_params[2] = 1;
    EXPECT_DEATH(run(ggml_cpu_pool_1d, d), assert_re("k0 == s0"));
    d->op_params[2] = 2;
    d->op_params[0] = GGML_OP_POOL_COUNT;
    EXPECT_DEATH(run(ggml_cpu_pool_1d, d), assert_re("false"));
}

TEST(KernelPool, TwoDimensionalWithPadding) {
    Pool pool;
    ggml_tensor * x = pool.make(GGML_TYPE_F32, {4, 4, 2});
    for (int i = 0; i < 32; ++i) f32(x)[i] = (float)(i % 7) - 2.0f;
    // 3 x 3 windows, stride 2, padding 1: output 2 x 2 per plane.
    for (int kind : {GGML_OP_POOL_MAX, GGML_OP_POOL_AVG}) {
        ggml_tensor * d = pool.node(GGML_OP_POOL_2D, GGML_TYPE_F32, {2, 2, 2}, {x});
        const int32_t prm[7] = {kind, 3, 3, 2, 2, 1, 1};
        std::memcpy(d->op_params, prm, sizeof prm);
        run(ggml_cpu_pool_2d, d);
        for (int p = 0; p < 2; ++p)
            for (int oy = 0; oy < 2; ++oy)
                for (int ox = 0; ox < 2; ++ox) {
                    double acc = kind == GGML_OP_POOL_MAX ? -FLT_MAX : 0.0;
                    for (int ky = 0; ky < 3; ++ky)
                        for (int kx = 0; kx < 3; ++kx) {
                            const int iy = oy * 2 - 1 + ky, ix = ox * 2 - 1 + kx;
                            // Padding cells never enter the maximum. The first window keeps only
                            // cells 0, 1, 4 and 5, with values -2, -1, 2 and 3, so its maximum is
                            // 3 and its average 2 / 9.
                            if (iy < 0 || iy >= 4 || ix < 0 || ix >= 4) continue;
                            const float v = f32(x)[(p * 4 + iy) * 4 + ix];
                            acc = kind == GGML_OP_POOL_MAX ? std::max<double>(acc, v) : acc + v;
                        }
                    // Average divides by the full window, padded cells included.
                    const double want = kind == GGML_OP_POOL_MAX ? acc : acc / 9.0;
                    EXPECT_NEAR(f32(d)[(p * 2 + oy) * 2 + ox], want, 1e-6);
                }
    }
}

TEST(KernelResample, UpscaleAndPad) {
    Pool pool;
    ggml_tensor * x = pool.make(GGML_TYPE_F32, {2, 2, 3});
    for (int i = 0; i < 12; ++i) f32(x)[i] = 1.0f + i;
    ggml_tensor * u = pool.node(GGML_OP_UPSCALE, GGML_TYPE_F32, {4, 4, 3}, {x});
    // Scale 2 repeats each cell over a 2 x 2 block, so the output at column 3, row 1 reads x at
    // column 1, row 0.
    u->op_params[0] = 2;
    run(ggml_cpu_upscale, u, 2);
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < 4; ++y)
            for (int xx = 0; xx < 4; ++xx) EXPECT_EQ(f32(u)[(p * 4 + y) * 4 + xx], f32(x)[(p * 2 + y / 2) * 2 + xx / 2]);

    ggml_tensor * s = pool.make(GGML_TYPE_F32, {3, 2});
    set_values(s, {1, 2, 3, 4, 5, 6});
    // The result has extent 2 in the last dimension and the source 1, so the whole second block is
    // padding.
    ggml_tensor * pd = pool.node(GGML_OP_PAD, GGML_TYPE_F32, {4, 4, 1, 2}, {s});
    // A marker value, so that a padding cell left unwritten shows as 99 instead of passing as 0.
    for (int i = 0; i < 32; ++i) f32(pd)[i] = 99.0f;
    run(ggml_cpu_pad, pd, 3);
    for (int i3 = 0; i3 < 2; ++i3)
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                EXPECT_EQ(f32(pd)[(i3 * 4 + r) * 4 + c], (i3 == 0 && r < 2 && c < 3) ? f32(s)[r * 3 + c] : 0.0f);
}

}  // namespace
