// Optimisers of the v2 library: the defaults, L-BFGS and Adam on small functions with known
// minima, the result codes of the refused and failed runs, and the dot files of the default
// settings. Every test runs in a temporary working directory, where the dot files land.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ggml_v2.h"
#include "graph_helpers.h"
#include "v2_test.h"

using namespace v2test;

namespace {

using T = ggml_v2_tensor;

class V2Opt : public testing::Test {
protected:
    void SetUp() override {
        // The directory must be recorded before the change below, since TearDown needs it to get
        // back. The working directory belongs to the whole process, so these tests cannot share it
        // with tests on other threads.
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        dir_ = testing::TempDir() + "v2_opt_XXXXXX";
        // mkdtemp replaces the six X characters in place, so dir_ holds the real name afterwards.
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so both files go first. Most tests never write
        // them, and a failed remove is ignored.
        std::remove("opt-forward.dot");
        std::remove("opt-backward.dot");
        EXPECT_EQ(chdir(cwd_), 0);
        rmdir(dir_.c_str());
    }
    char cwd_[PATH_MAX];
    std::string dir_;
};

// A parameter of as many dimensions as ne names.
T * param(ggml_v2_context * ctx, std::vector<int64_t> ne, const std::vector<float> & v) {
    // The number of sizes sets n_dims; the function pointers into ne are needed only during this
    // call.
    T * t = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, (int)ne.size(), ne.data());
    // Nothing compares the lengths, so v must not hold more values than the tensor. An empty v
    // leaves the data unset.
    if (!v.empty()) memcpy(t->data, v.data(), v.size() * sizeof(float));
    // This gives the tensor its gradient, so it must happen before a function is built on it.
    ggml_v2_set_param(ctx, t);
    return t;
}

// Starts from the defaults and turns off both graph dumps, which are on by default and would fill
// stdout and write the dot files.
ggml_v2_opt_params quiet(ggml_v2_opt_type type) {
    ggml_v2_opt_params p = ggml_v2_opt_default_params(type);
    p.print_forward_graph = false;
    p.print_backward_graph = false;
    return p;
}

bool exists(const char * name) { return access(name, F_OK) == 0; }

// The values are compared exactly, because they are constants copied into the struct and not
// results of arithmetic.
TEST_F(V2Opt, Defaults) {
    const ggml_v2_opt_params a = ggml_v2_opt_default_params(GGML_V2_OPT_ADAM);
    EXPECT_EQ(a.type, GGML_V2_OPT_ADAM);
    EXPECT_EQ(a.n_threads, 1);
    EXPECT_EQ(a.past, 0);
    EXPECT_EQ(a.delta, 1e-5f);
    EXPECT_EQ(a.max_no_improvement, 100);
    EXPECT_TRUE(a.print_forward_graph);
    EXPECT_TRUE(a.print_backward_graph);
    EXPECT_EQ(a.adam.n_iter, 10000);
    EXPECT_EQ(a.adam.alpha, 0.001f);
    EXPECT_EQ(a.adam.beta1, 0.9f);
    EXPECT_EQ(a.adam.beta2, 0.999f);
    EXPECT_EQ(a.adam.eps, 1e-8f);
    EXPECT_EQ(a.adam.eps_f, 1e-5f);
    EXPECT_EQ(a.adam.eps_g, 0.001f);
    // The block of the other method is left at zero. Changing only the type afterwards would
    // therefore give L-BFGS an m of 0, which RefusedRunsLeaveTheParameters expects to be refused.
    EXPECT_EQ(a.lbfgs.m, 0);
    EXPECT_EQ(a.lbfgs.n_iter, 0);
    EXPECT_EQ(a.lbfgs.max_linesearch, 0);
    EXPECT_EQ(a.lbfgs.eps, 0.0f);
    EXPECT_EQ(a.lbfgs.max_step, 0.0f);
    EXPECT_EQ(a.lbfgs.linesearch, GGML_V2_LINESEARCH_BACKTRACKING_ARMIJO);

    const ggml_v2_opt_params l = ggml_v2_opt_default_params(GGML_V2_OPT_LBFGS);
    EXPECT_EQ(l.type, GGML_V2_OPT_LBFGS);
    EXPECT_EQ(l.n_threads, 1);
    EXPECT_EQ(l.past, 0);
    EXPECT_EQ(l.delta, 1e-5f);
    EXPECT_EQ(l.max_no_improvement, 0);
    EXPECT_TRUE(l.print_forward_graph);
    EXPECT_TRUE(l.print_backward_graph);
    EXPECT_EQ(l.adam.n_iter, 0);
    EXPECT_EQ(l.adam.alpha, 0.0f);
    EXPECT_EQ(l.adam.eps_g, 0.0f);
    EXPECT_EQ(l.lbfgs.m, 6);
    EXPECT_EQ(l.lbfgs.n_iter, 100);
    EXPECT_EQ(l.lbfgs.max_linesearch, 20);
    EXPECT_EQ(l.lbfgs.eps, 1e-5f);
    EXPECT_EQ(l.lbfgs.ftol, 1e-4f);
    EXPECT_EQ(l.lbfgs.wolfe, 0.9f);
    EXPECT_EQ(l.lbfgs.min_step, 1e-20f);
    EXPECT_EQ(l.lbfgs.max_step, 1e20f);
    EXPECT_EQ(l.lbfgs.linesearch, GGML_V2_LINESEARCH_BACKTRACKING_WOLFE);
}

