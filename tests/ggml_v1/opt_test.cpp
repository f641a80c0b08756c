// Optimisers of the v1 library: the defaults, L-BFGS and Adam on small functions with known
// minima, the refused and failed runs, v1's rounding of the dot products and Adam's moment
// updates, and the dot files of the default settings. Every test runs in a temporary working
// directory, where the dot files land.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ggml_v1.h"
#include "v1_test.h"

using namespace v1test;

namespace {

using T = ggml_v1_tensor;
using C = ggml_v1_context;

// Gives each test an empty directory of its own as working directory, since the optimiser writes
// its dot files under relative names.
class V1Opt : public testing::Test {
protected:
    void SetUp() override {
        // Saved before the change of directory, because TearDown needs it to get back.
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        dir_ = testing::TempDir() + "v1_opt_XXXXXX";
        // mkdtemp replaces the six X characters in place, so dir_ holds the real name afterwards.
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    // The order matters: the relative names resolve only while the temporary directory is current,
    // and rmdir removes only an empty directory. Most tests write no dot files, and the failed
    // removals are ignored.
    void TearDown() override {
        std::remove("opt-forward.dot");
        std::remove("opt-backward.dot");
        EXPECT_EQ(chdir(cwd_), 0);
        rmdir(dir_.c_str());
    }
    char cwd_[PATH_MAX];
    std::string dir_;
};

T * f32(C * ctx, const std::vector<float> & v) {
    T * t = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, (int)v.size());
    for (size_t i = 0; i < v.size(); ++i) ggml_v1_set_f32_1d(t, (int)i, v[i]);
    return t;
}

// A tensor the optimiser may change. ggml_v1_set_param also gives it the gradient tensor that
// later tests read through x->grad.
T * param(C * ctx, const std::vector<float> & v) {
    T * t = f32(ctx, v);
    ggml_v1_set_param(ctx, t);
    return t;
}

// Copies the elements out, so a whole tensor can be compared exactly with a vector.
std::vector<float> values(const T * t) {
    std::vector<float> out(ggml_v1_nelements(t));
    for (size_t i = 0; i < out.size(); ++i) out[i] = ggml_v1_get_f32_1d(t, (int)i);
    return out;
}

// The defaults for the method with both graph outputs off, which keeps stdout and the working
// directory free of them.
ggml_v1_opt_params quiet(ggml_v1_opt_type type) {
    ggml_v1_opt_params p = ggml_v1_opt_default_params(type);
    p.print_forward_graph = false;
    p.print_backward_graph = false;
    return p;
}

bool exists(const char * name) { return access(name, F_OK) == 0; }

TEST_F(V1Opt, Defaults) {
    const ggml_v1_opt_params a = ggml_v1_opt_default_params(GGML_V1_OPT_ADAM);
    const ggml_v1_opt_params l = ggml_v1_opt_default_params(GGML_V1_OPT_LBFGS);
    // The settings that both methods have in common.
    for (const ggml_v1_opt_params * p : {&a, &l}) {
        EXPECT_EQ(p->n_threads, 1);
        EXPECT_EQ(p->past, 0);
        EXPECT_EQ(p->delta, 1e-5f);
        EXPECT_TRUE(p->print_forward_graph);
        EXPECT_TRUE(p->print_backward_graph);
    }
    EXPECT_EQ(a.type, GGML_V1_OPT_ADAM);
    EXPECT_EQ(a.max_no_improvement, 100);
    EXPECT_EQ(a.adam.n_iter, 10000);
    EXPECT_EQ(a.adam.alpha, 0.001f);
    EXPECT_EQ(a.adam.beta1, 0.9f);
    EXPECT_EQ(a.adam.beta2, 0.999f);
    EXPECT_EQ(a.adam.eps, 1e-8f);
    EXPECT_EQ(a.adam.eps_f, 1e-5f);
    EXPECT_EQ(a.adam.eps_g, 0.001f);
    // The group of the method not chosen is expected to be zero, here for L-BFGS and further down
    // for Adam.
    EXPECT_EQ(a.lbfgs.m, 0);
    EXPECT_EQ(a.lbfgs.n_iter, 0);
    EXPECT_EQ(a.lbfgs.wolfe, 0.0f);
    EXPECT_EQ(a.lbfgs.linesearch, GGML_V1_LINESEARCH_BACKTRACKING_ARMIJO);

    EXPECT_EQ(l.type, GGML_V1_OPT_LBFGS);
    EXPECT_EQ(l.max_no_improvement, 0);
    EXPECT_EQ(l.adam.n_iter, 0);
    EXPECT_EQ(l.adam.alpha, 0.0f);
    EXPECT_EQ(l.lbfgs.m, 6);
    EXPECT_EQ(l.lbfgs.n_iter, 100);
    EXPECT_EQ(l.lbfgs.max_linesearch, 20);
    EXPECT_EQ(l.lbfgs.eps, 1e-5f);
    EXPECT_EQ(l.lbfgs.ftol, 1e-4f);
    EXPECT_EQ(l.lbfgs.wolfe, 0.9f);
    EXPECT_EQ(l.lbfgs.min_step, 1e-20f);
    EXPECT_EQ(l.lbfgs.max_step, 1e20f);
    EXPECT_EQ(l.lbfgs.linesearch, GGML_V1_LINESEARCH_BACKTRACKING_WOLFE);
}

TEST_F(V1Opt, LbfgsOnASumOfSquares) {
    {
        // One iteration: the first step is 1 / |g| = 1 / 10, and its trial {2.4, 3.2} (f = 16) is accepted.
        Ctx ctx(1 << 20);
        T * x = param(ctx, {3, 4});
        T * f = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, x));
        ggml_v1_opt_params p = quiet(GGML_V1_OPT_LBFGS);
        // Stopping at the limit reports that the run did not converge, even though its one step
        // was accepted and kept.
        p.lbfgs.n_iter = 1;
        EXPECT_EQ(ggml_v1_opt(ctx, p, f), GGML_V1_OPT_DID_NOT_CONVERGE);
        // The gradient of x^2 + y^2 at {3, 4} is {6, 8} with length 10, so the step of 0.1 gives 3
        // - 0.6 = 2.4 and 4 - 0.8 = 3.2.
        EXPECT_FLOAT_EQ(ggml_v1_get_f32_1d(x, 0), 2.4f);
        EXPECT_FLOAT_EQ(ggml_v1_get_f32_1d(x, 1), 3.2f);
        // The cost tensor is left with the value at the accepted point: 5.76 + 10.24 = 16.
        EXPECT_FLOAT_EQ(ggml_v1_get_f32_1d(f, 0), 16.0f);
    }
    {
        Ctx ctx(1 << 20);
        T * x = param(ctx, {3, 4});
        T * f = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, x));
        EXPECT_EQ(ggml_v1_opt(ctx, quiet(GGML_V1_OPT_LBFGS), f), GGML_V1_OPT_OK);
        EXPECT_NEAR(ggml_v1_get_f32_1d(x, 0), 0.0f, 1e-6f);
        EXPECT_NEAR(ggml_v1_get_f32_1d(x, 1), 0.0f, 1e-6f);
    }
}

