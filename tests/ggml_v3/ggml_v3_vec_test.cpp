// The v3 half-precision rows and vector primitives against plain scalar models of their stated
// operation order: bit for bit wherever the order is fixed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <vector>

#include "core/fp16.h"
#include "core/quants_reference.h"
#include "ggml_v3.h"
#include "otherarch/ggml_v3/vec.h"

namespace {

using quants_ref::random_row;

std::vector<uint16_t> halves(const std::vector<float> & x) {
    std::vector<uint16_t> h(x.size());
    for (size_t i = 0; i < x.size(); ++i) h[i] = lectern::core::fp32_to_fp16(x[i]);
    return h;
}

bool bits_equal(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Four chains of eight fused lanes over the first n & ~31 values, reduced as (A0 + A2) + (A1 + A3),
// upper lanes onto lower, then (C0 + C1) + (C2 + C3).
float fused_part(int np, const float * x, const float * y) {
    float acc[4][8] = {};
    for (int i = 0; i < np; i += 32) {
        for (int j = 0; j < 4; ++j) {
            for (int l = 0; l < 8; ++l) acc[j][l] = std::fma(x[i + 8 * j + l], y[i + 8 * j + l], acc[j][l]);
        }
    }
    float b[8], c[4];
    for (int l = 0; l < 8; ++l) b[l] = (acc[0][l] + acc[2][l]) + (acc[1][l] + acc[3][l]);
    for (int k = 0; k < 4; ++k) c[k] = b[k] + b[k + 4];
    return (c[0] + c[1]) + (c[2] + c[3]);
}

float model_dot_f32(int n, const float * x, const float * y) {
    const int np = n & ~31;
    float sum = np > 0 ? fused_part(np, x, y) : 0.0f;
    for (int i = np; i < n; ++i) {
        const float p = x[i] * y[i];
        sum = sum + p;
    }
    return sum;
}

float model_dot_f16(int n, const uint16_t * x, const uint16_t * y) {
    std::vector<float> xf(static_cast<size_t>(n)), yf(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        xf[i] = lectern::core::fp16_to_fp32(x[i]);
        yf[i] = lectern::core::fp16_to_fp32(y[i]);
    }
    const int np = n & ~31;
    const float vec = np > 0 ? fused_part(np, xf.data(), yf.data()) : 0.0f;
    if (np == n) return vec;
    double sum = vec;
    for (int i = np; i < n; ++i) sum += double(xf[i] * yf[i]);
    return float(sum);
}

TEST(V3Vec, DotProductsFollowTheirLaneOrder) {
    const auto x = random_row(300, 1), y = random_row(300, 2);
    const auto xh = halves(x), yh = halves(y);
    for (int n : {0, 1, 7, 31, 32, 33, 64, 95, 96, 257, 300}) {
        float s = -1.0f;
        ggml_v3_vec_dot_f32(n, &s, x.data(), y.data());
        EXPECT_TRUE(bits_equal(s, model_dot_f32(n, x.data(), y.data()))) << "f32 n=" << n;
        s = -1.0f;
        ggml_v3_vec_dot_f16(n, &s, xh.data(), yh.data());
        EXPECT_TRUE(bits_equal(s, model_dot_f16(n, xh.data(), yh.data()))) << "f16 n=" << n;
    }
    // The traits slots of f32 and f16 are these products.
    EXPECT_EQ(ggml_v3_internal_get_type_traits(GGML_V3_TYPE_F32).vec_dot, ggml_v3_vec_dot_f32);
    EXPECT_EQ(ggml_v3_internal_get_type_traits(GGML_V3_TYPE_F16).vec_dot, ggml_v3_vec_dot_f16);
}

TEST(V3Vec, ScaleAndMultiplyAdds) {
    // 32 rows 64 floats apart, each read up to 80 long: the last row needs 80 floats of its own.
    const auto x = random_row(64 * 31 + 80, 3), v = random_row(64, 4), y0 = random_row(80, 5);
    for (int n : {0, 1, 3, 8, 12, 33, 40, 75}) {
        SCOPED_TRACE(n);
        // Scaling: one rounding per element, whatever the group an element falls in.
        std::vector<float> y = y0;
        ggml_v3_vec_scale_f32(n, y.data(), 0.37f);
        for (int i = 0; i < 80; ++i) EXPECT_TRUE(bits_equal(y[i], i < n ? y0[i] * 0.37f : y0[i])) << i;

        // One row: fused below n & ~31, multiply-then-add above.
        y = y0;
        ggml_v3_vec_mad_f32(n, y.data(), x.data(), v[0]);
        for (int i = 0; i < 80; ++i) {
            const float want = i >= n ? y0[i] : i < (n & ~31) ? std::fma(x[i], v[0], y0[i]) : y0[i] + x[i] * v[0];
            EXPECT_TRUE(bits_equal(y[i], want)) << i;
        }

        // 32 rows of stride 64 floats and scalars of stride 2 floats, rows in order per element.
        y = y0;
        ggml_v3_vec_mad_f32_unroll(n, 64 * sizeof(float), 2 * sizeof(float), y.data(), x.data(), v.data());
        for (int i = 0; i < 80; ++i) {
            float want = y0[i];
            if (i < n) {
                for (int k = 0; k < GGML_V3_VEC_MAD_UNROLL; ++k) {
                    const float xk = x[size_t(k) * 64 + i], vk = v[size_t(k) * 2];
                    want = i < (n & ~31) ? std::fma(xk, vk, want) : want + xk * vk;
                }
            }
            EXPECT_TRUE(bits_equal(y[i], want)) << i;
        }
    }
}

TEST(V3Vec, HalfRows) {
    ggml_v3_free(ggml_v3_init({1 << 16, nullptr, false}));
    // Rounding to nearest, ties to even, overflow to infinity.
    const struct {
        float v;
        uint16_t h;
    } cases[] = {{65520.0f, 0x7c00}, {65504.0f, 0x7bff}, {1.0f + std::ldexp(1.0f, -11), 0x3c00},
                 {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02}, {-0.0f, 0x8000}, {std::ldexp(1.0f, -24), 0x0001},
                 {std::ldexp(1.0f, -26), 0x0000}, {-1e6f, 0xfc00}};
    for (const auto & c : cases) {
        ggml_v3_fp16_t out[1] = {0x1234};
        ggml_v3_fp32_to_fp16_row(&c.v, out, 1);
        EXPECT_EQ(out[0], c.h) << c.v;
    }
    // Every length converts each value as alone: the 8-wide, 4-wide and single paths agree, and
    // nothing past n is written.
    const auto x = random_row(40, 6);
    for (int n = 0; n <= 21; ++n) {
        std::vector<ggml_v3_fp16_t> out(24, 0xBEEF);
        ggml_v3_fp32_to_fp16_row(x.data(), out.data(), n);
        for (int i = 0; i < 24; ++i) {
            EXPECT_EQ(out[i], i < n ? lectern::core::fp32_to_fp16(x[i]) : 0xBEEF) << n << " " << i;
        }
    }
    // Widening: every pattern gives the table's exact value; n = 0 writes nothing.
    std::vector<ggml_v3_fp16_t> all(1 << 16);
    for (uint32_t i = 0; i < all.size(); ++i) all[i] = ggml_v3_fp16_t(i);
    std::vector<float> wide(all.size());
    ggml_v3_fp16_to_fp32_row(all.data(), wide.data(), int(all.size()));
    EXPECT_EQ(std::memcmp(wide.data(), ggml_v3_table_f32_f16, sizeof ggml_v3_table_f32_f16), 0);
    float untouched = 3.0f;
    ggml_v3_fp16_to_fp32_row(all.data(), &untouched, 0);
    EXPECT_EQ(untouched, 3.0f);
}

// The YaRN angle, written out from its definition.
void model_yarn(float theta_extrap, float freq_scale, const float corr[2], int i0, float ext_factor, float mscale,
                float * c, float * s) {
    const float theta_interp = freq_scale * theta_extrap;
    float theta = theta_interp;
    if (ext_factor != 0.0f) {
        const float y = (float(i0 / 2) - corr[0]) / std::max(0.001f, corr[1] - corr[0]);
        const float ramp = 1.0f - std::min(1.0f, std::max(0.0f, y));
        const float mix = ramp * ext_factor;
        theta = theta_interp * (1.0f - mix) + theta_extrap * mix;
        mscale = mscale * (1.0f + 0.1f * std::log(1.0f / freq_scale));
    }
    *c = std::cos(theta) * mscale;
    *s = std::sin(theta) * mscale;
}

TEST(V3Vec, RopeYarn) {
    const struct {
        float theta, freq_scale, corr0, corr1;
        int i0;
        float ext_factor, mscale;
    } cases[] = {
        {3.0f, 0.25f, 4.0f, 20.0f, 10, 0.0f, 1.0f},   // no ramp, no logarithm
        {3.0f, 0.25f, 4.0f, 20.0f, 2, 1.0f, 1.0f},    // below the ramp: all extrapolation
        {3.0f, 0.25f, 4.0f, 20.0f, 24, 1.0f, 0.9f},   // on the ramp
        {3.0f, 0.25f, 4.0f, 20.0f, 60, 0.5f, 1.0f},   // past the ramp: all interpolation
        {1.5f, 0.5f, 8.0f, 8.0f, 17, 1.0f, 1.0f},     // an empty range divides by 0.001
        {1.5f, 0.5f, 9.0f, 8.0f, 16, 1.0f, 1.0f},
    };
    for (const auto & t : cases) {
        const float corr[2] = {t.corr0, t.corr1};
        float c, s, mc, ms;
        ggml_v3_rope_yarn(t.theta, t.freq_scale, corr, t.i0, t.ext_factor, t.mscale, &c, &s);
        model_yarn(t.theta, t.freq_scale, corr, t.i0, t.ext_factor, t.mscale, &mc, &ms);
        EXPECT_TRUE(bits_equal(c, mc) && bits_equal(s, ms)) << t.i0 << ": " << c << " " << mc << ", " << s << " " << ms;
    }
    float c, s;
    const float corr[2] = {0, 1};
    ggml_v3_rope_yarn(2.0f, 0.5f, corr, 0, 0.0f, 2.0f, &c, &s);
    EXPECT_EQ(c, std::cos(1.0f) * 2.0f);
    EXPECT_EQ(s, std::sin(1.0f) * 2.0f);
}

}  // namespace
