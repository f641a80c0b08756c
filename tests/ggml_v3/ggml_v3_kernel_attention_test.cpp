// The v3 attention and convolution kernels: fused attention, its gradient and the fused
// feed-forward block, IM2COL and the transposed convolutions give the current library's bytes;
// the gradient agrees with finite differences of the forward kernel; ALiBi on half scores keeps
// every result in its own half; shapes the attention kernels would read past are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "v3_kernel_harness.h"

namespace {

ggml_v3_tensor * random_t(ggml_v3_context * ctx, ggml_v3_type type, std::vector<int64_t> ne, uint32_t seed,
                          float lo = -1.0f, float hi = 1.0f) {
    while (ne.size() < 4) ne.push_back(1);
    ggml_v3_tensor * t = ggml_v3_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
    v3k::fill(t, seed, lo, hi);
    return t;
}

constexpr ggml_v3_type F32 = GGML_V3_TYPE_F32;
constexpr ggml_v3_type F16 = GGML_V3_TYPE_F16;

// q [D, N, Hq], k [D, M, Hk], v [M, D, Hk]: D = 16, N = 3, M = 7, two query heads over one key head.
ggml_v3_tensor * attention(ggml_v3_context * c, ggml_v3_type type, bool masked) {
    return ggml_v3_flash_attn(c, random_t(c, type, {16, 3, 2}, 1), random_t(c, type, {16, 7, 1}, 2),
                              random_t(c, type, {7, 16, 1}, 3), masked);
}

using v3k::SameCase;


const SameCase kSame[] = {
    {"flash_attn_f32", ggml_v3_compute_forward_flash_attn, ggml_cpu_flash_attn,
     [](ggml_v3_context * c) { return attention(c, F32, false); }},
    {"flash_attn_f32_masked", ggml_v3_compute_forward_flash_attn, ggml_cpu_flash_attn,
     [](ggml_v3_context * c) { return attention(c, F32, true); }},
    {"flash_attn_f16", ggml_v3_compute_forward_flash_attn, ggml_cpu_flash_attn,
     [](ggml_v3_context * c) { return attention(c, F16, false); }},
    {"flash_attn_f16_masked", ggml_v3_compute_forward_flash_attn, ggml_cpu_flash_attn,
     [](ggml_v3_context * c) { return attention(c, F16, true); }},
    {"flash_ff", ggml_v3_compute_forward_flash_ff, ggml_cpu_flash_ff,
     [](ggml_v3_context * c) {
         return ggml_v3_flash_ff(c, random_t(c, F16, {16, 5}, 1), random_t(c, F16, {16, 24}, 2),
                                 random_t(c, F32, {24}, 3), random_t(c, F16, {24, 16}, 4), random_t(c, F32, {16}, 5));
     }},
    {"flash_attn_back", ggml_v3_compute_forward_flash_attn_back, ggml_cpu_flash_attn_back,
     [](ggml_v3_context * c) {
         return ggml_v3_flash_attn_back(c, random_t(c, F32, {16, 3, 2}, 1), random_t(c, F32, {16, 7, 1}, 2),
                                        random_t(c, F32, {7, 16, 1}, 3), random_t(c, F32, {16, 3, 2}, 4), true);
     }},
    {"im2col_2d", ggml_v3_compute_forward_im2col, ggml_cpu_im2col,
     [](ggml_v3_context * c) {
         return ggml_v3_im2col(c, random_t(c, F16, {3, 3, 2, 4}, 1), random_t(c, F32, {9, 7, 2, 2}, 2), 2, 1, 1, 1, 1,
                               2, true);
     }},
    {"im2col_1d", ggml_v3_compute_forward_im2col, ggml_cpu_im2col,
     [](ggml_v3_context * c) {
         return ggml_v3_im2col(c, random_t(c, F16, {3, 3, 4}, 1), random_t(c, F32, {10, 3}, 2), 1, 0, 1, 0, 1, 0,
                               false);
     }},
    {"conv_transpose_1d_f16", ggml_v3_compute_forward_conv_transpose_1d, ggml_cpu_conv_transpose_1d,
     [](ggml_v3_context * c) {
         return ggml_v3_conv_transpose_1d(c, random_t(c, F16, {3, 5, 4}, 1), random_t(c, F32, {9, 4}, 2), 2, 0, 1);
     }},
    {"conv_transpose_1d_f32", ggml_v3_compute_forward_conv_transpose_1d, ggml_cpu_conv_transpose_1d,
     [](ggml_v3_context * c) {
         return ggml_v3_conv_transpose_1d(c, random_t(c, F32, {4, 3, 6}, 1), random_t(c, F32, {11, 6}, 2), 1, 0, 1);
     }},
    {"conv_transpose_2d", ggml_v3_compute_forward_conv_transpose_2d, ggml_cpu_conv_transpose_2d,
     [](ggml_v3_context * c) {
         return ggml_v3_conv_transpose_2d_p0(c, random_t(c, F16, {3, 2, 5, 4}, 1), random_t(c, F32, {6, 5, 4}, 2), 2);
     }},
};

class AttentionSameAsCurrent : public v3k::SameAsCurrent {};

TEST_P(AttentionSameAsCurrent, Bytes) { check(); }

INSTANTIATE_TEST_SUITE_P(V3Kernels, AttentionSameAsCurrent, ::testing::ValuesIn(kSame), v3k::case_name);

// ---- the gradient of the fused attention against finite differences ----

// L = sum of o * d over the attention output o: its gradient in q, k and v is what
// FLASH_ATTN_BACK computes from d.
double loss_of(ggml_v3_tensor * out, const ggml_v3_tensor * d) {
    v3k::run(ggml_v3_compute_forward_flash_attn, out, 2);
    double l = 0.0;
    for (int64_t i = 0; i < ggml_v3_nelements(out); ++i)
        l += (double)v3k::f32(out)[i] * (double)static_cast<const float *>(d->data)[i];
    return l;
}

TEST(V3KernelsFlashAttnBack, MatchesFiniteDifferences) {
    for (bool masked : {false, true}) {
        v3k::Ctx ctx;
        const int64_t D = 8, N = 3, M = 5, H = 2;
        ggml_v3_tensor * q = random_t(ctx, F32, {D, N, H}, 11);
        ggml_v3_tensor * k = random_t(ctx, F32, {D, M, H}, 12);
        ggml_v3_tensor * v = random_t(ctx, F32, {M, D, H}, 13);
        ggml_v3_tensor * d = random_t(ctx, F32, {D, N, H}, 14);
        ggml_v3_tensor * out = ggml_v3_flash_attn(ctx, q, k, v, masked);
        ggml_v3_tensor * grad = ggml_v3_flash_attn_back(ctx, q, k, v, d, masked);
        v3k::run(ggml_v3_compute_forward_flash_attn_back, grad, 3);
        // q's gradient at 0, k's and v's after it, each block padded to 16 bytes.
        const size_t off_k = (ggml_v3_nbytes(q) + 15) / 16 * 16;
        const size_t off_v = off_k + (ggml_v3_nbytes(k) + 15) / 16 * 16;
        struct Operand {
            ggml_v3_tensor * t;
            size_t off;
        };
        for (Operand op : {Operand{q, 0}, Operand{k, off_k}, Operand{v, off_v}}) {
            const float * g = reinterpret_cast<const float *>(static_cast<const char *>(grad->data) + op.off);
            for (int64_t i = 0; i < ggml_v3_nelements(op.t); i += 3) {
                float & x = v3k::f32(op.t)[i];
                const float x0 = x;
                const float h = 1e-2f;
                x = x0 + h;
                const double lp = loss_of(out, d);
                x = x0 - h;
                const double lm = loss_of(out, d);
                x = x0;
                const double fd = (lp - lm) / (2.0 * h);
                EXPECT_NEAR(g[i], fd, 2e-3 + 2e-2 * std::fabs(fd)) << "masked " << masked << " element " << i;
            }
        }
    }
}

// ---- ALiBi ----

// n_head = 12: n_floor 8, heads 0..7 take m0 to the powers 1..8, heads 8..11 m1 to 1, 3, 5, 7.
float alibi_slope(int h, float max_bias) {
    const float m0 = powf(2.0f, -max_bias / 8);
    const float m1 = powf(2.0f, -(max_bias / 2.0f) / 8);
    return h < 8 ? powf(m0, (float)(h + 1)) : powf(m1, (float)(2 * (h - 8) + 1));
}

TEST(V3KernelsAlibi, SlopesPerHeadOnFloatScores) {
    v3k::Ctx ctx;
    ggml_v3_tensor * x = random_t(ctx, F32, {6, 3, 12}, 5);
    const std::vector<float> before(v3k::f32(x), v3k::f32(x) + ggml_v3_nelements(x));
    ggml_v3_tensor * y = ggml_v3_alibi(ctx, x, 0, 12, 8.0f);  // in place
    v3k::run(ggml_v3_compute_forward_alibi, y, 1);
    for (int h = 0; h < 12; ++h)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 6; ++i) {
                const int64_t e = (h * 3 + j) * 6 + i;
                EXPECT_EQ(v3k::f32(y)[e], alibi_slope(h, 8.0f) * (float)i + before[e]) << h << " " << j << " " << i;
            }
}