TEST_F(V1Opt, BothMethodsFindAShiftedMinimum) {
    // 40 elements: the dot products and Adam's updates run through both their grouped part and
    // their tail.
    std::vector<float> c(40), x0(40);
    for (int i = 0; i < 40; ++i) {
        // Targets run from -1 to 1 and starting values from -0.5 to 0.7, in cycles of 9 and 13, so
        // neighbouring elements have different distances to cover.
        c[i] = 0.25f * (float)(i % 9) - 1.0f;
        x0[i] = 0.1f * (float)((i * 7) % 13) - 0.5f;
    }
    for (ggml_v1_opt_type type : {GGML_V1_OPT_LBFGS, GGML_V1_OPT_ADAM}) {
        SCOPED_TRACE(type);
        Ctx ctx(4 << 20);
        T * x = param(ctx, x0);
        // A plain tensor without a gradient: the target stays fixed and only x is optimised.
        T * ct = f32(ctx, c);
        T * f = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, ggml_v1_sub(ctx, x, ct)));
        ggml_v1_opt_params p = quiet(type);
        p.n_threads = 2;
        // Adam moves an element by roughly alpha per step. Distances here reach about 1.7, which
        // the default of 0.001 would need well over a thousand steps to cover.
        p.adam.alpha = 0.05f;
        EXPECT_EQ(ggml_v1_opt(ctx, p, f), GGML_V1_OPT_OK);
        // Adam is held to a looser bound than L-BFGS, 0.05 against 0.001.
        const float tol = type == GGML_V1_OPT_LBFGS ? 1e-3f : 5e-2f;
        for (int i = 0; i < 40; ++i) EXPECT_NEAR(ggml_v1_get_f32_1d(x, i), c[i], tol) << i;
    }
    {
        // Started at the minimum: converged after the first evaluation, before any line search.
        Ctx ctx(1 << 20);
        T * x = param(ctx, {1, 2});
        T * f = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, ggml_v1_sub(ctx, x, f32(ctx, {1, 2}))));
        EXPECT_EQ(ggml_v1_opt(ctx, quiet(GGML_V1_OPT_LBFGS), f), GGML_V1_OPT_OK);
        // The gradient at the start is exactly zero and no step is taken, so the values can be
        // compared exactly.
        EXPECT_EQ(values(x), (std::vector<float>{1, 2}));
    }
}

