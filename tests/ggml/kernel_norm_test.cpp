// Layer norm, RMS norm and its gradient, group norm, soft-max and its gradient, against plain
// double-precision references.
#include "kernel_harness.h"

#include "core/activations.h"

using namespace kt;

namespace {

using lectern::core::fp16_to_fp32;
using lectern::core::fp32_to_fp16;

// Relative tolerance of single-precision results computed from double sums: a few ulps.
constexpr double kRel = 4e-7 * 8;

// The allowed error is want times rel plus a fixed abs. With want = 2 and the defaults that is
// 6.4e-6 + 1e-7. The fixed part keeps a reference value near zero from demanding an almost exact
// match.
void expect_close(double got, double want, double rel = kRel, double abs = 1e-7) {
    EXPECT_NEAR(got, want, std::abs(want) * rel + abs);
}

// The parameter is the thread count handed to run, so the same checks repeat for each split of the
// rows.
class KernelNorm : public ::testing::TestWithParam<int> {};

TEST_P(KernelNorm, LayerAndRmsNormAgainstDouble) {
    const int nth = GetParam();
    Pool pool;
    ggml_tensor * x = pool.make(GGML_TYPE_F32, {67, 5, 3});
    // The range is not centred on zero, so leaving out the mean subtraction in the layer norm
    // would show up in the results.
    fill_random(x, 41, -3.0f, 5.0f);
    const float eps = 1e-5f;
    for (bool rms : {false, true}) {
        ggml_tensor * d = pool.node(rms ? GGML_OP_RMS_NORM : GGML_OP_NORM, GGML_TYPE_F32, {67, 5, 3}, {x});
        set_f(d, 0, eps);
        run(rms ? ggml_cpu_rms_norm : ggml_cpu_norm, d, nth);
        // The 5 x 3 outer dimensions are walked as 15 consecutive rows of 67 values, and each row
        // is normalised on its own.
        for (int r = 0; r < 15; ++r) {
            const float * xr = f32(x) + r * 67;
            double mean = 0.0, var = 0.0;
            for (int i = 0; i < 67; ++i) mean += xr[i];
            mean /= 67;
            // RMS norm averages the raw squares, layer norm the squared deviations. Both divide by
            // 67 rather than 66, and eps is added under the root, not to the result.
            for (int i = 0; i < 67; ++i) var += rms ? (double)xr[i] * xr[i] : (xr[i] - mean) * (xr[i] - mean);
            var /= 67;
            const double s = 1.0 / std::sqrt(var + eps);
            for (int i = 0; i < 67; ++i) expect_close(f32(d)[r * 67 + i], rms ? xr[i] * s : (xr[i] - mean) * s);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, KernelNorm, ::testing::Values(1, 2, 7));

TEST(KernelNorm, EpsMustBePositiveAndZeroRowStaysZero) {
    Pool pool;
    // x is not filled here: the test counts on pool.make handing out zeroed storage. A zero row is
    // scaled by 1 / sqrt(1e-6) = 1000 and must still come out as exact zeros, which eps makes
    // possible by keeping the divisor above zero.
    ggml_tensor * x = pool.make(GGML_TYPE_F32, {8, 2});
    ggml_tensor * d = pool.node(GGML_OP_RMS_NORM, GGML_TYPE_F32, {8, 2}, {x});
    set_f(d, 0, 1e-6f);
    run(ggml_cpu_rms_norm, d);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(f32(d)[i], 0.0f);
    set_f(d, 0, 0.0f);
    EXPECT_DEATH(run(ggml_cpu_rms_norm, d), assert_re("eps > 0.0f"));
    d->op = GGML_OP_NORM;
    set_f(d, 0, -1.0f);
    EXPECT_DEATH(run(ggml_cpu_norm, d), assert_re("eps > 0.0f"));
    ggml_tensor * h = pool.make(GGML_TYPE_F16, {8, 2});
    // eps is still -1 at this point, yet the expected message is the one for an unsupported type,
    // so the source type has to be refused before eps is examined.
    d->src[0] = h;
    EXPECT_DEATH(run(ggml_cpu_norm, d), assert_re("false"));
}

// The gradient of y = x / rms(x) against the closed form, and against central differences of the
// forward kernel.
TEST(KernelRmsNormBack, MatchesClosedFormAndFiniteDifferences) {
    Pool pool;
    const int n = 40;
    ggml_tensor * x = pool.make(GGML_TYPE_F32, {n, 3});
    ggml_tensor * dz = pool.make(GGML_TYPE_F32, {n, 3});
    fill_random(x, 42);
    fill_random(dz, 43);
    const float eps = 1e-3f;
    ggml_tensor * d = pool.node(GGML_OP_RMS_NORM_BACK, GGML_TYPE_F32, {n, 3}, {x, dz});
    set_f(d, 0, eps);
    run(ggml_cpu_rms_norm_back, d, 2);
    for (int r = 0; r < 3; ++r) {
        const float * xr = f32(x) + r * n;
        const float * gr = f32(dz) + r * n;
        double sxx = 0, sxg = 0;
        for (int i = 0; i < n; ++i) {
            sxx += (double)xr[i] * xr[i];
            sxg += (double)xr[i] * gr[i];
        }
        const double rrms = 1.0 / std::sqrt(sxx / n + eps);
        for (int i = 0; i < n; ++i) {
            // With r = rrms, the derivative of r by x_i is -r^3 * x_i / n. Summing dz_j * y_j
            // therefore gives r * (dz_i - x_i * sxg * r^2 / n), and r^2 / n equals 1 / (sxx + n *
            // eps), the divisor used here.
            const double want = (gr[i] - xr[i] * sxg / (sxx + n * eps)) * rrms;
            expect_close(f32(d)[r * n + i], want, 1e-5, 1e-6);
        }
    }
    // Finite differences on row 0: d/dx_i of sum_j dz_j * y_j.
    auto loss = [&](const std::vector<double> & xv) {
        // The loss works in double because a step of 1e-5 changes it so little that
        // single-precision rounding would swamp the difference.
        double s2 = 0;
        for (int j = 0; j < n; ++j) s2 += xv[j] * xv[j];
        const double inv = 1.0 / std::sqrt(s2 / n + eps);
        double l = 0;
        for (int j = 0; j < n; ++j) l += f32(dz)[j] * xv[j] * inv;
        return l;
    };
    std::vector<double> xv(f32(x), f32(x) + n);
    // Every seventh element is sampled (0, 7, ..., 35). a and b start from fresh copies each time,
    // so one coordinate moves at a time.
    for (int i = 0; i < n; i += 7) {
        const double h = 1e-5;
        std::vector<double> a = xv, b = xv;
        a[i] += h;
        b[i] -= h;
        EXPECT_NEAR(f32(d)[i], (loss(a) - loss(b)) / (2 * h), 1e-4);
    }
}

TEST(KernelGroupNorm, GroupsOfChannels) {
    struct Case {
        int channels, groups, nth;
    };
    // 10 channels in 4 groups leave a short last group, 3 channels in 4 groups leave an empty one,
    // and the last case has more threads than groups.
    for (const Case c : {Case{10, 4, 1}, Case{10, 4, 3}, Case{3, 4, 2}, Case{6, 2, 5}}) {
        Pool pool;
        ggml_tensor * x = pool.make(GGML_TYPE_F32, {5, 4, c.channels, 2});
        fill_random(x, 44, -2.0f, 3.0f);
        ggml_tensor * d = pool.node(GGML_OP_GROUP_NORM, GGML_TYPE_F32, {5, 4, c.channels, 2}, {x});
        // The marker value cannot be a genuine result: a normalised value among count values is at
        // most sqrt(count - 1) in size, and the largest group here has 60 values, so results stay
        // below 8.
        for (int64_t i = 0; i < nel(d); ++i) f32(d)[i] = 1234.0f;
        d->op_params[0] = c.groups;
        run(ggml_cpu_group_norm, d, c.nth);
        // Channels per group are rounded up. For 10 channels and 4 groups per is 3, giving
        // channels 0-2, 3-5, 6-8 and 9. For 3 channels and 4 groups per is 1, so group 3 starts at
        // channel 3 and is skipped below.
        const int per = (c.channels + c.groups - 1) / c.groups;
        for (int b = 0; b < 2; ++b) {
            for (int g = 0; g < c.groups; ++g) {
                const int c0 = g * per, c1 = std::min(c0 + per, c.channels);
                if (c1 <= c0) continue;
                // A group is one contiguous run of 5 x 4 planes, with statistics shared across its
                // channels but not across batch entries. For b = 1, c0 = 3 and 10 channels, first
                // is (10 + 3) * 20 = 260 and count is 60.
                const int64_t plane = 20, first = (b * c.channels + c0) * plane, count = (c1 - c0) * plane;
                double mean = 0, var = 0;
                for (int64_t i = 0; i < count; ++i) mean += f32(x)[first + i];
                mean /= count;
                for (int64_t i = 0; i < count; ++i) var += (f32(x)[first + i] - mean) * (f32(x)[first + i] - mean);
                var /= count;
                for (int64_t i = 0; i < count; ++i)
                    expect_close(f32(d)[first + i], (f32(x)[first + i] - mean) / std::sqrt(var + 1e-6), 1e-5, 1e-6);
            }
        }
        for (int64_t i = 0; i < nel(d); ++i) ASSERT_NE(f32(d)[i], 1234.0f) << "every channel is written";
    }
}

TEST(KernelGroupNorm, ZeroGroupsIsRefused) {
    Pool pool;
    ggml_tensor * x = pool.make(GGML_TYPE_F32, {4, 4, 4});
    ggml_tensor * d = pool.node(GGML_OP_GROUP_NORM, GGML_TYPE_F32, {4, 4, 4}, {x});
    // A group count of zero would leave the channels-per-group division without an answer, so the
    // kernel is expected to abort.
    d->op_params[0] = 0;
    EXPECT_DEATH(run(ggml_cpu_group_norm, d), assert_re("n_groups >= 1"));
}

// ---- SOFT_MAX ----

// Reference with the half-precision exponential the kernel uses, summed in double.
std::vector<float> soft_max_ref(const float * x, const float * m, int n, float scale) {
    std::vector<double> w(n);
    double mx = -INFINITY;
    for (int i = 0; i < n; ++i) {
        // The mask is added after scaling, so its values are not multiplied by scale.
        w[i] = (double)(x[i] * scale) + (m ? m[i] : 0.0);
        mx = std::max(mx, w[i]);
    }
    std::vector<double> e(n);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        // Subtracting the maximum makes the largest weight 1 and prevents overflow. Hidden entries
        // are tested first because in a fully hidden row mx is also -INFINITY and the subtraction
        // would give NaN. The exponential here is a full double one; kExpRel covers the gap to the
        // kernel.
        e[i] = w[i] == -INFINITY ? 0.0 : std::exp(w[i] - mx);
        sum += e[i];
    }
    std::vector<float> out(n);
    for (int i = 0; i < n; ++i) out[i] = (float)(sum > 0 ? e[i] / sum : 0.0);
    return out;
}

// Half-precision exponentials: each weight is within about 2^-10 (relative) of the exact one.
constexpr double kExpRel = 2.5e-3;

TEST(KernelSoftMax, MaskRowsRepeatOverHeadsAndThreadsAgree) {
    Pool pool;
    const int n_kv = 37, n_tok = 32, heads = 4;
    ggml_tensor * x = pool.make(GGML_TYPE_F32, {n_kv, n_tok, heads});
    ggml_tensor * mask = pool.make(GGML_TYPE_F32, {n_kv, n_tok});
    fill_random(x, 51, -4.0f, 4.0f);
    // Row r sees positions 0 to r + 3: row 0 sees four, row 31 sees 35 of the 37. Visible entries
    // carry small finite offsets, so a kernel that merely hid positions without adding the mask
    // would fail.
    for (int r = 0; r < n_tok; ++r)
        for (int k = 0; k < n_kv; ++k) f32(mask)[r * n_kv + k] = k > r + 3 ? -INFINITY : 0.25f * (k % 3);
    std::vector<uint8_t> first;
    for (int nth : {1, 3, 8}) {
        ggml_tensor * d = pool.node(GGML_OP_SOFT_MAX, GGML_TYPE_F32, {n_kv, n_tok, heads}, {x, mask});
        set_f(d, 0, 0.125f);
        run(ggml_cpu_soft_max, d, nth);
        for (int r = 0; r < n_tok * heads; ++r) {
            // The mask has no head dimension, so its rows repeat: output row 40 is token 8 of head
            // 1 and uses mask row 8.
            const auto want = soft_max_ref(f32(x) + r * n_kv, f32(mask) + (r % n_tok) * n_kv, n_kv, 0.125f);
            for (int k = 0; k < n_kv; ++k) {
                const float got = f32(d)[r * n_kv + k];
                // Visible weights cannot reach zero here: scaled scores lie within 0.5 of zero and
                // offsets are at most 0.5, so the exponent stays at or above -1.5. A zero
                // reference thus means a masked position.
                if (want[k] == 0.0f) {
                    ASSERT_EQ(got, 0.0f) << "masked positions are exactly zero";
                } else {
                    ASSERT_NEAR(got, want[k], want[k] * kExpRel) << r << "," << k;
                }
            }
        }
        // The single-thread run supplies the reference bytes, and the later runs must match them
        // exactly, not just within the tolerance.
        if (first.empty()) first = bytes_of(d);
        EXPECT_EQ(bytes_of(d), first) << nth;
    }
}

// Comparing bits lets two identical NaNs count as equal and tells -0 from +0, neither of which a
// float comparison does.
uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// The kernel's steps one value at a time: w = x * scale (+ mask), the maximum in index order, the
// half-precision exponential of w - max from the table, the sum in double, one scaling.
std::vector<float> soft_max_steps(const float * x, const float * m, int n, float scale) {
    std::vector<float> w(static_cast<size_t>(n)), y(static_cast<size_t>(n), 0.0f);
    float mx = -INFINITY;
    for (int i = 0; i < n; ++i) {
        w[i] = x[i] * scale;
        if (m != nullptr) w[i] = w[i] + m[i];
        // The order of the comparison matters for NaN. A NaN score makes the test false and
        // becomes mx; the next number also makes it false and replaces the NaN. Scores 1, NaN, 0.5
        // thus end with mx = 0.5, so the earlier 1 is forgotten. std::max would behave
        // differently.
        mx = (mx > w[i]) ? mx : w[i];
    }
    // With nothing visible the sum would be 0 and its reciprocal infinite, so the zeros y started
    // with are returned. A NaN maximum does not match this test and carries on.
    if (mx == -INFINITY) return y;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        // Hidden entries keep their 0 and skip the table. If mx is plus infinity, the infinite
        // score itself gives infinity minus infinity, a NaN that passes through the sum to the
        // whole row.
        if (w[i] == -INFINITY) continue;
        y[i] = fp16_to_fp32(lectern::core::exp_f16_entry(fp32_to_fp16(w[i] - mx)));
        sum += (double)y[i];
    }
    // The reciprocal is rounded to float once and then multiplied in. Dividing each weight by the
    // sum could round differently and break the bit comparison.
    const float inv = (float)(1.0 / sum);
    for (float & v : y) v *= inv;
    return y;
}

// Bit for bit the steps above, at row lengths around the eight-value vectors (the tail past the
// last whole vector takes the scale and the mask too), with and without a mask of hidden blocks.
TEST(KernelSoftMax, RowsGiveTheStepByStepBits) {
    for (int n : {1, 7, 8, 9, 37, 64, 4067}) {
        for (bool masked : {false, true}) {
            Pool pool;
            ggml_tensor * x = pool.make(GGML_TYPE_F32, {n, 4});
            ggml_tensor * mask = pool.make(GGML_TYPE_F32, {n, 2});
            fill_random(x, uint32_t(61 + n), -4.0f, 4.0f);
            for (int r = 0; r < 2; ++r) {
                // Row 0 hides positions 8 to 15, one whole vector of eight. The k > 0 condition
                // below keeps position 0 visible, without which row 1 would be fully hidden at n =
                // 1.
                for (int k = 0; k < n; ++k) {
                    // Hidden: whole vectors and odd positions past n / 2 (row 0), the last few (row 1).
                    const bool hidden = r == 0 ? (k / 8 == 1 || (k > n / 2 && k % 3 == 0)) : k > n - 4;
                    f32(mask)[r * n + k] = hidden && k > 0 ? -INFINITY : 0.5f * float(k % 5) - 1.0f;
                }
            }
            ggml_tensor * d = pool.node(GGML_OP_SOFT_MAX, GGML_TYPE_F32, {n, 4},
                                        masked ? std::initializer_list<ggml_tensor *>{x, mask}
                                               : std::initializer_list<ggml_tensor *>{x});
            set_f(d, 0, 0.3f);
            run(ggml_cpu_soft_max, d, 2);
            for (int r = 0; r < 4; ++r) {
                // Four score rows share two mask rows, so rows 2 and 3 reuse mask rows 0 and 1.
                const auto want = soft_max_steps(f32(x) + r * n, masked ? f32(mask) + (r % 2) * n : nullptr, n, 0.3f);
                for (int k = 0; k < n; ++k) {
                    ASSERT_EQ(bits_of(f32(d)[r * n + k]), bits_of(want[size_t(k)]))
                        << "n " << n << (masked ? " masked" : "") << " row " << r << " at " << k;
                }
            }
        }
    }
}

// Rows that decide how the weights are summed: a long row of equal scores (every weight exactly 1,
// so running sums that are not widened in time overflow), NaNs and infinities in the whole vectors
// while the maximum is still a number or is infinite, and a NaN only in the tail. Bit for bit the
// steps above, NaNs included.
TEST(KernelSoftMax, SumsOfEqualRowsAndOfRowsWithNaNsOrInfinitiesGiveTheStepByStepBits) {
    const float nan = std::nanf("");
    struct row_case {
        const char * name;
        int n;
        std::vector<std::pair<int, float>> set;  // positions given a value, over a random row
        bool equal;                              // every score 0.5 before the set values
    };
    // In the 37-long rows the tail is positions 32 to 36. A NaN at 3 is replaced as maximum by
    // later numbers but still spoils the sum; at 23 of 24 it is the last score and stays the
    // maximum. Equal scores give weights of 1, so the 4067 row sums to exactly 4067.
    const row_case cases[] = {
        {"equal scores, long", 4067, {}, true},
        {"equal scores, one vector past a widening", 8 * 64 + 8, {}, true},
        {"NaN in a vector, a number after it", 37, {{3, nan}}, false},
        {"NaN last in the vectors", 24, {{23, nan}}, false},
        {"plus infinity in a vector", 37, {{10, INFINITY}}, false},
        {"minus infinity in a vector", 37, {{10, -INFINITY}, {11, -INFINITY}}, false},
        {"NaN in the tail only", 37, {{34, nan}}, false},
    };
    for (const row_case & c : cases) {
        Pool pool;
        ggml_tensor * x = pool.make(GGML_TYPE_F32, {c.n, 1});
        fill_random(x, uint32_t(71 + c.n), -4.0f, 4.0f);
        for (int k = 0; k < c.n; ++k) {
            if (c.equal) f32(x)[k] = 0.5f;
        }
        // The special values go in last, so they override both the random and the equal scores.
        for (const auto & s : c.set) f32(x)[s.first] = s.second;
        ggml_tensor * d = pool.node(GGML_OP_SOFT_MAX, GGML_TYPE_F32, {c.n, 1}, {x});
        set_f(d, 0, 0.3f);
        run(ggml_cpu_soft_max, d, 2);
        const auto want = soft_max_steps(f32(x), nullptr, c.n, 0.3f);
        for (int k = 0; k < c.n; ++k) {
            ASSERT_EQ(bits_of(f32(d)[k]), bits_of(want[size_t(k)])) << c.name << " at " << k;
        }
    }
}

TEST(KernelSoftMax, KnownValuesAndFullyMaskedRow) {
    Pool pool;
    ggml_tensor * x = pool.make(GGML_TYPE_F32, {2, 3});
    // Three rows of two: equal scores, no visible score, and one visible score. Exact comparison
    // works because exp(0) is 1 and both 1/2 and 1/1 are exact in float.
    set_values(x, {0, 0, -INFINITY, -INFINITY, 3.0f, -INFINITY});
    ggml_tensor * d = pool.node(GGML_OP_SOFT_MAX, GGML_TYPE_F32, {2, 3}, {x});
    set_f(d, 0, 1.0f);
    run(ggml_cpu_soft_max, d, 2);
    EXPECT_EQ(f32(d)[0], 0.5f);
    EXPECT_EQ(f32(d)[1], 0.5f);
    EXPECT_EQ(f32(d)[2], 0.0f);  // a row with no finite score gives zeros, not NaN
    EXPECT_EQ(f32(d)[3], 0.0f);
    EXPECT_EQ(f32(d)[4], 1.0f);
    EXPECT_EQ(f32(d)[5], 0.0f);
}

TEST(KernelSoftMax, ExponentialsCarryHalfPrecision) {
    // -1 and -1 - 2^-13 round to the same half (spacing 2^-10 there): their weights are identical.
    Pool pool;
    ggml_tensor * x = pool.make(GGML_TYPE_F32, {3});
    set_values(x, {0.0f, -1.0f, -1.0f - 0.0001220703125f});
    ggml_tensor * d = pool.node(GGML_OP_SOFT_MAX, GGML_TYPE_F32, {3}, {x});
    set_f(d, 0, 1.0f);
    run(ggml_cpu_soft_max, d);
    EXPECT_EQ(f32(d)[1], f32(d)[2]);
    // e^-1 is rounded to half precision before use: 0.367879 becomes 1507 / 4096, about 0.367920.
    // The weights then sum to about 1.73584 and inv is about 0.57609.
    const float e1 = fp16_to_fp32(fp32_to_fp16(std::exp(-1.0f)));
    const float inv = (float)(1.0 / (1.0 + (double)e1 + (double)e1));
    EXPECT_EQ(f32(d)[0], inv);
    EXPECT_EQ(f32(d)[1], e1 * inv);
}

TEST(KernelSoftMax, HalfMaskIsRefused) {
    Pool pool;
    ggml_tensor * x = pool.make(GGML_TYPE_F32, {4, 2});
    ggml_tensor * m = pool.make(GGML_TYPE_F16, {4, 2});
    ggml_tensor * d = pool.node(GGML_OP_SOFT_MAX, GGML_TYPE_F32, {4, 2}, {x, m});
    set_f(d, 0, 1.0f);
    EXPECT_DEATH(run(ggml_cpu_soft_max, d), assert_re("mask == NULL || mask->type == GGML_TYPE_F32"));
}

TEST(KernelSoftMaxBack, MatchesJacobianProduct) {
    Pool pool;
    const int n = 45;
    ggml_tensor * dy = pool.make(GGML_TYPE_F32, {n, 4});
    ggml_tensor * y = pool.make(GGML_TYPE_F32, {n, 4});
    fill_random(dy, 52);
    fill_random(y, 53, 0.0f, 0.1f);
    for (int nth : {1, 3}) {
        ggml_tensor * d = pool.node(GGML_OP_SOFT_MAX_BACK, GGML_TYPE_F32, {n, 4}, {dy, y});
        run(ggml_cpu_soft_max_back, d, nth);
        for (int r = 0; r < 4; ++r) {
            double dot = 0;
            for (int i = 0; i < n; ++i) dot += (double)f32(y)[r * n + i] * f32(dy)[r * n + i];
            for (int k = 0; k < n; ++k) {
                // The soft-max Jacobian is diag(y) - y * y^T, so its product with dy needs just
                // one dot product per row. For y = {0.5, 0.5} and dy = {1, 0}, dot is 0.5 and the
                // result is {0.25, -0.25}. The formula takes y as given, so the random rows need
                // not sum to 1.
                const double want = f32(y)[r * n + k] * (f32(dy)[r * n + k] - dot);
                EXPECT_NEAR(f32(d)[r * n + k], want, 1e-6);
            }
        }
    }
    // Three rows in the destination against four in the sources must trip the shape assertion.
    ggml_tensor * bad = pool.node(GGML_OP_SOFT_MAX_BACK, GGML_TYPE_F32, {n, 3}, {dy, y});
    EXPECT_DEATH(run(ggml_cpu_soft_max_back, bad), assert_re("ggml_are_same_shape(src0, dst)"));
}

}  // namespace