// Half scores stay halves: each result rounded to nearest even at its own element, the bytes after
// the tensor untouched.
TEST(V3KernelsAlibi, HalfScoresStoreHalves) {
    v3k::Ctx ctx;
    // The scores are the front of a longer row, whose last eight halves guard what follows them.
    const int64_t n = 5 * 2 * 12;
    ggml_v3_tensor * base = random_t(ctx, F16, {n + 8}, 6, -4.0f, 4.0f);
    ggml_v3_tensor * x = ggml_v3_view_3d(ctx, base, 5, 2, 12, 5 * 2, 5 * 2 * 2, 0);
    const std::vector<uint16_t> before(v3k::f16(base), v3k::f16(base) + n + 8);
    ggml_v3_tensor * y = ggml_v3_alibi(ctx, x, 0, 12, 8.0f);  // in place
    ASSERT_EQ(y->type, F16);
    v3k::run(ggml_v3_compute_forward_alibi, y, 1);
    for (int h = 0; h < 12; ++h)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 5; ++i) {
                const int64_t e = (h * 2 + j) * 5 + i;
                const float want = alibi_slope(h, 8.0f) * (float)i + ggml_v3_fp16_to_fp32(before[e]);
                EXPECT_EQ(v3k::f16(y)[e], ggml_v3_fp32_to_fp16(want)) << h << " " << j << " " << i;
            }
    for (int64_t e = n; e < n + 8; ++e) EXPECT_EQ(v3k::f16(base)[e], before[e]) << e;
}