// Three Adam steps on sum(x^2) against a scalar reference of v1's rounding: the moment updates
// fuse their multiply-adds for the first 32 elements and round product and sum apart for the rest.
std::vector<float> adam_reference(std::vector<float> x, int steps, float alpha, bool fused) {
    // These must equal the defaults of the optimiser, because the test that uses this reference
    // sets only alpha, eps_f and the iteration count.
    const float b1 = 0.9f, b2 = 0.999f, eps = 1e-8f;
    const size_t n = x.size();
    std::vector<float> m(n, 0.0f), v(n, 0.0f);
    for (int t = 0; t < steps; ++t) {
        // The bias corrections use t + 1 because t counts from 0. In the first step c1 is alpha /
        // 0.1 and c2 is 1 / 0.001, which undoes the small weights of the first moments.
        const float c1 = alpha / (1.0f - powf(b1, (float)(t + 1)));
        const float c2 = 1.0f / (1.0f - powf(b2, (float)(t + 1)));
        for (size_t i = 0; i < n; ++i) {
            // The derivative of x^2, written out because the reference has no graph.
            const float g = 2.0f * x[i];
            const float g2 = g * g;
            // The decay is rounded by itself in both branches; only the addition that follows
            // differs.
            m[i] = m[i] * b1;
            v[i] = v[i] * b2;
            // Clears the low five bits of n: for 40 elements the limit is 32, so elements 0 to 31
            // are fused and 32 to 39 are not.
            if (fused && i < (n & ~size_t(31))) {
                // fmaf rounds once, after the addition, whereas the other branch rounds the
                // product first. The last bit can differ, and the exact comparison sees it.
                m[i] = fmaf(g, 1.0f - b1, m[i]);
                v[i] = fmaf(g2, 1.0f - b2, v[i]);
            } else {
                const float pm = g * (1.0f - b1), pv = g2 * (1.0f - b2);
                m[i] = m[i] + pm;
                v[i] = v[i] + pv;
            }
            const float mh = m[i] * c1;
            const float vh = sqrtf(v[i] * c2) + eps;
            // In the first step mh is about alpha * g and vh about |g|, so an element moves by
            // about alpha whatever the size of its gradient.
            x[i] = x[i] - mh / vh;
        }
    }
    return x;
}

TEST_F(V1Opt, AdamStepsMatchAScalarReference) {
    const int n = 40;
    std::vector<float> x0(n);
    // Values from -4.66 to 9.77, so gradients of both signs and quite different sizes occur.
    for (int i = 0; i < n; ++i) x0[i] = 0.37f * (float)(i + 1) - 5.03f;
    Ctx ctx(1 << 20);
    T * x = param(ctx, x0);
    T * f = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, x));
    ggml_v1_opt_params p = quiet(GGML_V1_OPT_ADAM);
    p.adam.n_iter = 3;
    p.adam.alpha = 0.1f;
    // With a limit of zero, a small relative change of the cost cannot end the run before its
    // third step.
    p.adam.eps_f = 0.0f;
    EXPECT_EQ(ggml_v1_opt(ctx, p, f), GGML_V1_OPT_DID_NOT_CONVERGE);
    const std::vector<float> want = adam_reference(x0, 3, 0.1f, true);
    // Compared for exact equality: a tolerance would hide the rounding this test is about.
    EXPECT_EQ(values(x), want);
    // The reference tells the roundings apart on these values.
    EXPECT_NE(adam_reference(x0, 3, 0.1f, false), want);
}

