// The v3 row kernels: normalisations, soft-max, rotary embedding and the losses. Those whose order
// v3 and the current library share give the current library's bytes; the RMS norm adds its squares
// in one accumulator in index order and is compared with a scalar model of that order; the values
// the v3 kernels are known by, and the checks v3 adds on positions, mask rows and group counts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "v3_kernel_harness.h"

namespace {

ggml_v3_tensor * random_f32(ggml_v3_context * ctx, int64_t n0, int64_t n1, int64_t n2 = 1, uint32_t seed = 1,
                            float lo = -2.0f, float hi = 2.0f) {
    ggml_v3_tensor * t = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, n0, n1, n2);
    v3k::fill(t, seed, lo, hi);
    return t;
}

using v3k::SameCase;


// Row lengths 4099 (eight-lane blocks and a tail) and 5 (tail only), over several rows and planes.
const SameCase kSame[] = {
    {"norm", ggml_v3_compute_forward_norm, ggml_cpu_norm,
     [](ggml_v3_context * c) { return ggml_v3_norm(c, random_f32(c, 4099, 6, 2), 1e-5f); }},
    {"norm_short", ggml_v3_compute_forward_norm, ggml_cpu_norm,
     [](ggml_v3_context * c) { return ggml_v3_norm(c, random_f32(c, 5, 9), 1e-6f); }},
    {"rms_norm_back", ggml_v3_compute_forward_rms_norm_back, ggml_cpu_rms_norm_back,
     [](ggml_v3_context * c) { return ggml_v3_rms_norm_back(c, random_f32(c, 1027, 5), random_f32(c, 1027, 5, 1, 2), 1e-6f); }},
    {"group_norm", ggml_v3_compute_forward_group_norm, ggml_cpu_group_norm,
     [](ggml_v3_context * c) { return ggml_v3_group_norm(c, random_f32(c, 7, 5, 10), 4); }},
    {"soft_max_masked", ggml_v3_compute_forward_soft_max, ggml_cpu_soft_max,
     [](ggml_v3_context * c) {
         ggml_v3_tensor * mask = random_f32(c, 77, 3, 1, 5, -8.0f, 0.0f);
         v3k::f32(mask)[10] = -INFINITY;
         return ggml_v3_soft_max_ext(c, random_f32(c, 77, 12), mask, 0.125f);
     }},
    {"soft_max_long", ggml_v3_compute_forward_soft_max, ggml_cpu_soft_max,
     [](ggml_v3_context * c) { return ggml_v3_soft_max(c, random_f32(c, 5003, 3, 1, 9, -20.0f, 20.0f)); }},
    {"soft_max_back", ggml_v3_compute_forward_soft_max_back, ggml_cpu_soft_max_back,
     [](ggml_v3_context * c) { return ggml_v3_soft_max_back(c, random_f32(c, 203, 7), random_f32(c, 203, 7, 1, 3, 0.0f, 1.0f)); }},
    {"cross_entropy_loss", ggml_v3_compute_forward_cross_entropy_loss, ggml_cpu_cross_entropy_loss,
     [](ggml_v3_context * c) {
         return ggml_v3_cross_entropy_loss(c, random_f32(c, 33, 8), random_f32(c, 33, 8, 1, 4, 0.0f, 1.0f));
     }},
    {"cross_entropy_loss_back", ggml_v3_compute_forward_cross_entropy_loss_back, ggml_cpu_cross_entropy_loss_back,
     [](ggml_v3_context * c) {
         ggml_v3_tensor * g = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_F32, 1);
         v3k::f32(g)[0] = 0.75f;
         return ggml_v3_cross_entropy_loss_back(c, random_f32(c, 33, 8), random_f32(c, 33, 8, 1, 4, 0.0f, 1.0f), g);
     }},
};

class RowsSameAsCurrent : public v3k::SameAsCurrent {};

// The loss sums per task, so its bytes depend on the thread count: both generations alike.
TEST_P(RowsSameAsCurrent, Bytes) { check(); }

INSTANTIATE_TEST_SUITE_P(V3Kernels, RowsSameAsCurrent, ::testing::ValuesIn(kSame), v3k::case_name);

// ---- the orders v3 fixes ----

