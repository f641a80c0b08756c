// The RMS norm's mean of squares where the policy adds them in index order: the float it gives
// is, bit for bit, the plain loop's, including rows whose mean lies next to a float rounding
// boundary, where the sum in lanes alone would round the other way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/kernels/norm.h"
#include "core/vec.h"

namespace {

namespace kn = lectern::kernels;

// The plain loop: squares in f32, added in double in index order.
float plain_mean(const std::vector<float> & x) {
    double s = 0.0;
    for (float v : x) s += (double)(v * v);
    return (float)(s / (double)x.size());
}

uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

// A row whose exact sum of squares is within about 2^-53 of its length times the midpoint
// between two floats: random values, then two more chosen so that their squares make up the rest,
// the second from what the first leaves.
std::vector<float> near_midpoint(std::mt19937 & rng, int n) {
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> x((size_t)n - 2);
    for (float & v : x) v = u(rng);
    long double s = 0;
    for (float v : x) s += (long double)(v * v);
    const float m = (float)(s / n);
    const long double mid = ((long double)m + (long double)std::nextafter(m, 2 * m + 1)) / 2;
    long double rest = mid * n - s;
    float a = std::sqrt((float)rest);
    while (rest - (long double)(a * a) < 0) a = std::nextafter(a, 0.0f);
    rest -= (long double)(a * a);
    x.push_back(a);
    x.push_back(std::sqrt((float)rest));
    return x;
}

TEST(RmsMeanInOrder, EqualsThePlainLoopOnEveryRow) {
    std::mt19937 rng(17);
    std::vector<std::vector<float>> rows;
    // Lengths around the eight-wide steps and model widths; values of one scale, of scales
    // 2^-60 .. 2^60 in one row, all zero, with an infinity, with a NaN, with squares beyond f32
    // and with subnormal squares.
    for (int n : {1, 7, 8, 13, 768, 2048, 5003}) {
        std::uniform_real_distribution<float> u(-1.0f, 1.0f), e(-60.0f, 60.0f);
        std::vector<float> one(n), wide(n), zero(n, 0.0f);
        for (int i = 0; i < n; ++i) {
            one[i] = u(rng);
            wide[i] = u(rng) * std::exp2(std::round(e(rng)));
        }
        rows.push_back(one);
        rows.push_back(wide);
        rows.push_back(zero);
        std::vector<float> r = one;
        r[n / 2] = std::numeric_limits<float>::infinity();
        rows.push_back(r);
        r[n / 2] = std::numeric_limits<float>::quiet_NaN();
        rows.push_back(r);
        r[n / 2] = 3e19f;
        rows.push_back(r);
        for (float & v : r) v = 1e-30f * u(rng);
        rows.push_back(r);
    }
    for (const auto & x : rows) {
        const float got = kn::norm_detail::rms_mean_in_order(x.data(), (int64_t)x.size());
        ASSERT_EQ(bits(got), bits(plain_mean(x))) << "length " << x.size();
    }
}

TEST(RmsMeanInOrder, RowsNextToARoundingBoundaryTakeTheInOrderSum) {
    std::mt19937 rng(5);
    bool lanes_differ = false;
    for (int n : {768, 2048, 4096}) {
        for (int k = 0; k < 300; ++k) {
            const std::vector<float> x = near_midpoint(rng, n);
            const float want = plain_mean(x);
            const float lanes = (float)(lectern::vec::sum_sq_f64_lanes(x.data(), n) / (double)n);
            lanes_differ = lanes_differ || bits(lanes) != bits(want);
            ASSERT_EQ(bits(kn::norm_detail::rms_mean_in_order(x.data(), n)), bits(want))
                << "length " << n << " row " << k;
        }
    }
    // The rows are close enough to their boundaries that the lane sum alone gets some wrong.
    EXPECT_TRUE(lanes_differ);
}

}  // namespace