TEST_F(V1Opt, AdamOnANegativeCostKeepsGoing) {
    Ctx ctx(1 << 20);
    T * x = param(ctx, {3, 4});
    // The cost starts at 25 - 100 = -75 and stays negative. A change divided by it without taking
    // the magnitude would be negative, and so below the positive limit eps_f at once.
    T * f = ggml_v1_sub(ctx, ggml_v1_sum(ctx, ggml_v1_sqr(ctx, x)), ggml_v1_new_f32(ctx, 100.0f));
    ggml_v1_opt_params p = quiet(GGML_V1_OPT_ADAM);
    p.adam.n_iter = 20;
    // The first step changes the cost by about 0.001 * (6 + 8) = 0.014, a share of about 0.0002 of
    // 75 and well above the eps_f of 0.00001, so all twenty steps are due.
    EXPECT_EQ(ggml_v1_opt(ctx, p, f), GGML_V1_OPT_DID_NOT_CONVERGE);
    // Twenty steps of about alpha each.
    EXPECT_NEAR(ggml_v1_get_f32_1d(x, 0), 3.0f - 20 * 0.001f, 1e-3f);

    // No iterations: one evaluation, then "did not converge".
    Ctx ctx2(1 << 20);
    T * y = param(ctx2, {3, 4});
    T * f2 = ggml_v1_sum(ctx2, ggml_v1_sqr(ctx2, y));
    p.adam.n_iter = 0;
    EXPECT_EQ(ggml_v1_opt(ctx2, p, f2), GGML_V1_OPT_DID_NOT_CONVERGE);
    // The evaluation at the untouched start: 9 + 16 = 25.
    EXPECT_EQ(ggml_v1_get_f32_1d(f2, 0), 25.0f);
    EXPECT_EQ(values(y), (std::vector<float>{3, 4}));
}

TEST_F(V1Opt, RefusedRunsLeaveTheParameters) {
    struct refusal {
        const char * name;
        // Held as a plain number and cast to the enum when the case is run.
        int linesearch;
        float wolfe;
        int m;
        int expect;
    };
    // The first two wolfe values lie below the default ftol of 0.0001 and the third is at the
    // refused upper end, 1. The last case has a valid wolfe but an m of 0.
    const refusal cases[] = {
        {"wolfe below ftol", 1, 0.00005f, 6, GGML_V1_OPT_INVALID_WOLFE},
        {"kind 2, wolfe below ftol", 2, 0.00005f, 6, GGML_V1_OPT_INVALID_WOLFE},
        {"wolfe 1", 1, 1.0f, 6, GGML_V1_OPT_INVALID_WOLFE},
        {"no memory", 1, 0.9f, 0, GGML_V1_LINESEARCH_INVALID_PARAMETERS},
    };
    for (const refusal & rc : cases) {
        SCOPED_TRACE(rc.name);
        Ctx ctx(1 << 20);
        T * x = param(ctx, {3, 4});
        T * f = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, x));
        ggml_v1_set_f32(f, 12345.0f);  // not evaluated: stays
        ggml_v1_opt_params p = quiet(GGML_V1_OPT_LBFGS);
        p.lbfgs.linesearch = (ggml_v1_linesearch)rc.linesearch;
        p.lbfgs.wolfe = rc.wolfe;
        p.lbfgs.m = rc.m;
        EXPECT_EQ(ggml_v1_opt(ctx, p, f), rc.expect);
        EXPECT_EQ(ggml_v1_get_f32_1d(f, 0), 12345.0f);
        // A refusal has to come before the parameters are touched, so they are still exactly the
        // starting values.
        EXPECT_EQ(values(x), (std::vector<float>{3, 4}));
    }
    {
        // Armijo takes any wolfe.
        Ctx ctx(1 << 20);
        T * x = param(ctx, {3, 4});
        T * f = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, x));
        ggml_v1_opt_params p = quiet(GGML_V1_OPT_LBFGS);
        p.lbfgs.linesearch = GGML_V1_LINESEARCH_BACKTRACKING_ARMIJO;
        // The same value that is refused above for kinds 1 and 2.
        p.lbfgs.wolfe = 0.00005f;
        EXPECT_EQ(ggml_v1_opt(ctx, p, f), GGML_V1_OPT_OK);
    }
}