// ---- IM2COL edge ----

// One dimension, padding 1, stride 1, dilation 1, KW = 3, OW = IW: output position 0 has 0 at
// kernel position 0 of every channel, position OW - 1 at kernel position 2; all else the input
// rounded to half.
TEST(V3KernelsIm2col, PaddedEdgesAreZero) {
    v3k::Ctx ctx;
    const int64_t IW = 6, IC = 2;
    ggml_v3_tensor * kernel = random_t(ctx, F16, {3, IC, 1}, 1);
    ggml_v3_tensor * img = random_t(ctx, F32, {IW, IC}, 2, 0.5f, 1.5f);
    ggml_v3_tensor * y = ggml_v3_im2col(ctx, kernel, img, 1, 0, 1, 0, 1, 0, false);
    ASSERT_EQ(y->ne[1], IW);
    v3k::run(ggml_v3_compute_forward_im2col, y, 2);
    for (int64_t ow = 0; ow < IW; ++ow)
        for (int64_t c = 0; c < IC; ++c)
            for (int64_t kw = 0; kw < 3; ++kw) {
                const int64_t iw = ow + kw - 1;
                const uint16_t got = v3k::f16(y)[(ow * IC + c) * 3 + kw];
                const uint16_t want = iw < 0 || iw >= IW ? 0 : ggml_v3_fp32_to_fp16(v3k::f32(img)[c * IW + iw]);
                EXPECT_EQ(got, want) << ow << " " << c << " " << kw;
            }
}

// ---- attention shapes ----

using V3KernelsAttentionDeathTest = ::testing::Test;

TEST_F(V3KernelsAttentionDeathTest, ValuesShorterThanTheKeysAreRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    v3k::Ctx ctx;
    for (ggml_v3_type type : {F32, F16}) {
        ggml_v3_tensor * y = attention(ctx, type, false);
        y->src[2]->ne[0] = 6;  // 7 keys, rows of 6 values
        EXPECT_DEATH(v3k::run(ggml_v3_compute_forward_flash_attn, y, 1), "v->ne\\[0\\] >= a.M");
    }
    ggml_v3_tensor * g = ggml_v3_flash_attn_back(ctx, random_t(ctx, F32, {16, 3, 2}, 1), random_t(ctx, F32, {16, 7, 1}, 2),
                                                 random_t(ctx, F32, {7, 16, 1}, 3), random_t(ctx, F32, {16, 3, 2}, 4), false);
    g->src[3]->ne[2] = 1;  // the incoming gradient covers one of the two query heads
    EXPECT_DEATH(v3k::run(ggml_v3_compute_forward_flash_attn_back, g, 1), "d->ne\\[2\\] >= Hq");
}

}  // namespace