TEST_F(V2Opt, LbfgsOnASumOfSquares) {
    {
        // One iteration: the first step is 1 / |g| = 1 / 10, and its trial {2.4, 3.2} (f = 16) is accepted.
        Ctx ctx(1 << 20);
        T * x = param(ctx, {2}, {3, 4});
        T * f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, x));
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
        p.lbfgs.n_iter = 1;
        // Running out of iterations is reported as not converged even though the point improved,
        // and the improved point is kept: 2.4 squared plus 3.2 squared is 5.76 + 10.24 = 16.
        EXPECT_EQ(ggml_v2_opt(ctx, p, f), GGML_V2_OPT_DID_NOT_CONVERGE);
        EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(x, 0), 2.4f);
        EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(x, 1), 3.2f);
        EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(f, 0), 16.0f);
    }
    {
        Ctx ctx(1 << 20);
        T * x = param(ctx, {2}, {3, 4});
        T * f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, x));
        // After the first step the gradient has changed by twice the change in x, so the curvature
        // estimate scales the next step by 1/2. Half of the gradient 2x is x itself, which leads
        // straight to the origin.
        EXPECT_EQ(ggml_v2_opt(ctx, quiet(GGML_V2_OPT_LBFGS), f), GGML_V2_OPT_OK);
        EXPECT_NEAR(ggml_v2_get_f32_1d(x, 0), 0.0f, 1e-6f);
        EXPECT_NEAR(ggml_v2_get_f32_1d(x, 1), 0.0f, 1e-6f);
    }
}

TEST_F(V2Opt, BothMethodsFindAShiftedMinimum) {
    const std::vector<float> c = {1.5f, -2.0f, 0.25f, 3.0f, -0.5f, 2.0f};
    for (ggml_v2_opt_type type : {GGML_V2_OPT_LBFGS, GGML_V2_OPT_ADAM}) {
        SCOPED_TRACE(type);
        Ctx ctx(4 << 20);
        T * x = param(ctx, {3, 2}, random_values(6, 7));
        T * ct = f32_tensor(ctx, {3, 2}, c);
        T * f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, ggml_v2_sub(ctx, x, ct)));
        ggml_v2_opt_params p = quiet(type);
        p.n_threads = 2;
        // Adam moves each value by roughly alpha per iteration. At the default 0.001 a distance of
        // 3 would take some 3000 iterations, at 0.05 about 60.
        p.adam.alpha = 0.05f;
        EXPECT_EQ(ggml_v2_opt(ctx, p, f), GGML_V2_OPT_OK);
        // Adam gets a tolerance as wide as one of its steps, since it can stop while still
        // swinging around the minimum.
        const float tol = type == GGML_V2_OPT_LBFGS ? 1e-3f : 5e-2f;
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(ggml_v2_get_f32_1d(x, i), c[i], tol) << i;
    }
}

TEST_F(V2Opt, AdamOnANegativeCostKeepsGoing) {
    Ctx ctx(1 << 20);
    T * x = param(ctx, {2}, {3, 4});
    // The cost starts at 25 - 100 = -75. A relative stop test that divided by the signed cost
    // would get a negative ratio, below any positive limit, and end the run at once.
    T * f = ggml_v2_add1(ctx, ggml_v2_sum(ctx, ggml_v2_sqr(ctx, x)), ggml_v2_new_f32(ctx, -100.0f));
    ggml_v2_opt_params p = quiet(GGML_V2_OPT_ADAM);
    p.adam.n_iter = 20;
    EXPECT_EQ(ggml_v2_opt(ctx, p, f), GGML_V2_OPT_DID_NOT_CONVERGE);
    // Twenty steps of about alpha each.
    EXPECT_NEAR(ggml_v2_get_f32_1d(x, 0), 3.0f - 20 * 0.001f, 1e-3f);

    // With no iterations allowed the result is the same code, not success.
    p.adam.n_iter = 0;
    EXPECT_EQ(ggml_v2_opt(ctx, p, f), GGML_V2_OPT_DID_NOT_CONVERGE);
}