TEST_F(V1Opt, FailedLineSearchesRestoreThePoint) {
    {
        // On -x^2 the secant step points uphill: the second search has no descent direction,
        // and the parameters stay at the last accepted point.
        Ctx ctx(1 << 20);
        T * x = param(ctx, {1});
        T * f = ggml_v1_neg(ctx, ggml_v1_sum(ctx, ggml_v1_sqr(ctx, x)));
        ggml_v1_opt_params p = quiet(GGML_V1_OPT_LBFGS);
        // Needed for the first step to be accepted. From 1 the gradient -2 and the step 1/2 lead
        // to 2, where the slope along the direction has grown from -4 to -8; a curvature test
        // would reject that point.
        p.lbfgs.linesearch = GGML_V1_LINESEARCH_BACKTRACKING_ARMIJO;
        EXPECT_EQ(ggml_v1_opt(ctx, p, f), GGML_V1_LINESEARCH_FAIL);
        // At 2 the gradient is -4 and the measured curvature -2, so the secant step is -2, back
        // towards the maximum at 0. That is uphill, and the search fails with x still at 2.
        EXPECT_EQ(ggml_v1_get_f32_1d(x, 0), 2.0f);
    }
    {
        // The one trial allowed fails the curvature test: the rejected point is not kept.
        Ctx ctx(1 << 20);
        T * x = param(ctx, {3, 4});
        T * f = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, x));
        ggml_v1_opt_params p = quiet(GGML_V1_OPT_LBFGS);
        // The slope along the first direction is -100 at the start and -80 at the trial {2.4,
        // 3.2}. The test wants at least 0.5 * -100 = -50, so the trial fails; with the default 0.9
        // the bound is -90 and it would pass.
        p.lbfgs.wolfe = 0.5f;
        p.lbfgs.max_linesearch = 1;
        EXPECT_EQ(ggml_v1_opt(ctx, p, f), GGML_V1_LINESEARCH_MAXIMUM_ITERATIONS);
        EXPECT_EQ(values(x), (std::vector<float>{3, 4}));
    }
}

TEST_F(V1Opt, DefaultsWriteBothDotFiles) {
    Ctx ctx(1 << 20);
    T * x = param(ctx, {3, 4});
    T * f = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, x));
    // Taken without quiet, because the default graph output is what is tested here.
    ggml_v1_opt_params p = ggml_v1_opt_default_params(GGML_V1_OPT_LBFGS);
    p.lbfgs.n_iter = 1;
    // The graph listing goes to stdout, so capturing has to start before the run.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v1_opt(ctx, p, f), GGML_V1_OPT_DID_NOT_CONVERGE);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("=== GRAPH ==="), std::string::npos);
    EXPECT_TRUE(exists("opt-forward.dot"));
    EXPECT_TRUE(exists("opt-backward.dot"));
}

