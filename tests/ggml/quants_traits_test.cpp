// The type-traits slots of the quantized types reach the right block functions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ggml-quants.h"
#include "ggml.h"

namespace {

// Calls the quantizer, dequantizer and dot-product pointers found in the type traits and judges
// them by their numerical results, without building a graph. The first test quantizes a Gaussian
// row, bounds the round-trip error per format and then compares the dot product with one computed
// on the dequantized values. The second checks which slots are filled or empty for the activation
// types and the two IQ2 types, and decodes a hand-made record.
std::vector<float> gaussian(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (auto & x : v) x = dist(rng);
    return v;
}

struct Case {
    ggml_type type;
    double rel_rmse;  // round-trip bound of the format on Gaussian rows
};

const Case cases[] = {
    {GGML_TYPE_Q4_0, 0.12}, {GGML_TYPE_Q4_1, 0.10}, {GGML_TYPE_Q5_0, 0.06}, {GGML_TYPE_Q5_1, 0.05},
    {GGML_TYPE_Q8_0, 0.008}, {GGML_TYPE_Q2_K, 0.33}, {GGML_TYPE_Q3_K, 0.17}, {GGML_TYPE_Q4_K, 0.08},
    {GGML_TYPE_Q5_K, 0.04}, {GGML_TYPE_Q6_K, 0.02},
};

TEST(QuantsTraits, RoundTripAndDotThroughSlots) {
    const int n = 1024;
    const std::vector<float> x = gaussian(n, 1), a = gaussian(n, 2);
    for (const Case & c : cases) {
        const ggml_type_traits_t t = ggml_internal_get_type_traits(c.type);
        // The slots are called below, so an empty one must end the test here instead of being
        // called as a null pointer.
        ASSERT_TRUE(t.to_float && t.from_float && t.from_float_reference && t.vec_dot) << t.type_name;
        std::vector<uint8_t> q(ggml_row_size(c.type, n)), r(q.size());
        t.from_float(x.data(), q.data(), n);
        t.from_float_reference(x.data(), r.data(), n);
        // Q8_0 is exempt from byte equality between the two quantizers; its fast result is still
        // held to the round-trip bound below.
        if (c.type != GGML_TYPE_Q8_0) {
            EXPECT_EQ(std::memcmp(q.data(), r.data(), q.size()), 0) << t.type_name;
        }
        std::vector<float> y(n);
        t.to_float(q.data(), y.data(), n);
        double se = 0, sx = 0;
        for (int i = 0; i < n; ++i) {
            se += double(x[i] - y[i]) * (x[i] - y[i]);
            sx += double(x[i]) * x[i];
        }
        // The error is relative to the size of the signal. With sx near 1024, the Q4_0 bound of
        // 0.12 allows se up to about 0.0144 * 1024 = 14.7.
        EXPECT_LT(std::sqrt(se / sx), c.rel_rmse) << t.type_name;

        const ggml_type_traits_t at = ggml_internal_get_type_traits(t.vec_dot_type);
        ASSERT_TRUE(at.from_float) << t.type_name;
        std::vector<uint8_t> qa(ggml_row_size(t.vec_dot_type, n));
        at.from_float(a.data(), qa.data(), n);
        float s;
        t.vec_dot(n, &s, q.data(), qa.data());
        double ref = 0, mag = 0;
        for (int i = 0; i < n; ++i) {
            // The reference uses the dequantized y, not x, so the weights' own quantization error
            // drops out. mag adds absolute values, so terms that cancel in ref do not shrink the
            // tolerance.
            ref += double(y[i]) * a[i];
            mag += std::fabs(double(y[i]) * a[i]);
        }
        // Activation quantization error: about 1% of the magnitude of the terms at most.
        EXPECT_NEAR(s, ref, 0.01 * mag) << t.type_name;
    }
}

TEST(QuantsTraits, ActivationAndLatticeSlots) {
    const ggml_type_traits_t q81 = ggml_internal_get_type_traits(GGML_TYPE_Q8_1);
    EXPECT_TRUE(q81.from_float && q81.from_float_reference);
    // Joining the slots with || means that one filled slot is enough to fail.
    EXPECT_FALSE(q81.to_float || q81.vec_dot);
    const ggml_type_traits_t q8k = ggml_internal_get_type_traits(GGML_TYPE_Q8_K);
    EXPECT_TRUE(q8k.from_float);
    EXPECT_FALSE(q8k.to_float || q8k.from_float_reference || q8k.vec_dot);
    for (ggml_type type : {GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS}) {
        const ggml_type_traits_t t = ggml_internal_get_type_traits(type);
        EXPECT_TRUE(t.to_float && t.vec_dot) << t.type_name;
        EXPECT_FALSE(t.from_float || t.from_float_reference) << t.type_name;
        EXPECT_EQ(t.vec_dot_type, GGML_TYPE_Q8_K);
        // A record of zero codes with super-scale 1 holds 1.0 everywhere.
        std::vector<uint8_t> rec(t.type_size, 0);
        // The scale is a half-precision float stored low byte first: 0x3C00 is 1.0.
        rec[0] = 0x00;
        rec[1] = 0x3C;
        std::vector<float> y(256);
        t.to_float(rec.data(), y.data(), 256);
        for (float v : y) ASSERT_EQ(v, 1.0f);
    }
}

}  // namespace