TEST_F(V2Opt, TheDeltaTestStartsOnceThePastWindowIsFull) {
    // With a delta no change can miss, the test holds at its first chance: iteration t = 3 of
    // Adam and k = 3 of L-BFGS with past 3. One iteration fewer runs out first.
    struct delta_case {
        ggml_v2_opt_type type;
        int n_iter;
        int expect;
    };
    // The limits differ by one because Adam counts from 0 and L-BFGS from 1: four Adam iterations
    // are t = 0 to 3, three of L-BFGS are k = 1 to 3.
    const delta_case cases[] = {
        {GGML_V2_OPT_ADAM, 4, GGML_V2_OPT_OK},
        {GGML_V2_OPT_ADAM, 3, GGML_V2_OPT_DID_NOT_CONVERGE},
        {GGML_V2_OPT_LBFGS, 3, GGML_V2_OPT_OK},
        {GGML_V2_OPT_LBFGS, 2, GGML_V2_OPT_DID_NOT_CONVERGE},
    };
    for (const delta_case & dc : cases) {
        SCOPED_TRACE(testing::Message() << dc.type << " n_iter " << dc.n_iter);
        Ctx ctx(1 << 20);
        T * x = param(ctx, {2}, {3, 4});
        // x^4 takes L-BFGS many iterations, so only the tests under study end the run.
        T * f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, ggml_v2_sqr(ctx, x)));
        ggml_v2_opt_params p = quiet(dc.type);
        p.past = 3;
        p.delta = 1e30f;
        // Switches off Adam's own test on the relative change of the cost, which could also return
        // OK and hide whether the delta test fired.
        p.adam.eps_f = 0.0f;
        p.adam.n_iter = dc.n_iter;
        p.lbfgs.n_iter = dc.n_iter;
        EXPECT_EQ(ggml_v2_opt(ctx, p, f), dc.expect);
    }
}

TEST_F(V2Opt, RefusedRunsLeaveTheParameters) {
    struct refusal {
        const char * name;
        int linesearch;
        float wolfe;
        int m;
        // A plain int, because the expected codes come from two enums, the optimiser's results and
        // the line search's.
        int expect;
    };
    // The wolfe value must lie strictly between ftol, 1e-4 by default, and 1, so both ends are
    // tried. The last row has a valid wolfe and fails only for its m of 0.
    const refusal cases[] = {
        {"wolfe 1", 1, 1.0f, 6, GGML_V2_OPT_INVALID_WOLFE},
        {"wolfe = ftol", 1, 1e-4f, 6, GGML_V2_OPT_INVALID_WOLFE},
        {"kind 2, wolfe 1", 2, 1.0f, 6, GGML_V2_OPT_INVALID_WOLFE},
        {"no memory", 1, 0.9f, 0, GGML_V2_LINESEARCH_INVALID_PARAMETERS},
    };
    for (const refusal & rc : cases) {
        SCOPED_TRACE(rc.name);
        Ctx ctx(1 << 20);
        T * x = param(ctx, {2}, {3, 4});
        T * f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, x));
        // An evaluation would replace this with 25, so finding it unchanged shows the run was
        // refused before the graph was computed.
        ggml_v2_set_f32(f, 12345.0f);  // not evaluated: stays
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
        p.lbfgs.linesearch = (ggml_v2_linesearch)rc.linesearch;
        p.lbfgs.wolfe = rc.wolfe;
        p.lbfgs.m = rc.m;
        EXPECT_EQ(ggml_v2_opt(ctx, p, f), rc.expect);
        EXPECT_EQ(ggml_v2_get_f32_1d(f, 0), 12345.0f);
        EXPECT_EQ(values(x), (std::vector<float>{3, 4}));
    }
    {
        // Armijo takes any wolfe.
        Ctx ctx(1 << 20);
        T * x = param(ctx, {2}, {3, 4});
        T * f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, x));
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
        p.lbfgs.linesearch = GGML_V2_LINESEARCH_BACKTRACKING_ARMIJO;
        p.lbfgs.wolfe = 1.0f;
        EXPECT_EQ(ggml_v2_opt(ctx, p, f), GGML_V2_OPT_OK);
    }
}

