// Scale searches and the K-type quantizers and dequantizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/quants/blocks.h"
#include "core/quants/search.h"
#include "ggml-quants.h"
#include "quants_reference.h"

using namespace quants_ref;
using lectern::core::round_nearest_even;
using lectern::core::scale_error;
using lectern::core::search_scale_min;
using lectern::core::search_scale_positive;
using lectern::core::search_scale_signed;
using lectern::core::refine_scale_signed;

namespace {

// Sets up the search for 16 values with codes 0..3, weighting each error by the magnitude of its
// value. The fitted value is scale * code - offset.
float search_min_q2(const float * x, uint8_t * codes, float * offset) {
    float w[16];
    for (int i = 0; i < 16; ++i) w[i] = std::fabs(x[i]);
    return search_scale_min(16, 3, x, w, codes, offset, -0.5f, 0.1f, 15, scale_error::absolute);
}

}  // namespace

TEST(QuantsSearch, SignedEdgeCases) {
    float x[16] = {};
    uint8_t codes[16];
    // Values this small count as an empty group in the signed search, which returns scale 0 and
    // zero codes.
    std::fill(x, x + 16, 1e-31f);
    EXPECT_EQ(search_scale_signed(16, 4, x, codes, nullptr), 0.0f);
    for (uint8_t c : codes) EXPECT_EQ(c, 0);
    // The refining form treats tiny values normally; only an exactly zero group is empty.
    EXPECT_NE(refine_scale_signed(x, codes), 0.0f);
    std::fill(x, x + 16, 0.0f);
    EXPECT_EQ(refine_scale_signed(x, codes), 0.0f);
    for (uint8_t c : codes) EXPECT_EQ(c, 0);

    // The other 15 values are still zero from the fill above. The largest magnitude is mapped to
    // signed code -4, so the scale is 1 / -4 = -0.25. Stored codes have 4 added: -4 is stored as 0
    // and a zero value as 4.
    x[0] = 1.0f;
    EXPECT_EQ(search_scale_signed(16, 4, x, codes, nullptr), -0.25f);
    EXPECT_EQ(codes[0], 0);  // signed code -4
    for (int i = 1; i < 16; ++i) EXPECT_EQ(codes[i], 4);

    float y[16] = {};
    // Two values tie in magnitude with opposite signs. The earlier one decides the sign of the
    // scale, and a positive maximum on the negative end code makes it negative.
    y[2] = 3.0f;
    y[9] = -3.0f;
    y[5] = 1.0f;
    EXPECT_LT(search_scale_signed(16, 4, y, codes, nullptr), 0.0f);  // max is the earlier +3
    EXPECT_LT(refine_scale_signed(y, codes), 0.0f);
}

// The signed search maximizes sumlx^2 / suml2 over its trial set: no trial scale does better
// than the codes it returns.
TEST(QuantsSearch, SignedResultBeatsEveryTrial) {
    for (uint32_t seed = 0; seed < 50; ++seed) {
        std::vector<float> x = random_row(16, seed);
        uint8_t codes[16];
        const int nmax = 32;
        const float scale = search_scale_signed(16, nmax, x.data(), codes, nullptr);
        double sumlx = 0, suml2 = 0;
        for (int i = 0; i < 16; ++i) {
            // Removes the stored offset of 32 and weights by x squared, which is the weighting
            // checked here for a call with a null weight pointer.
            const double l = codes[i] - nmax, w = double(x[i]) * x[i];
            sumlx += w * x[i] * l;
            suml2 += w * l * l;
        }
        // For fixed codes the best least-squares scale is sumlx / suml2, so the returned scale
        // must match its own codes.
        EXPECT_NEAR(scale, sumlx / suml2, 1e-5 * std::fabs(scale));
        // With that scale the weighted error is a constant minus this quotient, so a larger
        // quotient means a smaller error.
        const double best = sumlx * sumlx / suml2;
        float max = 0, amax = 0;
        // The strict comparison keeps the first of equal magnitudes, the same tie rule as in the
        // edge cases above.
        for (float v : x) if (std::fabs(v) > amax) { amax = std::fabs(v); max = v; }
        for (int t = -9; t <= 9; ++t) {
            // Trial 0 maps the maximum to exactly -32; the others shift that target in steps of
            // 0.1, from -31.1 to -32.9. Codes beyond the range are clamped to -32..31.
            const float is = -(0.1f * t + nmax) / max;
            double lx = 0, l2 = 0;
            for (int i = 0; i < 16; ++i) {
                const int l = std::min(nmax - 1, std::max(-nmax, round_nearest_even(is * x[i])));
                const double w = double(x[i]) * x[i];
                lx += w * x[i] * l;
                l2 += w * l * l;
            }
            // The slack covers the difference between the search's float arithmetic and the double
            // sums here.
            EXPECT_LE(lx * lx / l2, best * (1 + 1e-5)) << seed << " " << t;
        }
    }
}

