// Device rotary position embedding against the CPU kernel (normal and neox layouts, f32 and an
// f16 key cache shifted in place, YaRN) and against the angles written out in double; ALiBi's
// slope table and biases; the checks of both launchers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/alibi.h"
#include "device_graph.h"
#include "ggml-cuda/dispatch.h"
#include "ggml-cuda/rope.cuh"

namespace {

struct rope_case {
    const char * what;
    int64_t ne0, ne1, ne2;
    int n_dims, mode;
    float freq_base, freq_scale, ext_factor, attn_factor;
    int n_orig_ctx;
    float beta_fast, beta_slow;
    ggml_type type;
    bool inplace;
    std::vector<int32_t> pos;
};

device_graph::builder rope_node(const rope_case & c) {
    return [c](device_graph::inputs & in) {
        ggml_tensor * x = in.add(ggml_new_tensor_3d(in.ctx, c.type, c.ne0, c.ne1, c.ne2));
        ggml_tensor * pos = in.add(ggml_new_tensor_1d(in.ctx, GGML_TYPE_I32, c.ne2));
        auto make = c.inplace ? ggml_rope_custom_inplace : ggml_rope_custom;
        return make(in.ctx, x, pos, c.n_dims, c.mode, 0, c.n_orig_ctx, c.freq_base, c.freq_scale, c.ext_factor,
                    c.attn_factor, c.beta_fast, c.beta_slow);
    };
}

// Random values, then the case's positions.
device_graph::values_fn rope_values(const rope_case & c, uint32_t seed) {
    return [c, seed](int input, int64_t n) {
        return input == 0 ? cuda_test::random_floats((size_t) n, seed) : std::vector<float>(c.pos.begin(), c.pos.end());
    };
}

// A plain rotation (freq_scale 1, ext_factor 0) of row `row` in double: the pair of dimension
// index k at angle p x freq_base^(-k / n_dims), normal or neox pairing, the columns from n_dims on
// kept in neox.
std::vector<double> rotated_row(const std::vector<float> & x, int64_t ne0, int64_t row, int n_dims, bool neox,
                                double freq_base, int p, double attn_factor) {
    std::vector<double> out(x.begin() + row * ne0, x.begin() + (row + 1) * ne0);
    const float * r = x.data() + row * ne0;
    for (int64_t k = 0; k < ne0; k += 2) {
        if (neox && k >= n_dims) break;
        const double theta = p * std::pow(freq_base, -(double) k / n_dims);
        const double c = std::cos(theta) * attn_factor, s = std::sin(theta) * attn_factor;
        const int64_t i0 = neox ? k / 2 : k, i1 = neox ? k / 2 + n_dims / 2 : k + 1;
        out[i0] = r[i0] * c - r[i1] * s;
        out[i1] = r[i0] * s + r[i1] * c;
    }
    return out;
}

}  // namespace