// One double accumulator in index order of the f32 squares, then the mean rounded to f32.
TEST(V3KernelsRmsNorm, SumOfSquaresInIndexOrder) {
    for (int64_t n : {4099, 7, 64}) {
        for (int nth : {1, 3}) {
            v3k::Ctx ctx;
            ggml_v3_tensor * x = random_f32(ctx, n, 5, 1, 21, -3.0f, 3.0f);
            ggml_v3_tensor * y = ggml_v3_rms_norm(ctx, x, 1e-6f);
            v3k::run(ggml_v3_compute_forward_rms_norm, y, nth);
            for (int64_t r = 0; r < 5; ++r) {
                const float * xr = v3k::f32(x) + r * n;
                double sum = 0.0;
                for (int64_t i = 0; i < n; ++i) sum += (double)(xr[i] * xr[i]);
                const float mean = (float)(sum / n);
                const float scale = 1.0f / sqrtf(mean + 1e-6f);
                for (int64_t i = 0; i < n; ++i)
                    ASSERT_EQ(v3k::f32(y)[r * n + i], xr[i] * scale) << "n " << n << " row " << r << " i " << i;
            }
        }
    }
}

// A row on which the two orders part: squares 1 and 2^-24 (a sum that halves to an f32 tie) and
// 96 squares of 2^-56 in lanes 2 to 7. One accumulator in index order loses every small square
// and the mean rounds to the even 2^-7; eight running lanes gather them first, the mean rounds up.
TEST(V3KernelsRmsNorm, OrderDiffersFromTheCurrentLanes) {
    v3k::Ctx ctx;
    ggml_v3_tensor * x = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 128);
    for (int i = 0; i < 128; ++i) v3k::f32(x)[i] = i % 8 >= 2 ? std::ldexp(1.0f, -28) : 0.0f;
    v3k::f32(x)[0] = 1.0f;
    v3k::f32(x)[1] = std::ldexp(1.0f, -12);
    const float eps = std::ldexp(1.0f, -40);
    ggml_v3_tensor * y = ggml_v3_rms_norm(ctx, x, eps);
    v3k::Mirror mirror;
    ggml_tensor * cur = mirror.of(y);
    kt::run(ggml_cpu_rms_norm, cur, 1);
    v3k::run(ggml_v3_compute_forward_rms_norm, y, 1);
    const float in_order = 1.0f / sqrtf(std::ldexp(1.0f, -7) + eps);
    const float lanes = 1.0f / sqrtf(std::ldexp(1.0f + std::ldexp(1.0f, -23), -7) + eps);
    ASSERT_NE(in_order, lanes);
    EXPECT_EQ(v3k::f32(y)[0], in_order);
    EXPECT_EQ(static_cast<float *>(cur->data)[0], lanes);
}

// The exponentials from the half table, summed in one accumulator in index order.
TEST(V3KernelsSoftMax, DenominatorInIndexOrder) {
    v3k::Ctx ctx;
    const int64_t n = 1001;
    ggml_v3_tensor * x = random_f32(ctx, n, 4, 1, 31, -12.0f, 12.0f);
    ggml_v3_tensor * y = ggml_v3_soft_max_ext(ctx, x, nullptr, 0.5f);
    v3k::run(ggml_v3_compute_forward_soft_max, y, 2);
    for (int64_t r = 0; r < 4; ++r) {
        std::vector<float> w(v3k::f32(x) + r * n, v3k::f32(x) + (r + 1) * n);
        float max = -INFINITY;
        for (auto & v : w) {
            v *= 0.5f;
            max = max > v ? max : v;
        }
        double sum = 0.0;
        std::vector<float> e(n);
        for (int64_t i = 0; i < n; ++i) {
            e[i] = ggml_v3_fp16_to_fp32(ggml_v3_table_exp_f16[ggml_v3_fp32_to_fp16(w[i] - max)]);
            sum += (double)e[i];
        }
        const float k = (float)(1.0 / sum);
        for (int64_t i = 0; i < n; ++i) ASSERT_EQ(v3k::f32(y)[r * n + i], e[i] * k) << "row " << r << " i " << i;
    }
}

// ---- known values ----

TEST(V3KernelsNorm, LayerNormOfOneToFour) {
    v3k::Ctx ctx;
    ggml_v3_tensor * x = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4);
    for (int i = 0; i < 4; ++i) v3k::f32(x)[i] = (float)(i + 1);
    ggml_v3_tensor * y = ggml_v3_norm(ctx, x, 1e-5f);
    v3k::run(ggml_v3_compute_forward_norm, y, 1);
    const float want[4] = {-1.3416355f, -0.4472118f, 0.4472118f, 1.3416355f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(v3k::f32(y)[i], want[i], 1e-6f) << i;
}

