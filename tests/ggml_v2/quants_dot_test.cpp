// The nine dot-product pairings of the second generation in both layouts: bit for bit the
// kernels' stated rounding order, and within float rounding of the dot of the dequantized operands.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "quants_model.h"

namespace {

using namespace v2_model;

struct Pairing {
    ggml_v2_type type;
    bool unshuffled;
};

std::string pairing_name(const ::testing::TestParamInfo<Pairing> & info) {
    return std::string(type_name(info.param.type)) + (info.param.unshuffled ? "_unshuffled" : "_legacy");
}

const Pairing kPairings[] = {
    {GGML_V2_TYPE_Q4_0, false}, {GGML_V2_TYPE_Q4_1, false}, {GGML_V2_TYPE_Q4_2, false}, {GGML_V2_TYPE_Q4_3, false},
    {GGML_V2_TYPE_Q5_0, false}, {GGML_V2_TYPE_Q5_1, false}, {GGML_V2_TYPE_Q8_0, false}, {GGML_V2_TYPE_Q4_0, true},
    {GGML_V2_TYPE_Q4_1, true},  {GGML_V2_TYPE_Q5_0, true},  {GGML_V2_TYPE_Q5_1, true},  {GGML_V2_TYPE_Q8_0, true},
};

class V2QuantDot : public ::testing::TestWithParam<Pairing> {
protected:
    const ggml_v2_quantize_fns & fns() const { return table(GetParam().unshuffled, GetParam().type); }

    // Weight row x (quantize_row) and activation row y (quantize_row_dot) of n values.
    void quantize(const std::vector<float> & w, const std::vector<float> & a, std::vector<uint8_t> & x,
                  std::vector<uint8_t> & y) const {
        const int n = int(w.size());
        x.assign(row_bytes(GetParam().type, n), 0);
        y.assign(row_bytes(fns().vec_dot_type, n), 0);
        fns().quantize_row(w.data(), x.data(), n);
        fns().quantize_row_dot(a.data(), y.data(), n);
    }
};

TEST_P(V2QuantDot, MatchesTheRoundingOrderAndTheDequantizedDot) {
    const auto [type, unshuffled] = GetParam();
    for (int n : {32, 64, 96, 4096}) {
        SCOPED_TRACE(n);
        const std::vector<float> w = random_row(n, 100 + n), a = random_row(n, 200 + n, 2.0f);
        std::vector<uint8_t> x, y;
        quantize(w, a, x, y);
        float got = -1.0f;
        fns().vec_dot(n, &got, x.data(), y.data());
        const float want = model_dot(type, unshuffled, n, x.data(), y.data());
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " vs " << want;

        std::vector<float> xv(n);
        fns().dequantize_row(x.data(), xv.data(), n);
        const std::vector<double> yv = activation_values(fns().vec_dot_type, n, y.data());
        double ref = 0, mag = 0;
        for (int e = 0; e < n; ++e) {
            ref += double(xv[e]) * yv[e];
            mag += std::fabs(double(xv[e]) * yv[e]);
        }
        EXPECT_NEAR(got, ref, 2e-6 * mag + 1e-6) << "against the dequantized operands";
    }
}

// The largest codes against the largest activations: the byte products and their pair sums must
// not saturate.
TEST_P(V2QuantDot, ExtremeCodesDoNotSaturate) {
    const auto [type, unshuffled] = GetParam();
    const int n = 64;
    for (float sign : {1.0f, -1.0f}) {
        std::vector<float> w(n), a(n, 127.0f * sign);
        for (int e = 0; e < n; ++e) w[e] = e % 2 ? 8.0f : -8.0f;  // codes at both ends
        w[0] = -8.0f;
        std::vector<uint8_t> x, y;
        quantize(w, a, x, y);
        float got;
        fns().vec_dot(n, &got, x.data(), y.data());
        const float want = model_dot(type, unshuffled, n, x.data(), y.data());
        EXPECT_EQ(got, want);
        std::vector<float> xv(n);
        fns().dequantize_row(x.data(), xv.data(), n);
        // The minimum and the codes' terms cancel here: the bound is relative to their magnitude.
        double ref = 0, mag = 0;
        for (int e = 0; e < n; ++e) {
            ref += double(xv[e]) * a[e];
            mag += std::fabs(double(xv[e]) * a[e]);
        }
        EXPECT_NEAR(got, ref, 2e-6 * mag);
    }
}

INSTANTIATE_TEST_SUITE_P(TypesAndLayouts, V2QuantDot, ::testing::ValuesIn(kPairings), pairing_name);

// q4_3: each block of a pair brings its own scale and minimum, against the activation half sums.
TEST(V2QuantDotCases, Q4_3PairsUseEachBlocksMinimumWithItsHalfSum) {
    ggml_v2_block_q4_3 x[2];
    x[0].scale = lectern::core::fp32_to_fp16(0.0f);
    x[0].min = lectern::core::fp32_to_fp16(2.0f);
    x[1].scale = lectern::core::fp32_to_fp16(0.0f);
    x[1].min = lectern::core::fp32_to_fp16(-3.0f);
    std::memset(x[0].codes, 0x11, 8);
    std::memset(x[1].codes, 0x11, 8);
    ggml_v2_block_q8_1b y;
    y.scale = 1.0f;
    y.sum0 = 5.0f;
    y.sum1 = 7.0f;
    std::memset(y.codes, 1, 32);
    float s;
    ggml_v2_quantize_fns_legacy[GGML_V2_TYPE_Q4_3].vec_dot(32, &s, x, &y);
    EXPECT_EQ(s, 2.0f * 5.0f - 3.0f * 7.0f);
}

// Flipping the switch between two products changes the result for the same bytes.
TEST(V2QuantDotCases, TheSwitchChangesResultsWithoutTouchingBytes) {
    const bool saved = GetQuantsUnshuffled();
    const int n = 64;
    const std::vector<float> w = random_row(n, 1), a = random_row(n, 2);
    std::vector<uint8_t> x(row_bytes(GGML_V2_TYPE_Q4_0, n)), y(row_bytes(GGML_V2_TYPE_Q8_0, n));
    ggml_v2_quantize_fns_legacy[GGML_V2_TYPE_Q4_0].quantize_row(w.data(), x.data(), n);
    ggml_v2_quantize_fns_legacy[GGML_V2_TYPE_Q8_0].quantize_row(a.data(), y.data(), n);
    const std::vector<uint8_t> kept = x;
    float s[2];
    for (int u = 0; u < 2; ++u) {
        SetQuantsUnshuffled(u == 1);
        const ggml_v2_quantize_fns f = ggml_v2_active_quantize_fns(GGML_V2_TYPE_Q4_0);
        f.vec_dot(n, &s[u], x.data(), y.data());
        EXPECT_EQ(s[u], model_dot(GGML_V2_TYPE_Q4_0, u == 1, n, x.data(), y.data()));
    }
    SetQuantsUnshuffled(saved);
    EXPECT_NE(s[0], s[1]);
    EXPECT_EQ(x, kept);
}

}  // namespace