TEST(CudaRope, MatchesTheCpuKernel) {
    CUDA_TEST_NEEDS(1);
    float corr[2];
    ggml_rope_yarn_corr_dims(128, 4096, 10000.0f, 32.0f, 2.2f, corr);
    ASSERT_EQ(corr[0], 20.0f);
    ASSERT_EQ(corr[1], 40.0f);
    const ggml_type f32 = GGML_TYPE_F32;
    // Positions stay small, so the device's p x theta_scale^k by powers and the CPU's running
    // product differ by far less than the tolerance: 2e-5 absolute on values of magnitude up to
    // 3 (f32), one half-precision step (f16).
    const std::vector<rope_case> cases = {
        {"normal, position 3, 128 columns", 128, 1, 1, 128, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0, 0, 0, f32, false, {3}},
        {"normal, 128 x 32 x 7", 128, 32, 7, 128, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0, 0, 0, f32, false,
         {0, 5, 2, 9, 1, 7, 3}},
        {"neox, 64 of 128 dimensions", 128, 4, 3, 64, 2, 10000.0f, 1.0f, 0.0f, 1.0f, 0, 0, 0, f32, false, {4, 1, 6}},
        {"normal, 64 of 128 dimensions", 128, 4, 3, 64, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0, 0, 0, f32, false, {4, 1, 6}},
        {"neox, linear scaling 0.5", 64, 2, 3, 64, 2, 10000.0f, 0.5f, 0.0f, 1.0f, 0, 0, 0, f32, false, {11, 2, 17}},
        {"normal, YaRN over (20, 40)", 128, 2, 3, 128, 0, 10000.0f, 0.25f, 1.0f, 1.0f, 4096, 32.0f, 2.2f, f32, false,
         {3, 12, 7}},
        {"neox, YaRN over (20, 40)", 128, 2, 3, 128, 2, 10000.0f, 0.25f, 1.0f, 1.0f, 4096, 32.0f, 2.2f, f32, false,
         {3, 12, 7}},
        {"neox, YaRN blend 0.5, attn_factor 0.8", 96, 2, 2, 64, 2, 500.0f, 0.5f, 0.5f, 0.8f, 2048, 32.0f, 1.0f, f32,
         false, {5, 9}},
        {"normal, 1000 columns (two blocks of pairs)", 1000, 1, 2, 1000, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0, 0, 0, f32,
         false, {2, 3}},
        {"f16 normal", 64, 3, 2, 64, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0, 0, 0, GGML_TYPE_F16, false, {7, 8}},
        {"f16 key cache shifted in place, neox", 64, 4, 5, 64, 2, 10000.0f, 1.0f, 0.0f, 1.0f, 0, 0, 0,
         GGML_TYPE_F16, true, {-3, -3, -3, -3, -3}},
        {"f16 key cache shifted in place, normal", 64, 4, 5, 64, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0, 0, 0,
         GGML_TYPE_F16, true, {5, 5, 5, 5, 5}},
    };
    for (const rope_case & c : cases) {
        SCOPED_TRACE(c.what);
        const device_graph::result dev = device_graph::run(true, rope_node(c), rope_values(c, 31));
        const std::vector<float> got = device_graph::floats(dev);
        const std::vector<float> cpu = device_graph::floats(device_graph::run(false, rope_node(c), rope_values(c, 31)));
        ASSERT_EQ(got.size(), cpu.size());
        int bad = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            const double tol = c.type == GGML_TYPE_F16 ? std::ldexp(std::fabs(cpu[i]), -10) + 1e-7 : 2e-5;
            bad += !(std::fabs(got[i] - cpu[i]) <= tol);
        }
        EXPECT_EQ(bad, 0);
        const std::vector<float> & x = dev.input[0];
        if ((c.mode & 2) != 0) {
            // Columns from n_dims on are copied.
            for (int64_t r = 0; r < c.ne1 * c.ne2; ++r) {
                for (int64_t j = c.n_dims; j < c.ne0; ++j) {
                    ASSERT_EQ(got[r * c.ne0 + j], x[r * c.ne0 + j]) << "row " << r << " column " << j;
                }
            }
        }
    }
}

// Positions of a long context turn the first pairs by thousands of radians. The device evaluates
// the sine and cosine in their fast forms, which reduce the angle through a single-precision
// theta / (2 pi) (off by up to |theta| 2^-23), and its angle p x theta_scale^k by a fast power; the
// CPU multiplies theta_scale in k times (off by up to k |theta| 2^-24, at most 2.6 p 2^-24 over the
// pairs). Values of magnitude up to 3: 2e-5 plus 3 x p 2^-21 for the two angle errors together.
TEST(CudaRope, AtLongPositions) {
    CUDA_TEST_NEEDS(1);
    const ggml_type f32 = GGML_TYPE_F32;
    const std::vector<rope_case> cases = {
        {"normal, positions to 16000", 128, 4, 4, 128, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0, 0, 0, f32, false,
         {1000, 4095, 8191, 16000}},
        {"neox, positions to 16000", 128, 4, 4, 128, 2, 10000.0f, 1.0f, 0.0f, 1.0f, 0, 0, 0, f32, false,
         {2048, 4097, 12000, 16000}},
        {"neox, YaRN, positions to 16000", 128, 2, 3, 128, 2, 10000.0f, 0.25f, 1.0f, 1.0f, 4096, 32.0f, 2.2f, f32,
         false, {3000, 9000, 16000}},
    };
    for (const rope_case & c : cases) {
        SCOPED_TRACE(c.what);
        const device_graph::result dev = device_graph::run(true, rope_node(c), rope_values(c, 31));
        const std::vector<float> got = device_graph::floats(dev);
        const std::vector<float> cpu = device_graph::floats(device_graph::run(false, rope_node(c), rope_values(c, 31)));
        ASSERT_EQ(got.size(), cpu.size());
        int bad = 0;
        const int64_t per_pos = c.ne0 * c.ne1;
        for (size_t i = 0; i < got.size(); ++i) {
            const double p = std::fabs((double) c.pos[i / per_pos]);
            const double tol = 2e-5 + 3.0 * std::ldexp(p, -21);
            bad += !(std::fabs(got[i] - cpu[i]) <= tol);
        }
        EXPECT_EQ(bad, 0);
    }
}

