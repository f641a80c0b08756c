// The v3 optimisers: the default parameter blocks, Adam and L-BFGS on a quadratic with a known
// minimum, the stop tests (relative change against |f|, so a negative loss does not stop a run at
// once), resuming, the Wolfe check, a failed line search that leaves the parameters at the last
// accepted point, the accumulation callback, a run without room for its work buffer, and the
// drawings a default run leaves in the working directory.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_paths.h"
#include "v3_autodiff_face.h"

namespace {

namespace fs = std::filesystem;
using adt::V3Ctx;

using Problem = adt::Quadratic<adt::V3Face>;
using adt::quadratic;

ggml_v3_opt_params quiet(ggml_v3_opt_type type) {
    ggml_v3_opt_params p = ggml_v3_opt_default_params(type);
    p.print_forward_graph = false;
    p.print_backward_graph = false;
    return p;
}

std::vector<float> values(const ggml_v3_tensor * t) { return adt::values<adt::V3Face>(t); }

class V3Opt : public adt::InTempDir {};

TEST_F(V3Opt, DefaultParametersAreTheTablesWithZerosInTheOtherBlock) {
    const ggml_v3_opt_params a = ggml_v3_opt_default_params(GGML_V3_OPT_ADAM);
    EXPECT_EQ(a.type, GGML_V3_OPT_ADAM);
    EXPECT_EQ(a.graph_size, 2048u);
    EXPECT_EQ(a.n_threads, 1);
    EXPECT_EQ(a.past, 0);
    EXPECT_EQ(a.delta, 1e-5f);
    EXPECT_EQ(a.max_no_improvement, 100);
    EXPECT_TRUE(a.print_forward_graph);
    EXPECT_TRUE(a.print_backward_graph);
    EXPECT_EQ(a.n_gradient_accumulation, 1);
    EXPECT_EQ(a.adam.n_iter, 10000);
    EXPECT_EQ(a.adam.sched, 1.0f);
    EXPECT_EQ(a.adam.decay, 0.0f);
    EXPECT_EQ(a.adam.decay_min_ndim, 2);
    EXPECT_EQ(a.adam.alpha, 0.001f);
    EXPECT_EQ(a.adam.beta1, 0.9f);
    EXPECT_EQ(a.adam.beta2, 0.999f);
    EXPECT_EQ(a.adam.eps, 1e-8f);
    EXPECT_EQ(a.adam.eps_f, 1e-5f);
    EXPECT_EQ(a.adam.eps_g, 0.001f);
    EXPECT_EQ(a.adam.gclip, 0.0f);
    EXPECT_EQ(a.lbfgs.m, 0);
    EXPECT_EQ(a.lbfgs.n_iter, 0);
    EXPECT_EQ(a.lbfgs.max_linesearch, 0);
    EXPECT_EQ(a.lbfgs.linesearch, 0);

    const ggml_v3_opt_params l = ggml_v3_opt_default_params(GGML_V3_OPT_LBFGS);
    EXPECT_EQ(l.type, GGML_V3_OPT_LBFGS);
    EXPECT_EQ(l.graph_size, 2048u);
    EXPECT_EQ(l.max_no_improvement, 0);
    EXPECT_EQ(l.delta, 1e-5f);
    EXPECT_EQ(l.lbfgs.m, 6);
    EXPECT_EQ(l.lbfgs.n_iter, 100);
    EXPECT_EQ(l.lbfgs.max_linesearch, 20);
    EXPECT_EQ(l.lbfgs.eps, 1e-5f);
    EXPECT_EQ(l.lbfgs.ftol, 1e-4f);
    EXPECT_EQ(l.lbfgs.wolfe, 0.9f);
    EXPECT_EQ(l.lbfgs.min_step, 1e-20f);
    EXPECT_EQ(l.lbfgs.max_step, 1e20f);
    EXPECT_EQ(l.lbfgs.linesearch, GGML_V3_LINESEARCH_BACKTRACKING_WOLFE);
    EXPECT_EQ(l.adam.n_iter, 0);
    EXPECT_EQ(l.adam.sched, 0.0f);
    EXPECT_EQ(l.adam.alpha, 0.0f);
    EXPECT_EQ(l.adam.decay_min_ndim, 0);
}

TEST_F(V3Opt, BothMethodsFindTheMinimumOfAQuadratic) {
    struct Case {
        ggml_v3_opt_type type;
        float alpha;
        float tol;  // distance of the result from the minimum
    };
    for (const Case & c : {Case{GGML_V3_OPT_ADAM, 0.05f, 2e-2f}, Case{GGML_V3_OPT_LBFGS, 0.0f, 1e-3f}}) {
        SCOPED_TRACE(c.type == GGML_V3_OPT_ADAM ? "adam" : "lbfgs");
        V3Ctx ctx;
        Problem p = quadratic(ctx, 6, 2.0f);
        ggml_v3_opt_params params = quiet(c.type);
        if (c.type == GGML_V3_OPT_ADAM) {
            params.adam.alpha = c.alpha;
            params.adam.n_iter = 2000;
        }
        const ggml_v3_opt_result r = ggml_v3_opt(ctx, params, p.f);
        EXPECT_TRUE(r == GGML_V3_OPT_OK || r == GGML_V3_OPT_DID_NOT_CONVERGE) << r;
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(ggml_v3_get_f32_1d(p.x, i), p.target[i], c.tol) << i;
    }
}

TEST_F(V3Opt, AdamWithoutIterationsEvaluatesOnce) {
    V3Ctx ctx;
    Problem p = quadratic(ctx, 4, 1.0f);
    ggml_v3_opt_params params = quiet(GGML_V3_OPT_ADAM);
    params.adam.n_iter = 0;
    ggml_v3_opt_context opt;
    ggml_v3_opt_init(ctx, &opt, params, 4);
    EXPECT_EQ(ggml_v3_opt_resume(ctx, &opt, p.f), GGML_V3_OPT_DID_NOT_CONVERGE);
    EXPECT_GT(opt.loss_before, 1.0f);
    EXPECT_EQ(opt.loss_before, ggml_v3_get_f32_1d(p.f, 0));
    EXPECT_EQ(opt.loss_after, opt.loss_before);
    EXPECT_EQ(opt.iter, 0);
    EXPECT_FALSE(opt.just_initialized);
}

// The relative change is measured against |f|: a loss below zero is no reason to stop.
TEST_F(V3Opt, ANegativeLossDoesNotEndAdamAtOnce) {
    V3Ctx ctx;
    Problem p = quadratic(ctx, 4, -50.0f);
    ggml_v3_opt_params params = quiet(GGML_V3_OPT_ADAM);
    params.adam.n_iter = 30;
    params.max_no_improvement = 0;
    ggml_v3_opt_context opt;
    ggml_v3_opt_init(ctx, &opt, params, 4);
    EXPECT_EQ(ggml_v3_opt_resume(ctx, &opt, p.f), GGML_V3_OPT_DID_NOT_CONVERGE);
    EXPECT_EQ(opt.iter, 30);
    EXPECT_LT(opt.loss_after, opt.loss_before);
}

// With no gradient, one Adam step only decays: parameters of at least decay_min_ndim dimensions.
TEST_F(V3Opt, WeightDecaySkipsParametersOfFewerDimensions) {
    V3Ctx ctx;
    ggml_v3_tensor * vec = ctx.param({4});
    ggml_v3_tensor * mat = ctx.param({2, 2});
    const std::vector<float> v0 = values(vec), m0 = values(mat);
    ggml_v3_tensor * zero = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4);
    ggml_v3_set_f32(zero, 0.0f);
    ggml_v3_tensor * f = ggml_v3_add(ctx, ggml_v3_sum(ctx, ggml_v3_mul(ctx, vec, zero)),
                                     ggml_v3_sum(ctx, ggml_v3_mul(ctx, ggml_v3_reshape_1d(ctx, mat, 4), zero)));
    ggml_v3_opt_params params = quiet(GGML_V3_OPT_ADAM);
    params.adam.decay = 0.5f;
    params.adam.alpha = 0.1f;
    params.adam.n_iter = 1;
    EXPECT_EQ(ggml_v3_opt(ctx, params, f), GGML_V3_OPT_OK);  // a loss of 0 that does not change
    EXPECT_EQ(values(vec), v0);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(ggml_v3_get_f32_1d(mat, i), m0[i] * (1.0f - 0.05f)) << i;
}