TEST(QuantsSearch, MinEdgeCases) {
    float x[16];
    uint8_t codes[16];
    float offset = -1;
    // A constant negative group has no spread: the scale is 0 and the offset, which is subtracted
    // on decoding, is the negated minimum 2.
    std::fill(x, x + 16, -2.0f);
    EXPECT_EQ(search_min_q2(x, codes, &offset), 0.0f);
    EXPECT_EQ(offset, 2.0f);
    for (uint8_t c : codes) EXPECT_EQ(c, 0);

    // For positive data the minimum is taken as 0, so the offset is 0 and the value 2 gets the top
    // code 3 with scale 2 / 3.
    std::fill(x, x + 16, 2.0f);
    EXPECT_FLOAT_EQ(search_min_q2(x, codes, &offset), 2.0f / 3.0f);
    EXPECT_EQ(offset, 0.0f);
    for (uint8_t c : codes) EXPECT_EQ(c, 3);

    // The values 0..3 coincide with the codes, so the exact fit has scale 1 and offset 0.
    for (int i = 0; i < 16; ++i) x[i] = float(i % 4);
    EXPECT_EQ(search_min_q2(x, codes, &offset), 1.0f);
    EXPECT_EQ(offset, 0.0f);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(codes[i], i % 4);
}

// The returned scale, offset and codes never do worse than the first guess (max - min) / nmax.
TEST(QuantsSearch, MinNeverWorseThanFirstGuess) {
    for (uint32_t seed = 0; seed < 50; ++seed) {
        std::vector<float> x = random_row(32, seed);
        float w[32];
        // The added 0.5 keeps the weights positive, so values near zero still count in the error.
        for (int i = 0; i < 32; ++i) w[i] = 0.5f + std::fabs(x[i]);
        uint8_t codes[32];
        float offset;
        const float scale = search_scale_min(32, 15, x.data(), w, codes, &offset, -1.0f, 0.1f, 20, scale_error::squared);
        EXPECT_GE(offset, 0.0f);
        float mn = *std::min_element(x.begin(), x.end()), mx = *std::max_element(x.begin(), x.end());
        // Mirrors the rule that the offset is not negative: a group of positive values starts its
        // range at 0.
        mn = std::min(mn, 0.0f);
        double err = 0, err0 = 0;
        for (int i = 0; i < 32; ++i) {
            ASSERT_LE(codes[i], 15);
            const double r = double(scale) * codes[i] - offset - x[i];
            err += w[i] * r * r;
            // First guess without refinement. For a range of -1..2 the step is 0.2, and x = 0 gets
            // code 5, which decodes to 5 * 0.2 - 1 = 0.
            const int l0 = std::min(15, std::max(0, round_nearest_even(15.0f / (mx - mn) * (x[i] - mn))));
            const double r0 = double((mx - mn) / 15.0f) * l0 + mn - x[i];
            err0 += w[i] * r0 * r0;
        }
        // Both errors are evaluated in double with the same weights, and the small factor allows
        // for float rounding inside the search.
        EXPECT_LE(err, err0 * (1 + 1e-5));
    }
}

TEST(QuantsSearch, PositiveEdgeCases) {
    float x[16] = {}, w[16];
    std::fill(w, w + 16, 1.0f);
    uint8_t codes[16];
    // An all-zero group must give scale 0 and zero codes even though the weights are non-zero.
    EXPECT_EQ(search_scale_positive(x, codes, w), 0.0f);
    for (uint8_t c : codes) EXPECT_EQ(c, 0);
    x[6] = 3.0f;
    // The single non-zero value takes the top code 15, so the scale is 3 / 15 = 0.2.
    EXPECT_FLOAT_EQ(search_scale_positive(x, codes, w), 0.2f);
    EXPECT_EQ(codes[6], 15);
    for (int i = 0; i < 16; ++i) {
        if (i != 6) { EXPECT_EQ(codes[i], 0); }
    }
}

// ---- K-type quantizers ----

