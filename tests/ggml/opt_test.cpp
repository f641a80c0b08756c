// Adam and L-BFGS on small convex problems with known minima, their stop tests, callbacks,
// accumulation steps and the drawings they leave in the working directory.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "autodiff_util.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;

using Problem = adt::Quadratic<adt::CurrentFace>;
using adt::quadratic;

ggml_opt_params quiet(ggml_opt_type kind) {
    ggml_opt_params p = ggml_opt_default_params(kind);
    p.print_forward = false;
    p.print_backward = false;
    return p;
}

std::vector<float> values(const ggml_tensor * t) { return adt::values<adt::CurrentFace>(t); }

class Opt : public adt::InTempDir {};

TEST_F(Opt, DefaultParameters) {
    const ggml_opt_params a = ggml_opt_default_params(GGML_OPT_KIND_ADAM);
    EXPECT_EQ(a.type, GGML_OPT_KIND_ADAM);
    EXPECT_EQ(a.graph_size, 2048u);
    EXPECT_EQ(a.n_threads, 1);
    EXPECT_EQ(a.past_window, 0);
    EXPECT_FLOAT_EQ(a.past_delta, 1e-5f);
    EXPECT_EQ(a.patience, 100);
    EXPECT_TRUE(a.print_forward && a.print_backward);
    EXPECT_EQ(a.accum_steps, 1);
    EXPECT_EQ(a.adam.iterations, 10000);
    EXPECT_FLOAT_EQ(a.adam.schedule, 1.0f);
    EXPECT_FLOAT_EQ(a.adam.weight_decay, 0.0f);
    EXPECT_EQ(a.adam.decay_min_dims, 2);
    EXPECT_FLOAT_EQ(a.adam.learning_rate, 0.001f);
    EXPECT_FLOAT_EQ(a.adam.beta1, 0.9f);
    EXPECT_FLOAT_EQ(a.adam.beta2, 0.999f);
    EXPECT_FLOAT_EQ(a.adam.epsilon, 1e-8f);
    EXPECT_FLOAT_EQ(a.adam.f_tolerance, 1e-5f);
    EXPECT_FLOAT_EQ(a.adam.g_tolerance, 1e-3f);
    EXPECT_FLOAT_EQ(a.adam.grad_clip, 0.0f);

    const ggml_opt_params l = ggml_opt_default_params(GGML_OPT_KIND_LBFGS);
    EXPECT_EQ(l.type, GGML_OPT_KIND_LBFGS);
    EXPECT_EQ(l.patience, 0);
    EXPECT_EQ(l.adam.iterations, 0);
    EXPECT_EQ(l.lbfgs.memory, 6);
    EXPECT_EQ(l.lbfgs.iterations, 100);
    EXPECT_EQ(l.lbfgs.max_trials, 20);
    EXPECT_FLOAT_EQ(l.lbfgs.epsilon, 1e-5f);
    EXPECT_FLOAT_EQ(l.lbfgs.decrease_tol, 1e-4f);
    EXPECT_FLOAT_EQ(l.lbfgs.wolfe, 0.9f);
    EXPECT_FLOAT_EQ(l.lbfgs.min_step, 1e-20f);
    EXPECT_FLOAT_EQ(l.lbfgs.max_step, 1e20f);
    EXPECT_EQ(l.lbfgs.search_kind, GGML_LS_WOLFE);
}

TEST_F(Opt, BothOptimisersReachTheMinimum) {
    for (ggml_opt_type kind : {GGML_OPT_KIND_ADAM, GGML_OPT_KIND_LBFGS}) {
        SCOPED_TRACE(kind == GGML_OPT_KIND_ADAM ? "adam" : "lbfgs");
        adt::Ctx ctx;
        Problem p = quadratic(ctx, 8, 1.5f);
        ggml_opt_params params = quiet(kind);
        if (kind == GGML_OPT_KIND_ADAM) {
            params.adam.learning_rate = 0.05f;
            params.adam.iterations = 1500;
            params.adam.f_tolerance = 0.0f;
            params.patience = 0;
        } else {
            params.n_threads = 2;
        }
        const ggml_opt_result r = ggml_opt(ctx, params, p.f);
        EXPECT_TRUE(r == GGML_OPT_RESULT_OK || r == GGML_OPT_RESULT_NOT_CONVERGED) << r;
        for (int i = 0; i < 8; ++i) {
            EXPECT_NEAR(ggml_get_f32_1d(p.x, i), p.target[i], kind == GGML_OPT_KIND_ADAM ? 2e-2 : 1e-3) << i;
        }
        EXPECT_NEAR(ggml_get_f32_1d(p.f, 0), 1.5f, 1e-3);
    }
}