TEST_F(V3Opt, ResumedAdamContinuesItsIterationCount) {
    V3Ctx ctx;
    Problem p = quadratic(ctx, 4, 1.0f);
    ggml_v3_opt_params params = quiet(GGML_V3_OPT_ADAM);
    params.adam.n_iter = 10;
    params.adam.alpha = 0.01f;
    ggml_v3_opt_context opt;
    ggml_v3_opt_init(ctx, &opt, params, 4);
    EXPECT_EQ(ggml_v3_opt_resume(ctx, &opt, p.f), GGML_V3_OPT_DID_NOT_CONVERGE);
    EXPECT_EQ(opt.iter, 10);
    const float after_first = opt.loss_after;
    EXPECT_EQ(ggml_v3_opt_resume(ctx, &opt, p.f), GGML_V3_OPT_DID_NOT_CONVERGE);
    EXPECT_EQ(opt.iter, 20);
    EXPECT_LT(opt.loss_after, after_first);
}

TEST_F(V3Opt, WolfeCoefficientsAreCheckedBeforeAnyEvaluation) {
    V3Ctx ctx;
    Problem p = quadratic(ctx, 4);
    ggml_v3_set_f32(p.f, 123.0f);
    ggml_v3_opt_params params = quiet(GGML_V3_OPT_LBFGS);
    params.lbfgs.wolfe = 0.9f;
    params.lbfgs.ftol = 0.95f;
    EXPECT_EQ(ggml_v3_opt(ctx, params, p.f), GGML_V3_OPT_INVALID_WOLFE);
    EXPECT_EQ(ggml_v3_get_f32_1d(p.f, 0), 123.0f);  // never computed
    params.lbfgs.linesearch = GGML_V3_LINESEARCH_BACKTRACKING_ARMIJO;
    const ggml_v3_opt_result r = ggml_v3_opt(ctx, params, p.f);
    EXPECT_NE(r, GGML_V3_OPT_INVALID_WOLFE);
    EXPECT_NE(ggml_v3_get_f32_1d(p.f, 0), 123.0f);
}