namespace {

// One row per format, used by the tests that apply the same check to each K type. The size is that
// of one 256-value record.
struct KType {
    const char * name;
    size_t size;
    void (*quantize)(const float *, void *, int);
    void (*dequantize)(const void *, float *, int);
    double rel_rmse;  // bound on rms error / rms value for Gaussian rows
};

// Wraps a typed dequantizer in the void pointer signature that KType stores.
template <typename B, void (*F)(const B *, float *, int)>
void deq(const void * x, float * y, int k) { F(static_cast<const B *>(x), y, k); }

const KType ktypes[] = {
    {"q2_K", sizeof(block_q2_K), quantize_row_q2_K, deq<block_q2_K, dequantize_row_q2_K>, 0.33},
    {"q3_K", sizeof(block_q3_K), quantize_row_q3_K, deq<block_q3_K, dequantize_row_q3_K>, 0.17},
    {"q4_K", sizeof(block_q4_K), quantize_row_q4_K, deq<block_q4_K, dequantize_row_q4_K>, 0.08},
    {"q5_K", sizeof(block_q5_K), quantize_row_q5_K, deq<block_q5_K, dequantize_row_q5_K>, 0.04},
    {"q6_K", sizeof(block_q6_K), quantize_row_q6_K, deq<block_q6_K, dequantize_row_q6_K>, 0.02},
    {"q8_K", sizeof(block_q8_K), quantize_row_q8_K, deq<block_q8_K, dequantize_row_q8_K>, 0.0075},
};

}  // namespace

TEST(QuantsK, ZeroSuperBlocksDequantizeToZero) {
    std::vector<float> x(256, 0.0f), y(256, 1.0f);
    for (const auto & t : ktypes) {
        // The 0xEE filler exposes any byte that the quantizer leaves unwritten, just as the ones
        // in y expose missing output.
        std::vector<uint8_t> q(t.size, 0xEE);
        t.quantize(x.data(), q.data(), 256);
        // The byte check skips q3_K here; its fields are checked below on the reference quantizer.
        if (std::string(t.name) != "q3_K") {
            for (size_t i = 0; i < t.size; ++i) ASSERT_EQ(q[i], 0) << t.name << " byte " << i;
        }
        t.dequantize(q.data(), y.data(), 256);
        for (float v : y) ASSERT_EQ(v, 0.0f) << t.name;
    }
    block_q3_K b;
    quantize_row_q3_K_reference(x.data(), &b, 256);
    EXPECT_EQ(b.scale, 0);
    // Sub-scale bits of 0 mean u = 0, a signed scale of -32, not 0. The record still decodes to
    // zero because its super-scale is 0.
    for (uint8_t v : b.sub_scales) EXPECT_EQ(v, 0);
    for (uint8_t v : b.high_mask) EXPECT_EQ(v, 0);
    for (uint8_t v : b.codes) EXPECT_EQ(v, 0);
}

TEST(QuantsK, OneNonZeroSubBlock) {
    std::vector<float> x(256, 0.0f), y(256);
    std::vector<float> v = random_row(16, 4);
    std::copy(v.begin(), v.end(), x.begin() + 48);  // sub-block 3
    block_q3_K a;
    quantize_row_q3_K_reference(x.data(), &a, 256);
    for (int j = 0; j < 16; ++j) {
        // The stored sub-scale is biased by 32, so 32 is the signed scale 0 and the sub-block
        // decodes to zero whatever its codes are.
        if (j != 3) { EXPECT_EQ(u_q3_K(a, j), 32) << j; }
    }
    dequantize_row_q3_K(&a, y.data(), 256);
    for (int e = 0; e < 256; ++e) {
        if (e / 16 != 3) { ASSERT_EQ(y[e], 0.0f); }
    }
    block_q6_K b;
    quantize_row_q6_K_reference(x.data(), &b, 256);
    for (int j = 0; j < 16; ++j) {
        if (j != 3) { EXPECT_EQ(b.sub_scales[j], 0) << j; }
    }
    // The one non-zero sub-block necessarily has the largest scale, and that scale is mapped to
    // the end of the signed range.
    EXPECT_EQ(b.sub_scales[3], -128);
    dequantize_row_q6_K(&b, y.data(), 256);
    for (int e = 0; e < 256; ++e) {
        if (e / 16 != 3) { ASSERT_EQ(y[e], 0.0f); }
    }
}