TEST_F(Opt, AdamWithoutIterationsEvaluatesOnce) {
    adt::Ctx ctx;
    Problem p = quadratic(ctx, 4);
    ggml_opt_params params = quiet(GGML_OPT_KIND_ADAM);
    params.adam.iterations = 0;
    ggml_opt_context opt;
    ggml_opt_init(ctx, &opt, params, 4);
    const std::vector<float> x0 = values(p.x);

    EXPECT_EQ(ggml_opt_resume(ctx, &opt, p.f), GGML_OPT_RESULT_NOT_CONVERGED);
    EXPECT_GT(opt.loss_before, 0.0f);
    EXPECT_FLOAT_EQ(opt.loss_before, ggml_get_f32_1d(p.f, 0));
    EXPECT_EQ(opt.iteration, 0);
    EXPECT_EQ(values(p.x), x0);
}

TEST_F(Opt, AdamWithNegativeLossKeepsGoing) {
    // the relative change is measured against |fx|: a negative loss is no reason to stop
    adt::Ctx ctx;
    Problem p = quadratic(ctx, 4, -10.0f);
    ggml_opt_params params = quiet(GGML_OPT_KIND_ADAM);
    params.adam.iterations = 5;
    params.adam.learning_rate = 0.1f;
    ggml_opt_context opt;
    ggml_opt_init(ctx, &opt, params, 4);
    EXPECT_EQ(ggml_opt_resume(ctx, &opt, p.f), GGML_OPT_RESULT_NOT_CONVERGED);
    EXPECT_EQ(opt.iteration, 5);
    EXPECT_LT(opt.loss_after, opt.loss_before);
}

TEST_F(Opt, AdamStopsWhenTheLossSettles) {
    adt::Ctx ctx;
    Problem p = quadratic(ctx, 4, 2.0f);
    ggml_opt_params params = quiet(GGML_OPT_KIND_ADAM);
    params.adam.learning_rate = 0.05f;
    params.adam.f_tolerance = 1e-6f;
    ggml_opt_context opt;
    ggml_opt_init(ctx, &opt, params, 4);
    EXPECT_EQ(ggml_opt_resume(ctx, &opt, p.f), GGML_OPT_RESULT_OK);
    EXPECT_LT(opt.iteration, params.adam.iterations);
}

TEST_F(Opt, ResumeContinuesTheIterationCount) {
    adt::Ctx ctx;
    Problem p = quadratic(ctx, 4);
    ggml_opt_params params = quiet(GGML_OPT_KIND_ADAM);
    params.adam.iterations = 10;
    params.adam.f_tolerance = 0.0f;
    ggml_opt_context opt;
    ggml_opt_init(ctx, &opt, params, 4);
    EXPECT_EQ(ggml_opt_resume(ctx, &opt, p.f), GGML_OPT_RESULT_NOT_CONVERGED);
    const float after_first = opt.loss_after;
    EXPECT_EQ(ggml_opt_resume(ctx, &opt, p.f), GGML_OPT_RESULT_NOT_CONVERGED);
    EXPECT_EQ(opt.iteration, 20);
    EXPECT_FALSE(opt.fresh);
    EXPECT_LT(opt.loss_after, after_first);
}

TEST_F(Opt, LbfgsWolfeCoefficientsAreChecked) {
    adt::Ctx ctx;
    Problem p = quadratic(ctx, 4);
    ggml_opt_params params = quiet(GGML_OPT_KIND_LBFGS);
    params.lbfgs.wolfe = 1.0f;
    EXPECT_EQ(ggml_opt(ctx, params, p.f), GGML_OPT_RESULT_BAD_WOLFE);
    params.lbfgs.search_kind = GGML_LS_ARMIJO;
    const ggml_opt_result r = ggml_opt(ctx, params, p.f);
    EXPECT_NE(r, GGML_OPT_RESULT_BAD_WOLFE);
    EXPECT_GE((int) r, 0);
}

TEST_F(Opt, LbfgsAtTheMinimumReturnsAtOnce) {
    adt::Ctx ctx;
    Problem p = quadratic(ctx, 4);
    for (int i = 0; i < 4; ++i) ggml_set_f32_1d(p.x, i, p.target[i]);
    ggml_opt_context opt;
    ggml_opt_init(ctx, &opt, quiet(GGML_OPT_KIND_LBFGS), 4);
    EXPECT_EQ(ggml_opt_resume(ctx, &opt, p.f), GGML_OPT_RESULT_OK);
    EXPECT_TRUE(opt.fresh);  // no line search ran
    EXPECT_FLOAT_EQ(opt.loss_before, 0.0f);
}

