// The current library's optimiser parameter blocks (what both optimisers do runs for every
// generation in tests/generations).
#include <gtest/gtest.h>

#include "ggml.h"

namespace {

// Fetches the default parameter block for the two optimiser kinds and pins the listed fields to
// literal values, so a changed default fails here. No graph is built and no optimiser runs.
TEST(Opt, DefaultParameters) {
    const ggml_opt_params a = ggml_opt_default_params(GGML_OPT_KIND_ADAM);
    EXPECT_EQ(a.type, GGML_OPT_KIND_ADAM);
    EXPECT_EQ(a.graph_size, 2048u);
    EXPECT_EQ(a.n_threads, 1);
    EXPECT_EQ(a.past_window, 0);
    // EXPECT_FLOAT_EQ allows 4 units in the last place, not a fixed distance, so tiny defaults
    // such as 1e-8 or 1e-20 are still told apart from zero.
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
    // With the LBFGS kind the adam iteration count is 0, not the 10000 above, so adam settings
    // must be taken from a block requested for that kind.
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

}  // namespace