TEST_F(V2Opt, FailedLineSearchesRestoreThePoint) {
    {
        // On -x^2 the secant step points uphill: the second search has no descent direction.
        Ctx ctx(1 << 20);
        // At x = 1 the gradient is -2, and the first step of 1/2 along +2 reaches x = 2. There the
        // gradient is -4, so it changed by -2 over a move of 1 and the curvature scale is -1/2.
        // The next direction is -2 with slope (-4) * (-2) = 8, uphill, so the search fails and x
        // stays at 2.
        T * x = param(ctx, {1}, {1});
        T * f = ggml_v2_neg(ctx, ggml_v2_sum(ctx, ggml_v2_sqr(ctx, x)));
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
        p.lbfgs.linesearch = GGML_V2_LINESEARCH_BACKTRACKING_ARMIJO;
        EXPECT_EQ(ggml_v2_opt(ctx, p, f), GGML_V2_LINESEARCH_FAIL);
        EXPECT_EQ(ggml_v2_get_f32_1d(x, 0), 2.0f);
    }
    {
        // The one trial allowed fails the curvature test: the rejected point is not kept.
        Ctx ctx(1 << 20);
        T * x = param(ctx, {2}, {3, 4});
        T * f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, x));
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
        // The slope along the first direction is -100 at the start and -80 at the trial {2.4,
        // 3.2}. Curvature needs at least 0.5 * -100 = -50, so the trial fails; with the default
        // 0.9 the bound is -90 and it passes.
        p.lbfgs.wolfe = 0.5f;
        p.lbfgs.max_linesearch = 1;
        EXPECT_EQ(ggml_v2_opt(ctx, p, f), GGML_V2_LINESEARCH_MAXIMUM_ITERATIONS);
        EXPECT_EQ(values(x), (std::vector<float>{3, 4}));
    }
}

TEST_F(V2Opt, DefaultsWriteBothDotFiles) {
    Ctx ctx(1 << 20);
    T * x = param(ctx, {2}, {3, 4});
    T * f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, x));
    ggml_v2_opt_params p = ggml_v2_opt_default_params(GGML_V2_OPT_ADAM);
    p.type = (ggml_v2_opt_type)2;  // no method: nothing done, still printed
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v2_opt(ctx, p, f), GGML_V2_OPT_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("=== GRAPH ==="), std::string::npos);
    EXPECT_TRUE(exists("opt-forward.dot"));
    EXPECT_TRUE(exists("opt-backward.dot"));
    EXPECT_EQ(values(x), (std::vector<float>{3, 4}));
}

TEST_F(V2Opt, OwnContextAndNoContext) {
    Ctx ctx(1 << 20);
    T * x = param(ctx, {2}, {3, 4});
    T * f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, x));
    // Kept to show that the run leaves no pointer into its own context, which is freed before it
    // returns.
    T * seed = x->grad;
    ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
    p.lbfgs.n_iter = 1;
    EXPECT_EQ(ggml_v2_opt(nullptr, p, f), GGML_V2_OPT_DID_NOT_CONVERGE);
    // The optimiser's context is gone; the gradient is the caller's tensor again, holding the
    // gradient at the last point {2.4, 3.2}.
    EXPECT_EQ(x->grad, seed);
    EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(x->grad, 0), 4.8f);
    EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(x->grad, 1), 6.4f);
    // Carries on from {2.4, 3.2} with the same f, so a graph must remain usable after a run with a
    // temporary context.
    EXPECT_EQ(ggml_v2_opt(nullptr, quiet(GGML_V2_OPT_LBFGS), f), GGML_V2_OPT_OK);
    EXPECT_NEAR(ggml_v2_get_f32_1d(x, 0), 0.0f, 1e-6f);

    std::vector<ggml_v2_context *> held;
    // Takes contexts until the library refuses one, so the optimiser cannot get its own either.
    // They must be released afterwards, or later tests in this process could not create any.
    for (;;) {
        ggml_v2_context * c = ggml_v2_init({1024, nullptr, false});
        if (c == nullptr) break;
        held.push_back(c);
    }
    EXPECT_EQ(ggml_v2_opt(nullptr, quiet(GGML_V2_OPT_LBFGS), f), GGML_V2_OPT_NO_CONTEXT);
    for (ggml_v2_context * c : held) ggml_v2_free(c);
}

TEST_F(V2Opt, TooManyParametersEndTheProcess) {
    EXPECT_DEATH(
        {
            Ctx ctx(16 << 20);
            T * f = nullptr;
            for (int i = 0; i < GGML_V2_MAX_PARAMS + 1; ++i) {
                T * x = param(ctx, {1}, {1.0f});
                // Chaining the sums makes every parameter reachable from f, so the optimiser finds
                // one more than GGML_V2_MAX_PARAMS when it collects them.
                f = f ? ggml_v2_add(ctx, f, x) : x;
            }
            ggml_v2_opt(ctx, quiet(GGML_V2_OPT_ADAM), ggml_v2_sum(ctx, ggml_v2_sqr(ctx, f)));
        },
        report("np < GGML_V2_MAX_PARAMS"));
}

}  // namespace