TEST_F(V3Opt, AFailedLineSearchLeavesTheParametersAtTheLastAcceptedPoint) {
    V3Ctx ctx;
    Problem p = quadratic(ctx, 4);
    for (int i = 0; i < 4; ++i) ggml_v3_set_f32_1d(p.x, i, p.target[i] + 0.05f);
    const std::vector<float> x0 = values(p.x);
    ggml_v3_opt_params params = quiet(GGML_V3_OPT_LBFGS);
    params.lbfgs.max_linesearch = 1;  // the first trial of a unit step overshoots the nearby minimum
    ggml_v3_opt_context opt;
    ggml_v3_opt_init(ctx, &opt, params, 4);
    // a first step of 1 / |d| is accepted or shrunk; later unit steps get one trial only
    const ggml_v3_opt_result r = ggml_v3_opt_resume(ctx, &opt, p.f);
    ASSERT_TRUE(r == GGML_V3_LINESEARCH_MAXIMUM_ITERATIONS || r == GGML_V3_OPT_OK) << r;
    // the state's x and the parameters agree
    EXPECT_EQ(values(p.x), values(opt.lbfgs.x));

    V3Ctx ctx2;
    Problem q = quadratic(ctx2, 4);
    for (int i = 0; i < 4; ++i) ggml_v3_set_f32_1d(q.x, i, q.target[i] + 0.05f);
    const std::vector<float> y0 = values(q.x);
    params.lbfgs.max_linesearch = 20;
    params.lbfgs.max_step = 1e-30f;  // no step may be this long
    EXPECT_EQ(ggml_v3_opt(ctx2, params, q.f), GGML_V3_LINESEARCH_MAXIMUM_STEP);
    EXPECT_EQ(values(q.x), y0);
}

struct CallbackLog {
    int calls = 0;
    int cancel_at = -1;
    std::vector<int> steps;
    std::vector<float> schedules;
    ggml_v3_tensor * offset = nullptr;  // set to the step index before each step
};

void log_callback(void * data, int step, float * sched, bool * cancel) {
    CallbackLog * log = static_cast<CallbackLog *>(data);
    log->steps.push_back(step);
    log->schedules.push_back(*sched);
    if (log->offset) ggml_v3_set_f32(log->offset, (float)step);
    if (log->calls++ == log->cancel_at) *cancel = true;
}

using Built = adt::Backward<adt::V3Face>;

Built build(V3Ctx & ctx, ggml_v3_tensor * f) { return adt::build_backward<adt::V3Face>(ctx, f, true, 256); }