TEST(V3KernelsSoftMax, KnownRows) {
    v3k::Ctx ctx;
    ggml_v3_tensor * x = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 2, 2);
    v3k::f32(x)[0] = 0.0f;
    v3k::f32(x)[1] = 1.0f;
    v3k::f32(x)[2] = 0.0f;
    v3k::f32(x)[3] = -INFINITY;
    ggml_v3_tensor * y = ggml_v3_soft_max(ctx, x);
    v3k::run(ggml_v3_compute_forward_soft_max, y, 1);
    // e^-1 is the half table's 0.367919921875, not the exact value.
    EXPECT_FLOAT_EQ(v3k::f32(y)[0], 0.26896307f);
    EXPECT_FLOAT_EQ(v3k::f32(y)[1], 0.73103696f);
    EXPECT_EQ(v3k::f32(y)[2], 1.0f);
    EXPECT_EQ(v3k::f32(y)[3], 0.0f);
}

// Six rows over a mask of two: rows 0, 2, 4 take mask row 0 and rows 1, 3, 5 mask row 1.
TEST(V3KernelsSoftMax, MaskRowsRepeat) {
    v3k::Ctx ctx;
    ggml_v3_tensor * x = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 3, 6);
    for (int i = 0; i < 18; ++i) v3k::f32(x)[i] = 0.0f;
    ggml_v3_tensor * mask = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 3, 2);
    const float m[6] = {0.0f, -INFINITY, -INFINITY, -INFINITY, 0.0f, -INFINITY};
    for (int i = 0; i < 6; ++i) v3k::f32(mask)[i] = m[i];
    ggml_v3_tensor * y = ggml_v3_soft_max_ext(ctx, x, mask, 1.0f);
    v3k::run(ggml_v3_compute_forward_soft_max, y, 4);
    for (int r = 0; r < 6; ++r) {
        const int hot = r % 2 == 0 ? 0 : 1;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(v3k::f32(y)[r * 3 + i], i == hot ? 1.0f : 0.0f) << r << " " << i;
    }
}

TEST(V3KernelsRope, YarnCorrectionRange) {
    float dims[2];
    ggml_v3_rope_yarn_corr_dims(128, 4096, 10000.0f, 32.0f, 1.0f, dims);
    EXPECT_EQ(dims[0], 20.0f);
    EXPECT_EQ(dims[1], 46.0f);
}

// ---- rotary embedding against the current library's cached kernel ----

struct RopeCase {
    const char * name;
    int mode;
    ggml_v3_type type;
    int n_dims;
    float freq_scale, ext_factor, xpos_base;
    bool back;
};

// Every layout, f32 and f16, forward and backward; partial rotation, linear scaling, YaRN and xPos.
const RopeCase kRope[] = {
    {"normal_f32", 0, GGML_V3_TYPE_F32, 64, 1.0f, 0.0f, 0.0f, false},
    {"normal_f32_partial_yarn", 0, GGML_V3_TYPE_F32, 32, 0.25f, 1.0f, 0.0f, false},
    {"normal_f32_xpos", 0, GGML_V3_TYPE_F32, 64, 1.0f, 0.0f, 512.0f, false},
    {"normal_f16_scaled", 0, GGML_V3_TYPE_F16, 64, 0.5f, 0.0f, 0.0f, false},
    {"normal_f32_back", 0, GGML_V3_TYPE_F32, 64, 0.5f, 1.0f, 0.0f, true},
    {"neox_f32", 2, GGML_V3_TYPE_F32, 64, 1.0f, 0.0f, 0.0f, false},
    {"neox_f32_partial_yarn", 2, GGML_V3_TYPE_F32, 32, 0.25f, 1.0f, 0.0f, false},
    {"neox_f16_back", 2, GGML_V3_TYPE_F16, 48, 0.5f, 0.0f, 0.0f, true},
    {"glm_f32", 4, GGML_V3_TYPE_F32, 16, 1.0f, 0.0f, 0.0f, false},
    {"glm_f16", 4, GGML_V3_TYPE_F16, 16, 1.0f, 0.0f, 0.0f, false},
};

class RopeSameAsCurrent : public ::testing::TestWithParam<RopeCase> {};

TEST_P(RopeSameAsCurrent, Bytes) {
    const RopeCase & rc = GetParam();
    for (int nth : {1, 4}) {
        v3k::Ctx ctx;
        const int64_t ne0 = 64, heads = 5, tokens = 7;
        ggml_v3_tensor * x = ggml_v3_new_tensor_3d(ctx, rc.type, ne0, heads, tokens);
        v3k::fill(x, 41);
        ggml_v3_tensor * pos = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, tokens);
        for (int i = 0; i < tokens; ++i) v3k::i32(pos)[i] = 3 + 11 * i;
        ggml_v3_tensor * y =
            rc.back ? ggml_v3_rope_back(ctx, x, pos, rc.n_dims, rc.mode, 32, 2048, 10000.0f, rc.freq_scale, rc.ext_factor,
                                        1.0f, 32.0f, 1.0f, rc.xpos_base, false)
            : rc.xpos_base != 0.0f
                ? ggml_v3_rope_xpos_inplace(ctx, ggml_v3_dup_tensor(ctx, x), pos, rc.n_dims, rc.xpos_base, true)
                : ggml_v3_rope_custom(ctx, x, pos, rc.n_dims, rc.mode, 32, 2048, 10000.0f, rc.freq_scale,
                                      rc.ext_factor, 1.0f, 32.0f, 1.0f);
        if (rc.xpos_base != 0.0f) std::memcpy(y->src[0]->data, x->data, ggml_v3_nbytes(x));
        EXPECT_TRUE(v3k::same_as_current(rc.back ? ggml_v3_compute_forward_rope_back : ggml_v3_compute_forward_rope,
                                         rc.back ? ggml_cpu_rope_back : ggml_cpu_rope, y, nth))
            << rc.name << " threads " << nth;
    }
}

