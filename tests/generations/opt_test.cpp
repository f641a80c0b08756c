// The optimisers of every generation from one table: Adam and L-BFGS on a quadratic with a known
// minimum, the stop tests (relative change against |f|, so a negative loss does not stop a run at
// once), resuming, weight decay, the Wolfe check, a failed line search that leaves the parameters at
// the last accepted point, the callback and the accumulation steps, a run without room for its work
// buffer, and the drawings a default run leaves in the working directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "generations/opt_generations.h"

namespace {

namespace fs = std::filesystem;

template <typename G>
class Opt : public adt::InTempDir {};
TYPED_TEST_SUITE(Opt, OptGenerations, GenerationName);

template <typename G>
typename G::params quiet(typename G::kind k) {
    typename G::params p = G::opt_default_params(k);
    G::no_drawings(p);
    return p;
}

template <typename G>
std::vector<float> values(const typename G::tensor * t) {
    return adt::values<G>(t);
}

TYPED_TEST(Opt, BothMethodsReachTheMinimum) {
    using G = TypeParam;
    for (auto kind : {G::ADAM, G::LBFGS}) {
        SCOPED_TRACE(kind == G::ADAM ? "adam" : "lbfgs");
        adt::GenCtx<G> ctx;
        auto p = adt::quadratic(ctx, 8, 1.5f);
        auto params = quiet<G>(kind);
        if (kind == G::ADAM) {
            G::learning_rate(params) = 0.05f;
            G::iterations(params) = 1500;
            G::f_tolerance(params) = 0.0f;
            G::patience(params) = 0;
        } else {
            params.n_threads = 2;
        }
        const auto r = G::opt(ctx, params, p.f);
        EXPECT_TRUE(r == G::OK || r == G::NOT_CONVERGED) << r;
        for (int i = 0; i < 8; ++i) {
            EXPECT_NEAR(G::get_f32_1d(p.x, i), p.target[i], kind == G::ADAM ? 2e-2 : 1e-3) << i;
        }
        EXPECT_NEAR(G::get_f32_1d(p.f, 0), 1.5f, 1e-3);
    }
}

TYPED_TEST(Opt, AdamWithoutIterationsEvaluatesOnce) {
    using G = TypeParam;
    adt::GenCtx<G> ctx;
    auto p = adt::quadratic(ctx, 4, 1.0f);
    auto params = quiet<G>(G::ADAM);
    G::iterations(params) = 0;
    typename G::state opt;
    G::opt_init(ctx, &opt, params, 4);
    EXPECT_TRUE(G::fresh(opt));
    const std::vector<float> x0 = values<G>(p.x);
    EXPECT_EQ(G::opt_resume(ctx, &opt, p.f), G::NOT_CONVERGED);
    EXPECT_GT(opt.loss_before, 1.0f);
    EXPECT_EQ(opt.loss_before, G::get_f32_1d(p.f, 0));
    EXPECT_EQ(opt.loss_after, opt.loss_before);
    EXPECT_EQ(G::iteration(opt), 0);
    EXPECT_FALSE(G::fresh(opt));
    EXPECT_EQ(values<G>(p.x), x0);
}

// The relative change is measured against |f|: a loss below zero is no reason to stop.
TYPED_TEST(Opt, ANegativeLossDoesNotEndAdamAtOnce) {
    using G = TypeParam;
    for (float c : {-10.0f, -50.0f}) {
        SCOPED_TRACE(c);
        adt::GenCtx<G> ctx;
        auto p = adt::quadratic(ctx, 4, c);
        auto params = quiet<G>(G::ADAM);
        G::iterations(params) = 30;
        G::learning_rate(params) = 0.1f;
        G::patience(params) = 0;
        typename G::state opt;
        G::opt_init(ctx, &opt, params, 4);
        EXPECT_EQ(G::opt_resume(ctx, &opt, p.f), G::NOT_CONVERGED);
        EXPECT_EQ(G::iteration(opt), 30);
        EXPECT_LT(opt.loss_after, opt.loss_before);
    }
}

TYPED_TEST(Opt, AdamStopsWhenTheLossSettles) {
    using G = TypeParam;
    adt::GenCtx<G> ctx;
    auto p = adt::quadratic(ctx, 4, 2.0f);
    auto params = quiet<G>(G::ADAM);
    G::learning_rate(params) = 0.05f;
    G::f_tolerance(params) = 1e-6f;
    typename G::state opt;
    G::opt_init(ctx, &opt, params, 4);
    EXPECT_EQ(G::opt_resume(ctx, &opt, p.f), G::OK);
    EXPECT_LT(G::iteration(opt), G::iterations(params));
}

TYPED_TEST(Opt, ResumedAdamContinuesItsIterationCount) {
    using G = TypeParam;
    adt::GenCtx<G> ctx;
    auto p = adt::quadratic(ctx, 4, 1.0f);
    auto params = quiet<G>(G::ADAM);
    G::iterations(params) = 10;
    G::learning_rate(params) = 0.01f;
    G::f_tolerance(params) = 0.0f;
    typename G::state opt;
    G::opt_init(ctx, &opt, params, 4);
    EXPECT_EQ(G::opt_resume(ctx, &opt, p.f), G::NOT_CONVERGED);
    EXPECT_EQ(G::iteration(opt), 10);
    const float after_first = opt.loss_after;
    EXPECT_EQ(G::opt_resume(ctx, &opt, p.f), G::NOT_CONVERGED);
    EXPECT_EQ(G::iteration(opt), 20);
    EXPECT_FALSE(G::fresh(opt));
    EXPECT_LT(opt.loss_after, after_first);
}

// With no gradient, one Adam step only decays, and only parameters of at least the minimum number
// of dimensions (2 by default).
TYPED_TEST(Opt, WeightDecaySkipsParametersOfFewerDimensions) {
    using G = TypeParam;
    adt::GenCtx<G> ctx;
    auto * vec = ctx.param({4});
    auto * mat = ctx.param({2, 2});
    const std::vector<float> v0 = values<G>(vec), m0 = values<G>(mat);
    auto * zero = G::new_tensor_1d(ctx, G::F32, 4);
    G::set_f32(zero, 0.0f);
    auto * f = G::add(ctx, G::sum(ctx, G::mul(ctx, vec, zero)), G::sum(ctx, G::mul(ctx, G::reshape_1d(ctx, mat, 4), zero)));
    auto params = quiet<G>(G::ADAM);
    G::weight_decay(params) = 0.5f;
    G::learning_rate(params) = 0.1f;
    G::iterations(params) = 1;
    EXPECT_EQ(G::opt(ctx, params, f), G::OK);  // a loss of 0 that does not change
    EXPECT_EQ(values<G>(vec), v0);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(G::get_f32_1d(mat, i), m0[i] * (1.0f - 0.05f)) << i;
}

TYPED_TEST(Opt, WolfeCoefficientsAreCheckedBeforeAnyEvaluation) {
    using G = TypeParam;
    adt::GenCtx<G> ctx;
    auto p = adt::quadratic(ctx, 4);
    G::set_f32(p.f, 123.0f);
    auto params = quiet<G>(G::LBFGS);
    G::wolfe(params) = 1.0f;
    EXPECT_EQ(G::opt(ctx, params, p.f), G::BAD_WOLFE);
    G::wolfe(params) = 0.9f;
    G::decrease_tol(params) = 0.95f;
    EXPECT_EQ(G::opt(ctx, params, p.f), G::BAD_WOLFE);
    EXPECT_EQ(G::get_f32_1d(p.f, 0), 123.0f);  // never computed
    // Armijo's rule has no curvature condition to check
    G::search(params) = G::ARMIJO;
    const auto r = G::opt(ctx, params, p.f);
    EXPECT_NE(r, G::BAD_WOLFE);
    EXPECT_GE((int)r, 0);
    EXPECT_NE(G::get_f32_1d(p.f, 0), 123.0f);
}

TYPED_TEST(Opt, LbfgsAtTheMinimumReturnsAtOnce) {
    using G = TypeParam;
    adt::GenCtx<G> ctx;
    auto p = adt::quadratic(ctx, 4);
    for (int i = 0; i < 4; ++i) G::set_f32_1d(p.x, i, p.target[i]);
    typename G::state opt;
    G::opt_init(ctx, &opt, quiet<G>(G::LBFGS), 4);
    EXPECT_EQ(G::opt_resume(ctx, &opt, p.f), G::OK);
    EXPECT_TRUE(G::fresh(opt));  // no line search ran
    EXPECT_FLOAT_EQ(opt.loss_before, 0.0f);
}

TYPED_TEST(Opt, AFailedLineSearchLeavesTheParametersAtTheLastAcceptedPoint) {
    using G = TypeParam;
    {
        adt::GenCtx<G> ctx;
        auto p = adt::quadratic(ctx, 4);
        for (int i = 0; i < 4; ++i) G::set_f32_1d(p.x, i, p.target[i] + 0.05f);
        auto params = quiet<G>(G::LBFGS);
        G::max_trials(params) = 1;  // the first trial of a unit step overshoots the nearby minimum
        typename G::state opt;
        G::opt_init(ctx, &opt, params, 4);
        // a first step of 1 / |d| is accepted or shrunk; later unit steps get one trial only
        const auto r = G::opt_resume(ctx, &opt, p.f);
        ASSERT_TRUE(r == G::TOO_MANY_TRIALS || r == G::OK) << r;
        // the state's x and the parameters agree
        EXPECT_EQ(values<G>(p.x), values<G>(opt.lbfgs.x));
    }
    adt::GenCtx<G> ctx;
    auto q = adt::quadratic(ctx, 4);
    for (int i = 0; i < 4; ++i) G::set_f32_1d(q.x, i, q.target[i] + 0.05f);
    const std::vector<float> y0 = values<G>(q.x);
    auto params = quiet<G>(G::LBFGS);
    G::max_step(params) = 1e-30f;  // no step may be this long
    EXPECT_EQ(G::opt(ctx, params, q.f), G::STEP_TOO_LARGE);
    EXPECT_EQ(values<G>(q.x), y0);
}

template <typename G>
struct CallbackLog {
    int calls = 0;
    int cancel_at = -1;
    std::vector<int> steps;
    std::vector<float> schedules;
    typename G::tensor * offset = nullptr;  // set to the step index before each step
};

template <typename G>
void log_callback(void * data, int step, float * schedule, bool * cancel) {
    auto * log = static_cast<CallbackLog<G> *>(data);
    log->steps.push_back(step);
    log->schedules.push_back(*schedule);
    if (log->offset) G::set_f32(log->offset, (float)step);
    if (log->calls++ == log->cancel_at) *cancel = true;
}

TYPED_TEST(Opt, ACallbackCancelsBeforeAnyComputation) {
    using G = TypeParam;
    for (auto kind : {G::ADAM, G::LBFGS}) {
        adt::GenCtx<G> ctx;
        auto p = adt::quadratic(ctx, 4);
        auto b = adt::build_backward<G>(ctx, p.f, true, 256);
        G::set_f32(p.f, 123.0f);
        typename G::state opt;
        G::opt_init(ctx, &opt, quiet<G>(kind), 4);
        CallbackLog<G> log;
        log.cancel_at = 0;
        EXPECT_EQ(G::opt_resume_g(ctx, &opt, p.f, b.gf, b.gb, log_callback<G>, &log), G::CANCELLED);
        EXPECT_EQ(log.calls, 1);
        EXPECT_EQ(G::get_f32_1d(p.f, 0), 123.0f);  // never computed
    }
}

TYPED_TEST(Opt, AccumulationCallsTheCallbackPerStepAndAveragesTheLoss) {
    using G = TypeParam;
    adt::GenCtx<G> ctx;
    auto * x = ctx.param({3});
    auto * offset = G::new_f32(ctx, 0.0f);
    // f = sum(x^2) + offset, the offset set by the callback to the step index
    auto * f = G::add1(ctx, G::sum(ctx, G::sqr(ctx, x)), offset);
    auto b = adt::build_backward<G>(ctx, f, true, 256);

    auto params = quiet<G>(G::ADAM);
    G::accum_steps(params) = 4;
    G::iterations(params) = 0;
    G::schedule(params) = 0.75f;
    typename G::state opt;
    G::opt_init(ctx, &opt, params, 3);
    CallbackLog<G> log;
    log.offset = offset;
    EXPECT_EQ(G::opt_resume_g(ctx, &opt, f, b.gf, b.gb, log_callback<G>, &log), G::NOT_CONVERGED);
    EXPECT_EQ(log.steps, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(log.schedules, (std::vector<float>{0.75f, 0.75f, 0.75f, 0.75f}));
    float sq = 0;
    for (int i = 0; i < 3; ++i) sq += G::get_f32_1d(x, i) * G::get_f32_1d(x, i);
    EXPECT_NEAR(opt.loss_before, sq + 1.5f, 1e-5);  // mean of the offsets 0..3
    // the accumulated gradient is the mean of four equal ones
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(G::get_f32_1d(opt.adam.g, i), 2.0f * G::get_f32_1d(x, i), 1e-5);

    // no accumulation counts as one step; L-BFGS offers a schedule of 0; a cancel ends the run
    for (int accum : {0, -3}) {
        G::accum_steps(params) = accum;
        G::opt_init(ctx, &opt, params, 3);
        CallbackLog<G> one;
        G::opt_resume_g(ctx, &opt, f, b.gf, b.gb, log_callback<G>, &one);
        EXPECT_EQ(one.steps, (std::vector<int>{0})) << accum;
    }
    G::opt_init(ctx, &opt, quiet<G>(G::LBFGS), 3);
    CallbackLog<G> cancel;
    cancel.cancel_at = 2;
    EXPECT_EQ(G::opt_resume_g(ctx, &opt, f, b.gf, b.gb, log_callback<G>, &cancel), G::CANCELLED);
    EXPECT_EQ(cancel.calls, 3);
    for (float s : cancel.schedules) EXPECT_EQ(s, 0.0f);
}

TYPED_TEST(Opt, NoRoomForTheWorkBufferGivesNoContext) {
    using G = TypeParam;
    adt::GenCtx<G> ctx;
    auto p = adt::quadratic(ctx, 4);
    auto b = adt::build_backward<G>(ctx, p.f, true, 256);
    G::set_f32(p.f, 123.0f);
    typename G::context * full = G::init(16);  // no room for any object
    for (auto kind : {G::ADAM, G::LBFGS}) {
        typename G::state opt;
        G::opt_init(ctx, &opt, quiet<G>(kind), 4);
        EXPECT_EQ(G::opt_resume_g(full, &opt, p.f, b.gf, b.gb, nullptr, nullptr), G::NO_CONTEXT) << kind;
        EXPECT_EQ(G::get_f32_1d(p.f, 0), 123.0f);  // nothing evaluated
    }
    G::free(full);
}

TYPED_TEST(Opt, EveryRunTakesAWorkBufferFromTheContext) {
    using G = TypeParam;
    adt::GenCtx<G> ctx;
    auto p = adt::quadratic(ctx, 4);
    auto b = adt::build_backward<G>(ctx, p.f, true, 256);
    auto params = quiet<G>(G::ADAM);
    G::iterations(params) = 1;
    typename G::state opt;
    G::opt_init(ctx, &opt, params, 4);
    G::opt_resume_g(ctx, &opt, p.f, b.gf, b.gb, nullptr, nullptr);
    const size_t after_one = G::used_mem(ctx);
    G::opt_resume_g(ctx, &opt, p.f, b.gf, b.gb, nullptr, nullptr);
    EXPECT_GT(G::used_mem(ctx), after_one);
}

TYPED_TEST(Opt, ADefaultRunLeavesBothDrawingsInTheWorkingDirectory) {
    using G = TypeParam;
    for (bool own_context : {false, true}) {
        SCOPED_TRACE(own_context);
        fs::remove("opt-forward.dot");
        fs::remove("opt-backward.dot");
        adt::GenCtx<G> ctx;
        auto p = adt::quadratic(ctx, 3, 1.0f);
        auto params = G::opt_default_params(G::ADAM);
        G::iterations(params) = 5;  // the drawings do not depend on the length of the run
        testing::internal::CaptureStdout();
        G::opt(own_context ? nullptr : (typename G::context *)ctx, params, p.f);  // null: a context of its own
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("=== GRAPH ==="), std::string::npos);
        EXPECT_NE(out.find(std::string(G::prefix) + "graph_dump_dot: dot -Tpng opt-forward.dot"), std::string::npos) << out;
        EXPECT_TRUE(fs::exists("opt-forward.dot"));
        EXPECT_TRUE(fs::exists("opt-backward.dot"));
    }
}

}  // namespace