TEST_F(V3Opt, AccumulationCallsTheCallbackPerStepAndAveragesTheLoss) {
    V3Ctx ctx;
    ggml_v3_tensor * x = ctx.param({3});
    ggml_v3_tensor * offset = ggml_v3_new_f32(ctx, 0.0f);
    // f = sum(x^2) + offset, the offset set by the callback to the step index
    ggml_v3_tensor * f = ggml_v3_add1(ctx, ggml_v3_sum(ctx, ggml_v3_sqr(ctx, x)), offset);
    Built b = build(ctx, f);

    ggml_v3_opt_params params = quiet(GGML_V3_OPT_ADAM);
    params.n_gradient_accumulation = 4;
    params.adam.n_iter = 0;
    params.adam.sched = 0.75f;
    ggml_v3_opt_context opt;
    ggml_v3_opt_init(ctx, &opt, params, 3);
    CallbackLog log;
    log.offset = offset;
    EXPECT_EQ(ggml_v3_opt_resume_g(ctx, &opt, f, b.gf, b.gb, log_callback, &log), GGML_V3_OPT_DID_NOT_CONVERGE);
    EXPECT_EQ(log.steps, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(log.schedules, (std::vector<float>{0.75f, 0.75f, 0.75f, 0.75f}));
    float sq = 0;
    for (int i = 0; i < 3; ++i) sq += ggml_v3_get_f32_1d(x, i) * ggml_v3_get_f32_1d(x, i);
    EXPECT_NEAR(opt.loss_before, sq + 1.5f, 1e-5);  // mean of the offsets 0..3
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(ggml_v3_get_f32_1d(opt.adam.g, i), 2.0f * ggml_v3_get_f32_1d(x, i), 1e-5);

    // no accumulation counts as one step; L-BFGS offers a schedule of 0; a cancel ends the run
    for (int accum : {0, -3}) {
        params.n_gradient_accumulation = accum;
        ggml_v3_opt_init(ctx, &opt, params, 3);
        CallbackLog one;
        ggml_v3_opt_resume_g(ctx, &opt, f, b.gf, b.gb, log_callback, &one);
        EXPECT_EQ(one.steps, (std::vector<int>{0})) << accum;
    }
    ggml_v3_opt_params lp = quiet(GGML_V3_OPT_LBFGS);
    ggml_v3_opt_init(ctx, &opt, lp, 3);
    CallbackLog cancel;
    cancel.cancel_at = 2;
    EXPECT_EQ(ggml_v3_opt_resume_g(ctx, &opt, f, b.gf, b.gb, log_callback, &cancel), GGML_V3_OPT_CANCEL);
    EXPECT_EQ(cancel.calls, 3);
    for (float s : cancel.schedules) EXPECT_EQ(s, 0.0f);
}

TEST_F(V3Opt, NoRoomForTheWorkBufferGivesNoContext) {
    V3Ctx ctx;
    Problem p = quadratic(ctx, 4);
    Built b = build(ctx, p.f);
    ggml_v3_set_f32(p.f, 123.0f);
    ggml_v3_context * full = ggml_v3_init({16, nullptr, false});  // no room for any object
    for (ggml_v3_opt_type type : {GGML_V3_OPT_ADAM, GGML_V3_OPT_LBFGS}) {
        ggml_v3_opt_context opt;
        ggml_v3_opt_init(ctx, &opt, quiet(type), 4);
        EXPECT_EQ(ggml_v3_opt_resume_g(full, &opt, p.f, b.gf, b.gb, nullptr, nullptr), GGML_V3_OPT_NO_CONTEXT) << type;
        EXPECT_EQ(ggml_v3_get_f32_1d(p.f, 0), 123.0f);  // nothing evaluated
    }
    ggml_v3_free(full);
}

TEST_F(V3Opt, EveryRunTakesAWorkBufferFromTheContext) {
    V3Ctx ctx;
    Problem p = quadratic(ctx, 4);
    Built b = build(ctx, p.f);
    ggml_v3_opt_params params = quiet(GGML_V3_OPT_ADAM);
    params.adam.n_iter = 1;
    ggml_v3_opt_context opt;
    ggml_v3_opt_init(ctx, &opt, params, 4);
    ggml_v3_opt_resume_g(ctx, &opt, p.f, b.gf, b.gb, nullptr, nullptr);
    const size_t after_one = ggml_v3_used_mem(ctx);
    ggml_v3_opt_resume_g(ctx, &opt, p.f, b.gf, b.gb, nullptr, nullptr);
    EXPECT_GT(ggml_v3_used_mem(ctx), after_one);
}

TEST_F(V3Opt, ADefaultRunLeavesBothDrawingsInTheWorkingDirectory) {
    V3Ctx ctx;
    Problem p = quadratic(ctx, 3, 1.0f);
    ggml_v3_opt_params params = ggml_v3_opt_default_params(GGML_V3_OPT_ADAM);
    params.adam.n_iter = 5;
    testing::internal::CaptureStdout();
    ggml_v3_opt(nullptr, params, p.f);  // a context of its own, freed again
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("=== GRAPH ==="), std::string::npos);
    EXPECT_NE(out.find("ggml_v3_graph_dump_dot: dot -Tpng opt-forward.dot"), std::string::npos);
    EXPECT_TRUE(fs::exists("opt-forward.dot"));
    EXPECT_TRUE(fs::exists("opt-backward.dot"));
}

}  // namespace
