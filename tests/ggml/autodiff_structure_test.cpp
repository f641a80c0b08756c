// Shape of the backward graphs: placeholders replaced by the first contribution, accumulation
// through ADD afterwards, the keep flag, refusals of operations without a rule, and gradient
// checkpointing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "autodiff_util.h"
#include "ggml/ggml-impl.h"

namespace {

using adt::Ctx;

struct Graphs {
    ggml_cgraph * gf;
    ggml_cgraph * gb;
};

// Copies the forward graph before expanding it, so gb holds the forward nodes as well. Tests that
// compare gradients must save x->grad beforehand, because the pass replaces it.
Graphs backward(Ctx & ctx, ggml_tensor * f, bool keep) {
    Graphs g;
    g.gf = ggml_new_graph_custom(ctx, 1024, true);
    ggml_build_forward_expand(g.gf, f);
    g.gb = ggml_graph_dup(ctx, g.gf);
    ggml_build_backward_expand(ctx, g.gf, g.gb, keep);
    return g;
}

TEST(AutodiffStructure, SumOfSquaresReplacesPlaceholdersWithoutAdding) {
    Ctx ctx;
    ggml_tensor * x = ctx.param({5});
    ggml_tensor * sq = ggml_sqr(ctx, x);
    // Saved now, since the backward pass points sq->grad at another tensor.
    ggml_tensor * placeholder = sq->grad;
    ggml_tensor * f = ggml_sum(ctx, sq);
    Graphs g = backward(ctx, f, false);

    // x.grad = scale(mul(x, repeat(g_f, placeholder of sqr)), 2)
    ggml_tensor * gx = x->grad;
    ASSERT_EQ(gx->op, GGML_OP_SCALE);
    ASSERT_EQ(gx->src[0]->op, GGML_OP_MUL);
    EXPECT_EQ(gx->src[0]->src[0], x);
    ggml_tensor * rep = gx->src[0]->src[1];
    ASSERT_EQ(rep->op, GGML_OP_REPEAT);
    // In a sum each input element gets the loss gradient unchanged, so the scalar f->grad is
    // repeated to the shape of sq.
    EXPECT_EQ(rep->src[0], f->grad);
    EXPECT_TRUE(ggml_are_same_shape(rep, placeholder));
    EXPECT_EQ(sq->grad, rep);
    // A first contribution takes the place of the zero placeholder, so a graph where each tensor
    // is used by one operation needs no ADD.
    EXPECT_EQ(adt::count_op(g.gb, GGML_OP_ADD), 0);

    adt::run_backward(g.gf, g.gb, f);
    for (int i = 0; i < 5; ++i) {
        EXPECT_FLOAT_EQ(ggml_get_f32_1d(gx, i), 2.0f * ggml_get_f32_1d(x, i));
    }
}

TEST(AutodiffStructure, SecondContributionIsAdded) {
    Ctx ctx;
    ggml_tensor * x = ctx.param({4});
    // x is reached through the square and directly. One contribution replaces the placeholder and
    // the other has to be added to it.
    ggml_tensor * f = ggml_sum(ctx, ggml_add(ctx, ggml_sqr(ctx, x), x));
    backward(ctx, f, false);
    ASSERT_EQ(x->grad->op, GGML_OP_ADD);
}

TEST(AutodiffStructure, KeepLeavesTheOldGradientsAlone) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keep" : "no keep");
        Ctx ctx;
        ggml_tensor * x = ctx.param({4});
        ggml_tensor * sq = ggml_sqr(ctx, x);
        ggml_tensor * f = ggml_sum(ctx, sq);
        // The pointers are taken before the pass so that the checks can tell a replaced gradient
        // from a kept one.
        ggml_tensor * old_x = x->grad;
        ggml_tensor * old_sq = sq->grad;
        ggml_tensor * old_f = f->grad;
        Graphs g = backward(ctx, f, keep);

