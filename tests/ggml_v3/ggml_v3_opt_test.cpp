// The v3 optimiser parameter blocks: its tables, with zeros in the other method's block (what
// both optimisers do runs for every generation in tests/generations).
#include <gtest/gtest.h>

#include "ggml_v3.h"

namespace {

// EXPECT_EQ compares floats exactly, so a default must be the very float its literal gives; one
// that is merely close fails.
TEST(V3Opt, DefaultParametersAreTheTablesWithZerosInTheOtherBlock) {
    const ggml_v3_opt_params a = ggml_v3_opt_default_params(GGML_V3_OPT_ADAM);
    EXPECT_EQ(a.type, GGML_V3_OPT_ADAM);
    EXPECT_EQ(a.graph_size, 2048u);
    EXPECT_EQ(a.n_threads, 1);
    EXPECT_EQ(a.past, 0);
    EXPECT_EQ(a.delta, 1e-5f);
    // Fields outside the two blocks can still depend on the method: this limit is 100 for Adam and
    // 0 for L-BFGS, while graph_size and delta are the same for both.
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
    // The L-BFGS table has 6, 100 and 20 in the first three of these, so values left over from it
    // would show here.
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
    // Both step bounds lie within normal float range, so neither rounds to zero nor overflows to
    // infinity.
    EXPECT_EQ(l.lbfgs.min_step, 1e-20f);
    EXPECT_EQ(l.lbfgs.max_step, 1e20f);
    EXPECT_EQ(l.lbfgs.linesearch, GGML_V3_LINESEARCH_BACKTRACKING_WOLFE);
    // These four are nonzero in the Adam table; decay and gclip are zero there too and could not
    // tell the blocks apart.
    EXPECT_EQ(l.adam.n_iter, 0);
    EXPECT_EQ(l.adam.sched, 0.0f);
    EXPECT_EQ(l.adam.alpha, 0.0f);
    EXPECT_EQ(l.adam.decay_min_ndim, 0);
}

}  // namespace