INSTANTIATE_TEST_SUITE_P(V3Kernels, RopeSameAsCurrent, ::testing::ValuesIn(kRope),
                         [](const auto & info) { return std::string(info.param.name); });

// ROPE_BACK undoes ROPE up to rounding; position 0 without YaRN leaves the row as it is.
TEST(V3KernelsRope, BackUndoesForwardAndPositionZeroIsIdentity) {
    v3k::Ctx ctx;
    ggml_v3_tensor * x = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, 32, 2, 3);
    v3k::fill(x, 3);
    ggml_v3_tensor * pos = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, 3);
    const int32_t p[3] = {0, 5, 900};
    for (int i = 0; i < 3; ++i) v3k::i32(pos)[i] = p[i];
    ggml_v3_tensor * y = ggml_v3_rope_custom(ctx, x, pos, 32, 0, 0, 2048, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    v3k::run(ggml_v3_compute_forward_rope, y, 2);
    ggml_v3_tensor * z = ggml_v3_rope_back(ctx, y, pos, 32, 0, 0, 2048, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f, 0.0f, false);
    v3k::run(ggml_v3_compute_forward_rope_back, z, 2);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(v3k::f32(y)[i], v3k::f32(x)[i]) << i;
    for (int i = 0; i < 192; ++i) EXPECT_NEAR(v3k::f32(z)[i], v3k::f32(x)[i], 1e-5f) << i;
}

// ---- checks v3 adds ----

using V3KernelsRowsDeathTest = ::testing::Test;

TEST_F(V3KernelsRowsDeathTest, ShortInputsAreRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    v3k::Ctx ctx;
    // Fewer positions than planes.
    ggml_v3_tensor * x = random_f32(ctx, 8, 2, 4);
    ggml_v3_tensor * pos = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, 4);
    ggml_v3_tensor * y = ggml_v3_rope(ctx, x, pos, 8, 0, 0);
    pos->ne[0] = 3;
    EXPECT_DEATH(v3k::run(ggml_v3_compute_forward_rope, y, 1), "src1->ne\\[0\\] >= ne2");
    // A mask row shorter than the scores.
    ggml_v3_tensor * s = random_f32(ctx, 8, 2);
    ggml_v3_tensor * mask = random_f32(ctx, 8, 2);
    ggml_v3_tensor * sm = ggml_v3_soft_max_ext(ctx, s, mask, 1.0f);
    mask->ne[0] = 7;
    EXPECT_DEATH(v3k::run(ggml_v3_compute_forward_soft_max, sm, 1), v3k::assert_re("mask->ne[0] >= src0->ne[0]"));
    // No groups.
    ggml_v3_tensor * g = ggml_v3_group_norm(ctx, random_f32(ctx, 4, 2, 4), 2);
    g->op_params[0] = 0;
    EXPECT_DEATH(v3k::run(ggml_v3_compute_forward_group_norm, g, 1), v3k::assert_re("n_groups >= 1"));
    // The RMS norm needs a positive eps; its gradient takes any.
    ggml_v3_tensor * r = ggml_v3_rms_norm(ctx, random_f32(ctx, 4, 2), 0.0f);
    EXPECT_DEATH(v3k::run(ggml_v3_compute_forward_rms_norm, r, 1), v3k::assert_re("eps > 0.0f"));
    // The loss's work buffer one float too small.
    ggml_v3_tensor * l = ggml_v3_cross_entropy_loss(ctx, random_f32(ctx, 5, 2), random_f32(ctx, 5, 2));
    EXPECT_DEATH(v3k::run(ggml_v3_compute_forward_cross_entropy_loss, l, 2, 4 * (2 + 2 * 5) - 4),
                 v3k::assert_re("params->wsize >= sizeof(float) * (nth + nth * nc)"));
}

}  // namespace