        // -1 marks a tensor not found among the nodes. x counts as a node rather than a leaf
        // because it carries a gradient.
        int ix = -1, isq = -1, iff = -1;
        for (int i = 0; i < g.gf->n_nodes; ++i) {
            if (g.gf->nodes[i] == x) ix = i;
            if (g.gf->nodes[i] == sq) isq = i;
            if (g.gf->nodes[i] == f) iff = i;
        }
        ASSERT_GE(ix, 0);
        ASSERT_GE(isq, 0);
        ASSERT_GE(iff, 0);
        EXPECT_NE(x->grad, old_x);
        EXPECT_NE(sq->grad, old_sq);
        if (keep) {
            // fresh placeholders in the gradient array, the old ones untouched by the pass
            EXPECT_NE(g.gf->grads[ix], old_x);
            EXPECT_NE(g.gf->grads[iff], old_f);
            EXPECT_EQ(f->grad, g.gf->grads[iff]);
            EXPECT_EQ(old_x->op, GGML_OP_NONE);
            EXPECT_EQ(old_sq->op, GGML_OP_NONE);
        } else {
            // Here gf goes on holding the placeholders that a graph reset zeroes, even though
            // x->grad and sq->grad now name nodes of the backward graph.
            EXPECT_EQ(g.gf->grads[ix], old_x);
            EXPECT_EQ(g.gf->grads[isq], old_sq);
            // The loss gradient is the seed and receives no contribution, so it stays the same
            // tensor.
            EXPECT_EQ(f->grad, old_f);
        }
    }
}

TEST(AutodiffStructure, ParameterGradientsAreAppendedToTheBackwardGraph) {
    Ctx ctx;
    ggml_tensor * a = ctx.param({3, 2});
    ggml_tensor * b = ctx.param({3, 2});
    ggml_tensor * f = ggml_sum(ctx, ggml_mul(ctx, a, b));
    Graphs g = backward(ctx, f, true);
    bool has_a = false, has_b = false;
    for (int i = 0; i < g.gb->n_nodes; ++i) {
        // Compared after the pass, when a->grad and b->grad are the final gradient nodes; a
        // gradient left out of gb would not be computed when gb runs.
        has_a |= g.gb->nodes[i] == a->grad;
        has_b |= g.gb->nodes[i] == b->grad;
    }
    EXPECT_TRUE(has_a);
    EXPECT_TRUE(has_b);
    EXPECT_GT(g.gb->n_nodes, g.gf->n_nodes);
}

TEST(AutodiffStructure, ViewOfHalfTensorWithSingleGradientDoublesTheWindow) {
    Ctx ctx;
    // F16 elements take 2 bytes and their F32 gradients 4, so the byte stride and offset of the
    // view have to be doubled before they fit the gradient. The gradient slots are attached by
    // hand.
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 2);
    x->grad = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 2);
    ggml_tensor * v = ggml_view_2d(ctx, x, 4, 2, x->nb[1], 2 * sizeof(ggml_fp16_t));
    v->grad = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 64, true);
    ggml_build_forward_expand(gf, v);
    ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
    ggml_build_backward_expand(ctx, gf, gb, false);

    ggml_tensor * acc = x->grad;
    ASSERT_EQ(acc->op, GGML_OP_ACC);
    EXPECT_EQ(acc->src[0]->op, GGML_OP_SCALE);  // zero placeholder
    // The row stride of x is 8 * 2 = 16 bytes and becomes 32; the offset of 2 * 2 = 4 bytes
    // becomes 8.
    EXPECT_EQ(acc->op_params[0], (int32_t) (2 * x->nb[1]));
    EXPECT_EQ(acc->op_params[3], (int32_t) (2 * 2 * sizeof(ggml_fp16_t)));
}

using GraphBuilder = std::function<ggml_tensor *(Ctx &)>;

struct Refusal {
    const char * name;
    GraphBuilder build;
    // A regular expression searched for in the error output of the dying process.
    const char * message;
};