TEST_F(V1Opt, RepeatedRunsOnOneContextUseTheTrueGradient) {
    Ctx ctx(1 << 20);
    T * x = param(ctx, {3, 4});
    T * f = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, x));
    // The caller's gradient tensor. The parameter must point to it again after a run, whatever the
    // run used in between.
    T * seed = x->grad;
    ggml_v1_opt_params p = quiet(GGML_V1_OPT_LBFGS);
    p.lbfgs.n_iter = 1;
    // Each run takes the first step 1 / |g| along -g: {3, 4} -> {2.4, 3.2} -> {1.8, 2.4}.
    EXPECT_EQ(ggml_v1_opt(ctx, p, f), GGML_V1_OPT_DID_NOT_CONVERGE);
    EXPECT_EQ(x->grad, seed);
    EXPECT_EQ(ggml_v1_opt(ctx, p, f), GGML_V1_OPT_DID_NOT_CONVERGE);
    EXPECT_EQ(x->grad, seed);
    // The second run starts at {2.4, 3.2} with gradient {4.8, 6.4} of length 8, so its step of 1/8
    // takes off 0.6 and 0.8.
    EXPECT_FLOAT_EQ(ggml_v1_get_f32_1d(x, 0), 1.8f);
    EXPECT_FLOAT_EQ(ggml_v1_get_f32_1d(x, 1), 2.4f);
    // The gradient at that point, counted once.
    EXPECT_FLOAT_EQ(ggml_v1_get_f32_1d(x->grad, 0), 3.6f);
    // Twice 2.4. A gradient added on top of an equal one would read 9.6 here.
    EXPECT_FLOAT_EQ(ggml_v1_get_f32_1d(x->grad, 1), 4.8f);
}

TEST_F(V1Opt, OwnContextAndNoContext) {
    Ctx ctx(1 << 20);
    T * x = param(ctx, {3, 4});
    T * f = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, x));
    T * seed = x->grad;
    ggml_v1_opt_params p = quiet(GGML_V1_OPT_LBFGS);
    p.lbfgs.n_iter = 1;
    // Without a context the optimiser makes one for itself, and x and f stay in the caller's.
    EXPECT_EQ(ggml_v1_opt(nullptr, p, f), GGML_V1_OPT_DID_NOT_CONVERGE);
    // The optimiser's context is gone; the gradient is the caller's tensor again, holding the
    // gradient at the last point {2.4, 3.2}.
    EXPECT_EQ(x->grad, seed);
    EXPECT_FLOAT_EQ(ggml_v1_get_f32_1d(x->grad, 0), 4.8f);
    EXPECT_FLOAT_EQ(ggml_v1_get_f32_1d(x->grad, 1), 6.4f);
    // A second run without a context, now with the full iteration count, goes on from {2.4, 3.2}
    // to the minimum.
    EXPECT_EQ(ggml_v1_opt(nullptr, quiet(GGML_V1_OPT_LBFGS), f), GGML_V1_OPT_OK);
    EXPECT_NEAR(ggml_v1_get_f32_1d(x, 0), 0.0f, 1e-6f);

    // Contexts are taken until ggml_v1_init returns null, so that the optimiser cannot get one for
    // itself either.
    std::vector<C *> held;
    for (;;) {
        C * c = ggml_v1_init({1024, nullptr});
        if (c == nullptr) break;
        held.push_back(c);
    }
    EXPECT_EQ(ggml_v1_opt(nullptr, quiet(GGML_V1_OPT_LBFGS), f), GGML_V1_OPT_NO_CONTEXT);
    // Given back so that later tests in the same process can create contexts again.
    for (C * c : held) ggml_v1_free(c);
}

TEST_F(V1Opt, RequirementsEndTheProcess) {
    EXPECT_DEATH(
        {
            Ctx ctx(16 << 20);
            T * f = nullptr;
            for (int i = 0; i < GGML_V1_MAX_PARAMS + 1; ++i) {
                // The loop makes one parameter more than GGML_V1_MAX_PARAMS and links them all
                // into one chain of additions, so that the cost depends on every one.
                T * x = param(ctx, {1.0f});
                f = f ? ggml_v1_add(ctx, f, x) : x;
            }
            ggml_v1_opt(ctx, quiet(GGML_V1_OPT_ADAM), ggml_v1_sum(ctx, ggml_v1_sqr(ctx, f)));
        },
        report("np < GGML_V1_MAX_PARAMS"));
    // Squaring leaves two elements, and without a sum over them there is no single cost to
    // minimise.
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20);
            T * x = param(ctx, {1, 2});
            ggml_v1_opt(ctx, quiet(GGML_V1_OPT_ADAM), ggml_v1_sqr(ctx, x));
        },
        report("ggml_v1_is_scalar(f)"));
}

}  // namespace
