// Cross-entropy loss kernels against a scalar reference in double and the known values of
// small cases.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "autodiff_util.h"
#include "ggml/cpu/ops.h"
#include "ggml/ggml-impl.h"

namespace {

using adt::Ctx;

// The eps-shifted softmax of one row, in double.
std::vector<double> ref_probs(const float * s, int n) {
    // Subtracting the row maximum keeps the exponents at or below zero, so exp can't overflow. At
    // least one logit must be finite; otherwise sum is zero and the division yields NaN.
    double mx = -INFINITY;
    for (int i = 0; i < n; ++i) mx = std::max(mx, (double) s[i]);
    std::vector<double> p(n);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        p[i] = s[i] == -INFINITY ? 0.0 : std::exp((double) s[i] - mx);
        sum += p[i];
    }
    // The shift gives even a zero probability a logarithm of ln(1e-9), about -20.7, instead of
    // minus infinity.
    for (int i = 0; i < n; ++i) p[i] = p[i] * (1.0 - 1e-9) / sum + 1e-9;
    return p;
}

// Reads both tensors as dense f32 rows straight from memory, so a target that is itself a graph
// result must have been computed first. Returns the mean over rows.
double ref_loss(const ggml_tensor * logits, const ggml_tensor * target) {
    const int nc = (int) logits->ne[0];
    const int nr = (int) ggml_nrows(logits);
    double total = 0.0;
    for (int r = 0; r < nr; ++r) {
        const float * s = static_cast<const float *>(logits->data) + (size_t) r * nc;
        const float * t = static_cast<const float *>(target->data) + (size_t) r * nc;
        const std::vector<double> p = ref_probs(s, nc);
        for (int i = 0; i < nc; ++i) total += std::log(p[i]) * t[i];
    }
    return -total / nr;
}

float loss_of(Ctx & ctx, ggml_tensor * logits, ggml_tensor * target, int n_threads) {
    ggml_tensor * f = ggml_cross_entropy_loss(ctx, logits, target);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, f);
    adt::compute(g, n_threads);
    return ggml_get_f32_1d(f, 0);
}

// Values run along a row first: {-INFINITY, 1, 2, 0, 1, 2} with nc = 3 gives two rows of three. v
// must hold exactly nc * nr values.
ggml_tensor * rows(Ctx & ctx, int nc, int nr, std::vector<float> v) {
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, nc, nr);
    for (size_t i = 0; i < v.size(); ++i) ggml_set_f32_1d(t, (int) i, v[i]);
    return t;
}

TEST(CrossEntropyLoss, KnownValues) {
    Ctx ctx;
    // two equal logits: each shifted probability is 0.5 * 0.999999999 + 1e-9
    const float p = (float) (0.999999999 / 2.0) + 1e-9f;
    EXPECT_NEAR(loss_of(ctx, rows(ctx, 2, 1, {0, 0}), rows(ctx, 2, 1, {1, 0}), 1), -std::log(p), 1e-6);
    EXPECT_NEAR(loss_of(ctx, rows(ctx, 2, 1, {0, 0}), rows(ctx, 2, 1, {1, 0}), 1), std::log(2.0), 1e-6);

    // a logit of minus infinity gets probability eps: weight w on it adds about -ln(1e-9) w / nr
    const float w = 0.25f;
    ggml_tensor * logits = rows(ctx, 3, 2, {-INFINITY, 1, 2, 0, 1, 2});
    ggml_tensor * target = rows(ctx, 3, 2, {w, 0, 1 - w, 0, 0, 1});
    const float with_inf = loss_of(ctx, logits, target, 2);
    EXPECT_TRUE(std::isfinite(with_inf));
    EXPECT_NEAR(with_inf, ref_loss(logits, target), 1e-5);
    // The minus-infinity logit alone adds 20.72 * 0.25 / 2, about 2.59, and the other weighted
    // terms are positive.
    EXPECT_GT(with_inf, -std::log(1e-9) * w / 2);
}

TEST(CrossEntropyLoss, MatchesReferenceOnAnyThreadCount) {
    Ctx ctx;
    // Thirteen rows don't divide evenly among 3 or 8 threads, so the shares of the threads differ.
    const int nc = 37, nr = 13;
    ggml_tensor * logits = ctx.random({nc, nr}, 0.0f, 4.0f);
    ggml_tensor * target = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, nc, nr);
    std::mt19937 rng(3);
    for (int r = 0; r < nr; ++r) {
        std::vector<float> t(nc);
        float sum = 0;
        for (float & v : t) sum += (v = std::uniform_real_distribution<float>(0, 1)(rng));
        for (int i = 0; i < nc; ++i) ggml_set_f32_1d(target, r * nc + i, t[i] / sum);
    }
    const double want = ref_loss(logits, target);
    for (int nth : {1, 3, 8}) {
        EXPECT_NEAR(loss_of(ctx, logits, target, nth), want, 1e-5 * std::fabs(want)) << nth << " threads";
    }
}

TEST(CrossEntropyLossBack, MatchesReferenceAndRowsSumToZero) {
    Ctx ctx;
    const int nc = 9, nr = 5;
    ggml_tensor * logits = ctx.random({nc, nr}, 0.0f, 3.0f);
    ggml_tensor * target = ggml_soft_max(ctx, ctx.random({nc, nr}));
    ggml_tensor * d = ggml_new_f32(ctx, 1.5f);
    ggml_tensor * back = ggml_cross_entropy_loss_back(ctx, logits, target, d);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, back);
    // Has to run before the comparison, since target is a softmax node of the same graph and has
    // no values until then.
    adt::compute(g, 3);

    for (int r = 0; r < nr; ++r) {
        const float * s = static_cast<const float *>(logits->data) + r * nc;
        const std::vector<double> p = ref_probs(s, nc);
        double row = 0;
        for (int i = 0; i < nc; ++i) {
            // The softmax gradient p - t, scaled by the upstream 1.5 and the mean's 1 / nr: p =
            // 0.3 and t = 0.1 give 0.2 * 1.5 / 5 = 0.06.
            const double want = (p[i] - ggml_get_f32_1d(target, r * nc + i)) * 1.5 / nr;
            const float got = ggml_get_f32_1d(back, r * nc + i);
            EXPECT_NEAR(got, want, 1e-6) << "row " << r << " col " << i;
            row += got;
        }
        // p and t each sum to one over a row, up to the shift of 1e-9, so the differences cancel.
        EXPECT_NEAR(row, 0.0, 1e-6);
    }
}

TEST(CrossEntropyLossDeathTest, SmallWorkBufferStops) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    Ctx ctx;
    ggml_tensor * a = ctx.random({4, 2});
    ggml_tensor * f = ggml_cross_entropy_loss(ctx, a, ctx.random({4, 2}));
    // Two threads and 4 columns need 2 + 2 * 4 = 10 floats; this buffer has 9, one short of the
    // asserted minimum.
    std::vector<float> work(2 + 2 * 4 - 1);
    ggml_compute_params p = {GGML_TASK_INIT, 0, 2, work.size() * sizeof(float), work.data()};
    EXPECT_DEATH(ggml_cpu_cross_entropy_loss(&p, f), "params->wsize >= sizeof\\(float\\) \\* \\(nth \\+ nth \\* nc\\)");
}

}  // namespace