TEST(QuantsK, Q2_KEqualPositiveValues) {
    const float v = 1.5f;
    std::vector<float> x(256, v), y(256);
    block_q2_K b;
    quantize_row_q2_K_reference(x.data(), &b, 256);
    // The values are positive, so the minimums are clamped to 0 and no offset scale is needed.
    EXPECT_EQ(b.min_scale, lectern::core::fp32_to_fp16(0.0f));
    // Each sub-block needs the scale 1.5 / 3 = 0.5 to reach its top code 3. As the largest scale
    // it gets sub-scale 15, so the super-scale is 0.5 / 15, rounded to half.
    EXPECT_EQ(b.scale, lectern::core::fp32_to_fp16((v / 3.0f) / 15.0f));
    for (uint8_t s : b.sub_scales) EXPECT_EQ(s, 15);
    for (int e = 0; e < 256; ++e) EXPECT_EQ(code_q2_K(b, e), 3);
    dequantize_row_q2_K(&b, y.data(), 256);
    // Rounding the super-scale to half costs at most about 0.0005 in relative terms, which fits
    // within this bound.
    for (float r : y) EXPECT_NEAR(r, v, v * 1e-3);
}

TEST(QuantsK, Q6_KScaleLimits) {
    std::vector<float> x(256, 0.0f);
    for (int i = 0; i < 16; ++i) {
        x[i] = (i % 3 - 1) * 2.0f;          // sub-block 0
        x[16 + i] = -x[i];                  // sub-block 1: the negated fit
    }
    // Both outliers keep the sub-blocks exact negatives of each other, so their fitted scales have
    // equal magnitude and opposite signs. The first becomes -128; the second would need +128,
    // which a signed byte cannot hold, and is clamped to 127.
    x[0] = 4.0f;
    x[16] = -4.0f;
    block_q6_K b;
    quantize_row_q6_K_reference(x.data(), &b, 256);
    EXPECT_EQ(b.sub_scales[0], -128);
    EXPECT_EQ(b.sub_scales[1], 127);
}

TEST(QuantsK, Q8_KScaleAndSums) {
    std::vector<float> x = random_row(512, 9);
    // Limiting the row to 2.5 makes the 2.54 set next the single largest magnitude of the first
    // super-block.
    for (auto & v : x) v = std::max(-2.5f, std::min(2.5f, v));
    x[77] = 2.54f;
    std::vector<block_q8_K> q(2);
    quantize_row_q8_K(x.data(), q.data(), 512);
    // Written as the reciprocal of the inverse scale to repeat the same float roundings; the
    // shorter -2.54f / 127 may differ in the last bit. The value is about -0.02.
    EXPECT_EQ(q[0].scale, 1.0f / (-127.0f / 2.54f));
    EXPECT_EQ(q[0].codes[77], -127);
    for (const auto & b : q) {
        for (int j = 0; j < 16; ++j) {
            int s = 0;
            for (int l = 0; l < 16; ++l) s += b.codes[16 * j + l];
            // The sums are over plain integer codes, without the scale. The dot models rely on
            // this for their minimum terms.
            EXPECT_EQ(b.block_sums[j], s);
        }
    }
}

// The vectorized activation quantizer writes the reference's records byte for byte.
TEST(QuantsK, FastQ8_KMatchesReference) {
    const int nb = 12;
    std::vector<float> x = random_row(256 * nb, 21, 3.0f);
    std::fill(x.begin() + 256, x.begin() + 512, 0.0f);          // an all-zero super-block
    x[512 + 10] = -9.0f;                                          // tied magnitudes: the first wins
    x[512 + 200] = 9.0f;
    x[768 + 3] = 9.0f;
    x[768 + 100] = -9.0f;
    for (int i = 0; i < 256; ++i) x[1024 + i] = float(i % 7) - 3.0f;  // exact halves after scaling
    // Very small magnitudes give very large inverse scales, another range in which both versions
    // must agree.
    std::vector<float> tiny = random_row(256, 5, 1e-20f);
    std::copy(tiny.begin(), tiny.end(), x.begin() + 1280);
    std::vector<block_q8_K> a(nb), b(nb);
    quantize_row_q8_K(x.data(), a.data(), int(x.size()));
    quantize_row_q8_K_reference(x.data(), b.data(), int(x.size()));
    // Compares raw bytes, so scales, codes and sums must all agree, including the sign of a zero
    // scale.
    for (int i = 0; i < nb; ++i) ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof a[i]), 0) << "super-block " << i;
    // In super-block 2 the -9 comes first and gets code -127, which makes the scale positive.
    // Super-block 3 has +9 first and so a negative scale.
    EXPECT_GT(b[2].scale, 0.0f);
    EXPECT_LT(b[3].scale, 0.0f);
}