TEST_F(Opt, LbfgsFailedLineSearchRestoresTheParameters) {
    adt::Ctx ctx;
    Problem p = quadratic(ctx, 4);
    // a unit first step overshoots the nearby minimum, and no step may be longer than 1e-30
    for (int i = 0; i < 4; ++i) ggml_set_f32_1d(p.x, i, p.target[i] + 0.05f);
    const std::vector<float> x0 = values(p.x);
    ggml_opt_params params = quiet(GGML_OPT_KIND_LBFGS);
    params.lbfgs.max_step = 1e-30f;
    EXPECT_EQ(ggml_opt(ctx, params, p.f), GGML_LS_STEP_TOO_LARGE);
    EXPECT_EQ(values(p.x), x0);
}

struct CallbackLog {
    int calls = 0;
    int cancel_at = -1;
    std::vector<int> steps;
    ggml_tensor * offset = nullptr;  // set to the step index before each step
};

void log_callback(void * data, int step, float * schedule, bool * cancel) {
    CallbackLog * log = static_cast<CallbackLog *>(data);
    log->steps.push_back(step);
    if (log->offset) ggml_set_f32(log->offset, (float) step);
    if (log->calls++ == log->cancel_at) *cancel = true;
    (void) schedule;
}

struct Built {
    ggml_cgraph * gf;
    ggml_cgraph * gb;
};

Built build(adt::Ctx & ctx, ggml_tensor * f) {
    Built b;
    b.gf = ggml_new_graph_custom(ctx, 256, true);
    ggml_build_forward_expand(b.gf, f);
    b.gb = ggml_graph_dup(ctx, b.gf);
    ggml_build_backward_expand(ctx, b.gf, b.gb, true);
    return b;
}

TEST_F(Opt, CallbackCancelsBeforeAnyComputation) {
    for (ggml_opt_type kind : {GGML_OPT_KIND_ADAM, GGML_OPT_KIND_LBFGS}) {
        adt::Ctx ctx;
        Problem p = quadratic(ctx, 4);
        Built b = build(ctx, p.f);
        ggml_set_f32(p.f, 123.0f);

        ggml_opt_context opt;
        ggml_opt_init(ctx, &opt, quiet(kind), 4);
        CallbackLog log;
        log.cancel_at = 0;
        EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, p.f, b.gf, b.gb, log_callback, &log), GGML_OPT_RESULT_CANCELLED);
        EXPECT_EQ(log.calls, 1);
        EXPECT_EQ(ggml_get_f32_1d(p.f, 0), 123.0f);  // never computed
    }
}

TEST_F(Opt, AccumulationStepsAverageTheLoss) {
    adt::Ctx ctx;
    ggml_tensor * x = ctx.param({3});
    ggml_tensor * offset = ggml_new_f32(ctx, 0.0f);
    // f = sum(x^2) + offset, the offset set by the callback to the step index
    ggml_tensor * f = ggml_add1(ctx, ggml_sum(ctx, ggml_sqr(ctx, x)), offset);
    Built b = build(ctx, f);

    ggml_opt_params params = quiet(GGML_OPT_KIND_ADAM);
    params.accum_steps = 4;
    params.adam.iterations = 0;
    ggml_opt_context opt;
    ggml_opt_init(ctx, &opt, params, 3);
    CallbackLog log;
    log.offset = offset;
    EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, f, b.gf, b.gb, log_callback, &log), GGML_OPT_RESULT_NOT_CONVERGED);
    EXPECT_EQ(log.steps, (std::vector<int>{0, 1, 2, 3}));
    float sq = 0;
    for (int i = 0; i < 3; ++i) sq += ggml_get_f32_1d(x, i) * ggml_get_f32_1d(x, i);
    EXPECT_NEAR(opt.loss_before, sq + 1.5f, 1e-5);  // mean of the offsets 0..3
    // the accumulated gradient is the mean of four equal ones
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(ggml_get_f32_1d(opt.adam.g, i), 2.0f * ggml_get_f32_1d(x, i), 1e-5);
    }
}

TEST_F(Opt, DefaultRunLeavesBothDrawings) {
    adt::Ctx ctx;
    Problem p = quadratic(ctx, 3, 1.0f);
    ggml_opt_params params = ggml_opt_default_params(GGML_OPT_KIND_ADAM);
    params.adam.iterations = 20;  // the drawings do not depend on the length of the run
    testing::internal::CaptureStdout();
    ggml_opt(ctx, params, p.f);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("=== GRAPH ==="), std::string::npos);
    EXPECT_TRUE(fs::exists("opt-forward.dot"));
    EXPECT_TRUE(fs::exists("opt-backward.dot"));
}

}  // namespace