// Expected to abort inside the last call; returning normally makes the death test fail.
void run_refused(const GraphBuilder & build) {
    Ctx ctx;
    ggml_tensor * f = build(ctx);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 256, true);
    ggml_build_forward_expand(gf, f);
    ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
    ggml_build_backward_expand(ctx, gf, gb, false);
}

TEST(AutodiffRefusalDeathTest, OperationsWithoutARuleStop) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    const Refusal cases[] = {
        {"concat", [](Ctx & c) { return ggml_sum(c, ggml_concat(c, c.param({2, 2, 1}), c.param({2, 2, 1}))); },
         "GGML_ASSERT: ggml:[0-9]+: false"},
        {"out_prod", [](Ctx & c) { return ggml_sum(c, ggml_out_prod(c, c.param({3, 2}), c.param({4, 2}))); },
         "GGML_ASSERT: ggml:[0-9]+: false"},
        {"leaky_relu", [](Ctx & c) { return ggml_sum(c, ggml_leaky_relu(c, c.param({3}), 0.1f, false)); },
         "GGML_ASSERT: ggml:[0-9]+: false"},
        {"tanh", [](Ctx & c) { return ggml_sum(c, ggml_tanh(c, c.param({3}))); }, "GGML_ASSERT: ggml:[0-9]+: false"},
        {"gelu", [](Ctx & c) { return ggml_sum(c, ggml_gelu(c, c.param({3}))); }, "GGML_ASSERT: ggml:[0-9]+: false"},
        {"view_odd_offset", [](Ctx & c) {
             ggml_tensor * x = ggml_new_tensor_1d(c, GGML_TYPE_F16, 8);
             x->grad = ggml_new_tensor_1d(c, GGML_TYPE_F32, 8);
             // Offset 1 falls inside a 2-byte element, so 1 % 2 is not zero and the offset can't
             // be converted to the gradient's element size.
             ggml_tensor * v = ggml_view_1d(c, x, 2, 1);
             v->grad = ggml_new_tensor_1d(c, GGML_TYPE_F32, 2);
             return v;
         },
         "offset % n0 == 0"},
    };
    for (const Refusal & r : cases) {
        SCOPED_TRACE(r.name);
        EXPECT_DEATH(run_refused(r.build), r.message);
    }
}

TEST(AutodiffRefusalDeathTest, EmptyForwardGraphStops) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            Ctx ctx;
            ggml_cgraph * gf = ggml_new_graph_custom(ctx, 16, true);
            ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
            ggml_build_backward_expand(ctx, gf, gb, false);
        },
        "gf->n_nodes > 0");
}

// ---- gradient checkpointing ----

// A chain whose middle values the checkpointed pass must recompute.
struct Chain {
    ggml_tensor * x;
    ggml_tensor * h1;
    ggml_tensor * h2;
    ggml_tensor * f;
};

// w is used twice, so its gradient accumulates. The order in which tensors are created fixes their
// random values, so two contexts with equal seeds get equal chains as long as both are built by
// this same sequence.
Chain make_chain(Ctx & ctx) {
    Chain c;
    c.x = ctx.param({6, 3});
    ggml_tensor * w = ctx.param({6, 6});
    c.h1 = ggml_silu(ctx, ggml_mul_mat(ctx, w, c.x));
    c.h2 = ggml_sqr(ctx, ggml_mul_mat(ctx, w, c.h1));
    c.f = ctx.weighted_sum(ggml_rms_norm(ctx, c.h2, 1e-5f));
    return c;
}

// Concatenates in order of creation: for make_chain 18 values of x, then 36 of w. It needs a
// finished backward run, as it reads p->grad.
std::vector<float> param_grads(const Ctx & ctx) {
    std::vector<float> out;
    for (ggml_tensor * p : ctx.params) {
        for (int64_t k = 0; k < ggml_nelements(p); ++k) out.push_back(ggml_get_f32_1d(p->grad, (int) k));
    }
    return out;
}