TEST(QuantsK, WholeSuperBlocksOnly) {
    std::vector<float> x = random_row(600, 1);
    for (const auto & t : ktypes) {
        std::vector<uint8_t> q(2 * t.size, 0x5A);
        // 300 values contain one whole super-block, so the second record must keep its filler.
        t.quantize(x.data(), q.data(), 300);
        for (size_t i = t.size; i < q.size(); ++i) ASSERT_EQ(q[i], 0x5A) << t.name;
        std::vector<uint8_t> none(t.size, 0x5A);
        // One value short of a super-block must leave the output untouched.
        t.quantize(x.data(), none.data(), 255);
        for (uint8_t v : none) ASSERT_EQ(v, 0x5A) << t.name;
        std::vector<float> y(300, 7.0f);
        t.dequantize(q.data(), y.data(), 300);
        // The 44 trailing floats belong to no whole super-block and keep their old value.
        for (int i = 256; i < 300; ++i) ASSERT_EQ(y[i], 7.0f) << t.name;
    }
}

TEST(QuantsK, RoundTripError) {
    const int n = 256 * 32;
    for (uint32_t seed = 0; seed < 3; ++seed) {
        // The last seed uses a spread of 100; the same limits must hold because the error is
        // measured relative to the row.
        std::vector<float> x = random_row(n, 40 + seed, seed == 2 ? 100.0f : 1.0f);
        std::vector<float> y(n);
        for (const auto & t : ktypes) {
            std::vector<uint8_t> q(n / 256 * t.size);
            t.quantize(x.data(), q.data(), n);
            t.dequantize(q.data(), y.data(), n);
            double se = 0, sx = 0;
            for (int i = 0; i < n; ++i) {
                se += double(x[i] - y[i]) * (x[i] - y[i]);
                sx += double(x[i]) * x[i];
            }
            // Ratio of the rms error to the rms value: the q4_K limit of 0.08 allows an error of 8
            // percent.
            EXPECT_LT(std::sqrt(se / sx), t.rel_rmse) << t.name;
        }
    }
}

// Every stored code is the one the stored (half-rounded) scales imply.
TEST(QuantsK, CodesFollowStoredScales) {
    const int nb = 16, n = 256 * nb;
    std::vector<float> x = random_row(n, 123);
    // A super-block without negative values covers the case in which the minimums are clamped to
    // 0.
    for (int i = 0; i < 256; ++i) x[256 * 3 + i] = std::fabs(x[256 * 3 + i]);  // a positive super-block
    auto clampi = [](int v, int lo, int hi) { return std::min(hi, std::max(lo, v)); };
    {
        std::vector<block_q2_K> q(nb);
        quantize_row_q2_K_reference(x.data(), q.data(), n);
        for (int i = 0; i < nb; ++i) {
            // Uses the scales as decoded from the record. Codes left over from the unrounded
            // scales of the search could differ near a rounding boundary, and the decoder sees the
            // stored ones.
            const float d = h2f(q[i].scale), dm = h2f(q[i].min_scale);
            for (int e = 0; e < 256; ++e) {
                const float ds = d * float(q[i].sub_scales[e / 16] & 15);
                // A zero step would divide by zero, and its codes have no effect on the scaled
                // part, so they are not constrained.
                if (ds == 0) continue;
                const float m = dm * float(q[i].sub_scales[e / 16] >> 4);
                // The minimum is added back before dividing: with ds = 0.5, m = 1 and x = 0.2 the
                // quotient is 2.4 and the code 2.
                ASSERT_EQ(code_q2_K(q[i], e), clampi(round_nearest_even((x[256 * i + e] + m) / ds), 0, 3));
            }
        }
    }
    {
        std::vector<block_q3_K> q(nb);
        quantize_row_q3_K_reference(x.data(), q.data(), n);
        for (int i = 0; i < nb; ++i) {
            for (int e = 0; e < 256; ++e) {
                const float ds = h2f(q[i].scale) * float(u_q3_K(q[i], e / 16) - 32);
                if (ds == 0) continue;
                // Clamping happens on the signed code and the bias of 4 comes afterwards, giving
                // stored codes 0..7.
                ASSERT_EQ(code_q3_K(q[i], e), clampi(round_nearest_even(x[256 * i + e] / ds), -4, 3) + 4);
            }
        }
    }
    {
        std::vector<block_q4_K> q(nb);
        std::vector<block_q5_K> r(nb);
        quantize_row_q4_K_reference(x.data(), q.data(), n);
        quantize_row_q5_K_reference(x.data(), r.data(), n);
        for (int i = 0; i < nb; ++i) {
            for (int e = 0; e < 256; ++e) {
                int s, m;
                // q4_K and q5_K share the packing of scales and minimums over sub-blocks of 32
                // values; they differ here in the top code, 15 against 31.
                scale_min_K(q[i].sub_scales, e / 32, s, m);
                float ds = h2f(q[i].scale) * float(s);
                if (ds != 0) {
                    const float dm = h2f(q[i].min_scale) * float(m);
                    ASSERT_EQ(code_q4_K(q[i], e), clampi(round_nearest_even((x[256 * i + e] + dm) / ds), 0, 15));
                }
                scale_min_K(r[i].sub_scales, e / 32, s, m);
                ds = h2f(r[i].scale) * float(s);
                if (ds != 0) {
                    const float dm = h2f(r[i].min_scale) * float(m);
                    ASSERT_EQ(code_q5_K(r[i], e), clampi(round_nearest_even((x[256 * i + e] + dm) / ds), 0, 31));
                }
            }
        }
    }
    {
        std::vector<block_q6_K> q(nb);
        quantize_row_q6_K_reference(x.data(), q.data(), n);
        for (int i = 0; i < nb; ++i) {
            for (int e = 0; e < 256; ++e) {
                const float ds = h2f(q[i].scale) * float(q[i].sub_scales[e / 16]);
                if (ds == 0) continue;
                // The sub-scale is signed, so ds can be negative; dividing by it then flips the
                // sign of the code, which is clamped to -32..31 before the bias of 32.
                ASSERT_EQ(code_q6_K(q[i], e), clampi(round_nearest_even(x[256 * i + e] / ds), -32, 31) + 32);
            }
        }
    }
}