TEST(CudaRope, PlainAnglesAndPositionsPerRow) {
    CUDA_TEST_NEEDS(1);
    const ggml_type f32 = GGML_TYPE_F32;
    struct Case {
        rope_case rope;
        int64_t row;
        int pos;  // the position the row uses
    };
    const Case cases[] = {
        // The pair at col has angle 3 x 10000^(-col / 128).
        {{"position 3", 128, 1, 1, 128, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0, 0, 0, f32, false, {3}}, 0, 3},
        // Row 40 is head 8 of token 1.
        {{"row 40 of 128 x 32 x 7", 128, 32, 7, 128, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0, 0, 0, f32, false,
          {0, 5, 2, 9, 1, 7, 3}},
         40, 5},
        // Every pair is rotated; the exponent's denominator is n_dims.
        {{"64 of 128 dimensions, normal", 128, 2, 2, 64, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0, 0, 0, f32, false, {1, 6}},
         3, 6},
        // Column j < 32 turns with column j + 32.
        {{"64 of 128 dimensions, neox", 128, 2, 2, 64, 2, 10000.0f, 1.0f, 0.0f, 1.0f, 0, 0, 0, f32, false, {1, 6}}, 1,
         1},
        {{"attn_factor 0.5", 64, 1, 1, 64, 0, 100.0f, 1.0f, 0.0f, 0.5f, 0, 0, 0, f32, false, {9}}, 0, 9},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.rope.what);
        const device_graph::result dev = device_graph::run(true, rope_node(c.rope), rope_values(c.rope, 37));
        const std::vector<float> got = device_graph::floats(dev);
        const std::vector<double> want = rotated_row(dev.input[0], c.rope.ne0, c.row,
                                                     c.rope.n_dims, (c.rope.mode & 2) != 0, c.rope.freq_base, c.pos,
                                                     c.rope.attn_factor);
        for (int64_t j = 0; j < c.rope.ne0; ++j) {
            EXPECT_NEAR(got[c.row * c.rope.ne0 + j], want[j], 2e-5) << "column " << j;
        }
    }
}

TEST(CudaRope, WithoutPositionsEveryRowActsAtPositionZero) {
    CUDA_TEST_NEEDS(1);
    // Mode bit 0: no position tensor is read; the rotation by 0 leaves x x attn_factor, raised
    // by the YaRN magnitude correction when ext_factor is not 0.
    for (float ext_factor : {0.0f, 1.0f}) {
        const rope_case c{"", 64, 2, 2, 64, 1, 10000.0f, 0.5f, ext_factor, 0.75f, 4096, 32.0f, 1.0f, GGML_TYPE_F32,
                          false, {100, 200}};
        const device_graph::result dev = device_graph::run(true, rope_node(c), rope_values(c, 41));
        const std::vector<float> & x = dev.input[0];
        const std::vector<float> got = device_graph::floats(dev);
        const double m = 0.75 * (ext_factor != 0.0f ? 1.0 + 0.1 * std::log(1.0 / 0.5) : 1.0);
        for (size_t i = 0; i < x.size(); ++i) {
            EXPECT_NEAR(got[i], x[i] * m, 1e-6) << "ext_factor " << ext_factor << " element " << i;
        }
    }
}