TEST(AutodiffCheckpointing, WithoutCheckpointsMatchesThePlainPass) {
    Ctx a(64u << 20, 7), b(64u << 20, 7);
    Chain ca = make_chain(a);
    Chain cb = make_chain(b);

    Graphs ga = backward(a, ca.f, true);

    ggml_cgraph * gf = ggml_new_graph_custom(b, 1024, true);
    ggml_build_forward_expand(gf, cb.f);
    ggml_cgraph * gb = ggml_new_graph_custom(b, 1024, true);
    ggml_cgraph * gb_tmp = ggml_new_graph_custom(b, 1024, true);
    // With no checkpoints nothing is to be recomputed, so the result is compared node by node with
    // the plain pass, built with keep set.
    ggml_build_backward_gradient_checkpointing(b, gf, gb, gb_tmp, nullptr, 0);

    // Equal counts are asserted first because the loop indexes both graphs with one counter.
    ASSERT_EQ(gb->n_nodes, ga.gb->n_nodes);
    ASSERT_EQ(gb->n_leafs, ga.gb->n_leafs);
    for (int i = 0; i < gb->n_nodes; ++i) {
        EXPECT_EQ(gb->nodes[i]->op, ga.gb->nodes[i]->op) << "node " << i;
    }
}

TEST(AutodiffCheckpointing, RecomputedGradientsEqualThePlainOnes) {
    Ctx a(64u << 20, 11), b(64u << 20, 11);
    Chain ca = make_chain(a);
    Chain cb = make_chain(b);

    Graphs ga = backward(a, ca.f, true);
    adt::run_backward(ga.gf, ga.gb, ca.f, 1);

    ggml_cgraph * gf = ggml_new_graph_custom(b, 1024, true);
    ggml_build_forward_expand(gf, cb.f);
    ggml_cgraph * gb = ggml_new_graph_custom(b, 1024, true);
    ggml_cgraph * gb_tmp = ggml_new_graph_custom(b, 1024, true);
    // h1 stays available to the backward pass; h2, which lies beyond it, is to be recomputed from
    // it.
    ggml_tensor * checkpoints[] = {cb.h1};
    ggml_build_backward_gradient_checkpointing(b, gf, gb, gb_tmp, checkpoints, 1);

    int clones = 0;
    for (int i = 0; i < gb->n_nodes; ++i) {
        // A recomputed node carries "(clone)" in its name. Without this count the equality below
        // would also hold for a pass that recomputed nothing.
        clones += strstr(gb->nodes[i]->name, "(clone)") != nullptr;
    }
    EXPECT_GT(clones, 0);

    adt::run_backward(gf, gb, cb.f, 1);

    const std::vector<float> want = param_grads(a);
    const std::vector<float> got = param_grads(b);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_FLOAT_EQ(got[i], want[i]) << "element " << i;
    }
}

void checkpoint_twice() {
    Ctx ctx;
    Chain c = make_chain(ctx);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 1024, true);
    ggml_build_forward_expand(gf, c.f);
    ggml_cgraph * gb = ggml_new_graph_custom(ctx, 1024, true);
    ggml_cgraph * gb_tmp = ggml_new_graph_custom(ctx, 1024, true);
    // h1 is entered in the replacement map twice, and the second entry meets a key that is already
    // there. Written inside EXPECT_DEATH, the comma of this initialiser would split the macro's
    // arguments.
    ggml_tensor * checkpoints[2] = {c.h1, c.h1};
    ggml_build_backward_gradient_checkpointing(ctx, gf, gb, gb_tmp, checkpoints, 2);
}

TEST(AutodiffCheckpointingDeathTest, CheckpointListedTwiceStops) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(checkpoint_twice(), "replacements->set.keys\\[k\\] == NULL");
}

}  // namespace