TEST(QuantsK, HistogramStyleEntries) {
    std::vector<float> x = random_row(1024, 8);
    std::vector<block_q6_K> a(4), b(4);
    int64_t hist[16] = {};
    // The return value is the number of bytes written: 1024 values are 4 super-blocks of 210
    // bytes. The fourth argument is the row length.
    EXPECT_EQ(ggml_quantize_q6_K(x.data(), a.data(), 1024, 512, hist), 840u);
    quantize_row_q6_K_reference(x.data(), b.data(), 1024);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), 840), 0);
    for (int64_t h : hist) EXPECT_EQ(h, 0);
    // Reuses a as a byte buffer: two q4_K records need 2 * 144 = 288 of its 840 bytes. A null
    // histogram must be accepted.
    EXPECT_EQ(ggml_quantize_q4_K(x.data(), a.data(), 512, 256, nullptr), 288u);
}

TEST(QuantsK, ModelFileEntriesQuantizeRowByRow) {
    std::vector<float> x = random_row(3 * 512, 12);
    std::vector<block_q4_K> a(6), b(6);
    int64_t hist[16] = {};
    EXPECT_EQ(quantize_q4_K(x.data(), a.data(), 3, 512, hist, nullptr), 3u * 288u);
    // Repeats the call into the same buffer without a histogram; the comparison below therefore
    // checks the output of this second call.
    EXPECT_EQ(quantize_q4_K(x.data(), a.data(), 3, 512, nullptr, nullptr), 3u * 288u);
    for (int64_t h : hist) EXPECT_EQ(h, 0);
    quantize_row_q4_K_reference(x.data(), b.data(), 3 * 512);
    // Super-blocks are quantized independently when no importance data is passed, so three rows of
    // 512 must equal one run over 1536 values.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), 3 * 288), 0);
    std::vector<block_q6_K> c(4), d(4);
    EXPECT_EQ(quantize_q6_K(x.data(), c.data(), 2, 512, nullptr, nullptr), 2u * 420u);
    quantize_row_q6_K_reference(x.data(), d.data(), 1024);
    EXPECT_EQ(std::memcmp(c.data(), d.data(), 840), 0);
    // Zero rows must report zero bytes.
    EXPECT_EQ(quantize_q2_K(x.data(), c.data(), 0, 512, nullptr, nullptr), 0u);
}