TEST(CudaRopeDeathTest, LauncherChecks) {
    cuda_test::records r;
    ggml_tensor * pos = ggml_new_tensor_1d(r.ctx, GGML_TYPE_I32, 3);
    auto rope = [&](ggml_type t, int64_t ne0, int mode) {
        return ggml_rope(r.ctx, ggml_new_tensor_3d(r.ctx, t, ne0, 2, 3), pos, (int) (ne0 / 2) * 2, mode, 0);
    };
    auto run = [](ggml_tensor * node) {
        ggml_cuda_op_rope(node->src[0], node->src[1], node, nullptr, nullptr, nullptr, nullptr);
    };
    EXPECT_DEATH(run(rope(GGML_TYPE_F32, 63, 0)), "ncols % 2 == 0");
    EXPECT_DEATH(run(rope(GGML_TYPE_F32, 64, 4)), "GGML_ASSERT: ggml-cuda:[0-9]+: false");
    ggml_tensor * mixed = rope(GGML_TYPE_F32, 64, 0);
    mixed->type = GGML_TYPE_F16;
    EXPECT_DEATH(run(mixed), "src0->type == dst->type");
    ggml_tensor * short_pos = rope(GGML_TYPE_F32, 64, 0);
    short_pos->ne[2] = 4;
    EXPECT_DEATH(run(short_pos), "src1->ne\\[0\\] == ne2");
    EXPECT_DEATH(run(rope(GGML_TYPE_Q8_0, 64, 0)), "src0->type == GGML_TYPE_F32 \\|\\| src0->type == GGML_TYPE_F16");
}

TEST(CudaRope, SupportsOpDeclinesWhatTheLauncherStopsOn) {
    cuda_test::start();
    struct Case {
        const char * what;
        std::function<ggml_tensor *(ggml_context *)> build;
        bool supported;
    };
    auto pos = [](ggml_context * c, int64_t n) { return ggml_new_tensor_1d(c, GGML_TYPE_I32, n); };
    const std::vector<Case> cases = {
        {"f32 normal", [&](ggml_context * c) { return ggml_rope(c, ggml_new_tensor_3d(c, GGML_TYPE_F32, 64, 2, 3), pos(c, 3), 64, 0, 0); }, true},
        {"f16 neox", [&](ggml_context * c) { return ggml_rope(c, ggml_new_tensor_3d(c, GGML_TYPE_F16, 64, 2, 3), pos(c, 3), 32, 2, 0); }, true},
        {"GLM", [&](ggml_context * c) { return ggml_rope(c, ggml_new_tensor_3d(c, GGML_TYPE_F32, 64, 2, 3), pos(c, 3), 16, 4, 8); }, false},
        {"xPos", [&](ggml_context * c) { return ggml_rope_xpos_inplace(c, ggml_new_tensor_3d(c, GGML_TYPE_F32, 64, 2, 3), pos(c, 3), 64, 512.0f, false); }, false},
        {"q8_0 source", [&](ggml_context * c) { return ggml_rope(c, ggml_new_tensor_3d(c, GGML_TYPE_Q8_0, 64, 2, 3), pos(c, 3), 64, 0, 0); }, false},
        {"odd rows", [&](ggml_context * c) { return ggml_rope(c, ggml_new_tensor_3d(c, GGML_TYPE_F32, 63, 2, 3), pos(c, 3), 62, 0, 0); }, false},
        {"neox n_dims above the row", [&](ggml_context * c) { return ggml_rope(c, ggml_new_tensor_3d(c, GGML_TYPE_F32, 64, 2, 3), pos(c, 3), 128, 2, 0); }, false},
        {"non-contiguous source",
         [&](ggml_context * c) {
             ggml_tensor * t = ggml_permute(c, ggml_new_tensor_3d(c, GGML_TYPE_F32, 64, 3, 2), 0, 2, 1, 3);
             return ggml_rope(c, t, pos(c, 3), 64, 0, 0);
         },
         false},
        {"four dimensions", [&](ggml_context * c) { return ggml_rope(c, ggml_new_tensor_4d(c, GGML_TYPE_F32, 64, 2, 3, 2), pos(c, 3), 64, 0, 0); }, false},
        {"ALiBi f32", [](ggml_context * c) { return ggml_alibi(c, ggml_new_tensor_3d(c, GGML_TYPE_F32, 16, 4, 12), 0, 12, 8.0f); }, true},
        {"ALiBi f16", [](ggml_context * c) { return ggml_alibi(c, ggml_new_tensor_3d(c, GGML_TYPE_F16, 16, 4, 12), 0, 12, 8.0f); }, false},
        {"ALiBi n_head not ne[2]", [](ggml_context * c) { return ggml_alibi(c, ggml_new_tensor_3d(c, GGML_TYPE_F32, 16, 4, 12), 0, 8, 8.0f); }, false},
        {"ALiBi non-contiguous",
         [](ggml_context * c) {
             return ggml_alibi(c, ggml_permute(c, ggml_new_tensor_3d(c, GGML_TYPE_F32, 16, 12, 4), 0, 2, 1, 3), 0, 12, 8.0f);
         },
         false},
    };
    for (const Case & c : cases) {
        cuda_test::records r;
        EXPECT_EQ(ggml_backend_cuda_supports_op(c.build(r.ctx)), c.supported) << c.what;
    }
}

TEST(CudaAlibi, SlopesAndBiases) {
    // 12 heads: the largest power of two not above is 8; heads 0 to 7 take 2^-1 to 2^-8, heads 8
    // to 11 the odd half powers 2^-0.5 to 2^-3.5.
    const lectern::core::alibi_bases b = lectern::core::alibi_bases_of(12, 8.0f);
    EXPECT_EQ(b.n_heads_log2_floor, 8);
    const double want[12] = {0.5, 0.25, 0.125, 0.0625, 0.03125, 0.015625, 0.0078125, 0.00390625,
                             std::pow(2.0, -0.5), std::pow(2.0, -1.5), std::pow(2.0, -2.5), std::pow(2.0, -3.5)};
    for (int k = 0; k < 12; ++k) {
        EXPECT_NEAR(lectern::core::alibi_slope(b.m0, b.m1, b.n_heads_log2_floor, k), want[k], 4e-7 * want[k]) << k;  // a few float steps
    }
    CUDA_TEST_NEEDS(1);
    const int64_t ncols = 40, rows_per_head = 3, n_head = 12;
    const device_graph::builder alibi = [&](device_graph::inputs & in) {
        return ggml_alibi(in.ctx, in.f32(ncols, rows_per_head, n_head), 0, (int) n_head, 8.0f);
    };
    const device_graph::result dev = device_graph::run(true, alibi);
    const std::vector<float> & x = dev.input[0];
    const std::vector<float> got = device_graph::floats(dev);
    const std::vector<float> cpu = device_graph::floats(device_graph::run(false, alibi));
    // The device adds col x slope to x in one fused multiply-add, the CPU rounds the product
    // first: half a unit of the bias (at most 20) apart, 2e-6.
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], cpu[i], 2e-6) << i;
    }
    // Column 5 of head 9 (every row of it) becomes x + 5 x 2^-1.5.
    for (int64_t r = 9 * rows_per_head; r < 10 * rows_per_head; ++r) {
        EXPECT_NEAR(got[r * ncols + 5], x[r * ncols + 5] + 5 * std::pow(2.0, -1.5), 1e-6);
    }
}

TEST(CudaAlibi, MoreRowsThanTheGridHolds) {
    CUDA_TEST_NEEDS(1);
    // 70000 rows: the kernel strides over the 65535 rows of its grid.
    const int64_t ncols = 2, rows_per_head = 17500, n_head = 4;
    const device_graph::builder alibi = [&](device_graph::inputs & in) {
        return ggml_alibi(in.ctx, in.f32(ncols, rows_per_head, n_head), 0, (int) n_head, 8.0f);
    };
    const std::vector<float> got = device_graph::floats(
        device_graph::run(true, alibi, [](int, int64_t n) { return std::vector<float>((size_t) n, 0.0f); }));
    // Column 1 holds the slope of its head: 2^-2, 2^-4, 2^-6, 2^-8 (4 heads, max_bias 8).
    for (int64_t k = 0; k < n_head; ++k) {
        for (int64_t r : {k * rows_per_head, (k + 1) * rows_per_head - 1}) {
            EXPECT_EQ(got[r * ncols], 0.0f);
            EXPECT_NEAR(got[r * ncols + 1], std::pow(2.0, -2.0 * (k + 1)), 1e-7) << "row " << r;
        }
    }
}

TEST(CudaAlibiDeathTest, HeadCountMustBeTheThirdDimension) {
    cuda_test::records r;
    ggml_tensor * node = ggml_alibi(r.ctx, ggml_new_tensor_3d(r.ctx, GGML_TYPE_F32, 16, 4, 12), 0, 8, 8.0f);
    EXPECT_DEATH(ggml_cuda_op_alibi(node->src[0], nullptr, node, nullptr, nullptr, nullptr, nullptr), "n_head == ne02");
}
