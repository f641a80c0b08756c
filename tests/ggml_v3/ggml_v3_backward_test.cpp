// Backward graphs of the v3 library: the node each gradient rule appends (the ADD1 operand's
// gradient is the sum of g, a scaled soft-max carries its scale, broadcast products are summed
// back), accumulation after the first contribution, the keep flag, refusals through the v3
// assertion path and gradient checkpointing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "ggml_v3.h"
#include "v3_autodiff_face.h"

namespace {

// Builds small losses over constant-filled tensors, derives their backward graphs and inspects the
// resulting nodes by operation, source, shape and parameter, without computing any graph. A rule
// row creates its loss and names the parameter to watch, backward() turns the loss into a pair of
// graphs, and the row's check reads the parameter's gradient, which by then points at the appended
// node. The context owns the tensors and graphs, so it has to outlive every pointer taken from it.
// The remaining tests cover the keep flag, checkpointing and the inputs that end in an assertion.
struct Ctx3 {
    // A 16 MiB pool that the library allocates itself. Helpers take this struct by reference,
    // because a copy would free the same context twice.
    ggml_v3_context * c = ggml_v3_init({16 << 20, nullptr, false});
    ~Ctx3() { ggml_v3_free(c); }
    operator ggml_v3_context *() const { return c; }
    // Marking the tensor as a parameter gives it a gradient placeholder. This must happen before
    // an operation uses it, since an operation gets a gradient of its own only if one of its
    // sources has one.
    ggml_v3_tensor * param(int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1) {
        ggml_v3_tensor * t = ggml_v3_new_tensor_4d(c, GGML_V3_TYPE_F32, n0, n1, n2, n3);
        ggml_v3_set_f32(t, 0.5f);
        ggml_v3_set_param(c, t);
        return t;
    }
    // Without the parameter mark this tensor has no gradient, so it acts as a constant in the
    // loss.
    ggml_v3_tensor * value(int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1) {
        ggml_v3_tensor * t = ggml_v3_new_tensor_4d(c, GGML_V3_TYPE_F32, n0, n1, n2, n3);
        ggml_v3_set_f32(t, 0.25f);
        return t;
    }
};

using Graphs = adt::Backward<adt::V3Face>;

Graphs backward(Ctx3 & c, ggml_v3_tensor * f, bool keep) { return adt::build_backward<adt::V3Face>(c, f, keep); }

// Each comparison adds 0 or 1, so the result is the number of nodes with that operation.
int count_op(const ggml_v3_cgraph * g, ggml_v3_op op) {
    int n = 0;
    for (int i = 0; i < g->n_nodes; ++i) n += g->nodes[i]->op == op;
    return n;
}

// Operation parameters are stored as integer words; copying the bytes recovers a float without
// converting the integer or breaking aliasing rules.
float word_f32(const ggml_v3_tensor * t, int i) {
    float v;
    std::memcpy(&v, &t->op_params[i], sizeof v);
    return v;
}

// The start of a regular expression. Whatever is appended must already be escaped, as the brackets
// in the checkpoint case are.
const std::string kSite = "GGML_V3_ASSERT: otherarch/ggml_v3.c:[0-9]+: ";

struct Rule {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char * name;
    // builds the loss from its parameter(s); returns the parameter whose gradient is checked
    std::function<ggml_v3_tensor *(Ctx3 &, ggml_v3_tensor ** p)> loss;
    // Runs after the backward build, while the context is still alive; f is the loss itself.
    std::function<void(const ggml_v3_tensor * p, const ggml_v3_tensor * f, const Graphs & g)> check;
};

const Rule kRules[] = {
    {"sum_repeats_g_without_add",
     [](Ctx3 & c, ggml_v3_tensor ** p) {
         *p = c.param(5, 2);
         // Each element of the parameter adds to the sum with weight 1, so its gradient is the
         // loss's gradient repeated to 5 by 2.
         return ggml_v3_sum(c, *p);
     },
     [](const ggml_v3_tensor * p, const ggml_v3_tensor * f, const Graphs & g) {
         ASSERT_EQ(p->grad->op, GGML_V3_OP_REPEAT);
         EXPECT_EQ(p->grad->src[0], f->grad);
         EXPECT_TRUE(ggml_v3_are_same_shape(p->grad, p));
         // The first contribution replaces the zero placeholder outright; adding it to zero would
         // leave an ADD node here.
         EXPECT_EQ(count_op(g.gb, GGML_V3_OP_ADD), 0);
     }},
    {"second_contribution_is_added",
     [](Ctx3 & c, ggml_v3_tensor ** p) {
         *p = c.param(4);
         // The parameter is used twice, in x*x + x, so two contributions reach it and the later
         // one has to be added to the earlier.
         return ggml_v3_sum(c, ggml_v3_add(c, ggml_v3_sqr(c, *p), *p));
     },
     [](const ggml_v3_tensor * p, const ggml_v3_tensor *, const Graphs &) { EXPECT_EQ(p->grad->op, GGML_V3_OP_ADD); }},
    {"relu_multiplies_by_step",
     [](Ctx3 & c, ggml_v3_tensor ** p) {
         *p = c.param(4);
         return ggml_v3_sum(c, ggml_v3_relu(c, *p));
     },
     [](const ggml_v3_tensor * p, const ggml_v3_tensor *, const Graphs &) {
         ASSERT_EQ(p->grad->op, GGML_V3_OP_MUL);
         ASSERT_EQ(p->grad->src[0]->op, GGML_V3_OP_UNARY);
         // The UNARY operation keeps its kind in the first parameter word. The step of x is the
         // derivative of relu.
         EXPECT_EQ(p->grad->src[0]->op_params[0], GGML_V3_UNARY_OP_STEP);
         EXPECT_EQ(p->grad->src[0]->src[0], p);
     }},
    {"add1_scalar_gets_the_sum_of_g",
     [](Ctx3 & c, ggml_v3_tensor ** p) {
         *p = c.param(1);
         // The scalar is added to all 12 elements of the 4 by 3 tensor. With every value at 0.5
         // each g is 2 * (0.5 + 0.5) = 2, so the gradient is their sum, 24; a mean would give 2.
         return ggml_v3_sum(c, ggml_v3_sqr(c, ggml_v3_add1(c, c.param(4, 3), *p)));
     },
     [](const ggml_v3_tensor * p, const ggml_v3_tensor *, const Graphs & g) {
         ASSERT_EQ(p->grad->op, GGML_V3_OP_SUM);
         EXPECT_EQ(count_op(g.gb, GGML_V3_OP_MEAN), 0);
     }},
    {"scaled_soft_max_carries_its_scale",
     [](Ctx3 & c, ggml_v3_tensor ** p) {
         *p = c.param(5, 3);
         // This is the soft-max of 0.37 * x, so the chain rule leaves a factor of 0.37 on the
         // gradient.
         return ggml_v3_sum(c, ggml_v3_sqr(c, ggml_v3_soft_max_ext(c, *p, nullptr, 0.37f)));
     },
     [](const ggml_v3_tensor * p, const ggml_v3_tensor *, const Graphs &) {
         ASSERT_EQ(p->grad->op, GGML_V3_OP_SCALE);
         // Exact equality is intended: the scale is carried over, not recomputed.
         EXPECT_EQ(word_f32(p->grad, 0), 0.37f);
         EXPECT_EQ(p->grad->src[0]->op, GGML_V3_OP_SOFT_MAX_BACK);
     }},
    {"unscaled_soft_max_adds_no_node",
     [](Ctx3 & c, ggml_v3_tensor ** p) {
         *p = c.param(5, 3);
         return ggml_v3_sum(c, ggml_v3_sqr(c, ggml_v3_soft_max(c, *p)));
     },
     [](const ggml_v3_tensor * p, const ggml_v3_tensor *, const Graphs &) {
         EXPECT_EQ(p->grad->op, GGML_V3_OP_SOFT_MAX_BACK);
     }},
    {"broadcast_product_is_summed_back",
     [](Ctx3 & c, ggml_v3_tensor ** p) {
         *p = c.param(4, 3);
         // The 4 by 3 parameter is broadcast over the 2 * 3 = 6 matrices of the other operand. The
         // outer product therefore has shape 4, 3, 2, 3, and its 6 layers must be summed to get
         // back to 4 by 3.
         return ggml_v3_sum(c, ggml_v3_mul_mat(c, *p, c.value(4, 5, 2, 3)));
     },
     [](const ggml_v3_tensor * p, const ggml_v3_tensor *, const Graphs &) {
         ASSERT_EQ(p->grad->op, GGML_V3_OP_REPEAT_BACK);
         EXPECT_EQ(p->grad->src[0]->op, GGML_V3_OP_OUT_PROD);
         EXPECT_TRUE(ggml_v3_are_same_shape(p->grad, p));
     }},
    {"masked_infinity_differentiates_through_zero_mask",
     [](Ctx3 & c, ggml_v3_tensor ** p) {
         *p = c.param(4, 4);
         // With an offset of 1, row 0 has columns 2 and 3 set to minus infinity. Those outputs do
         // not depend on the parameter, so their gradient must be zero.
         return ggml_v3_sum(c, ggml_v3_diag_mask_inf(c, *p, 1));
     },
     [](const ggml_v3_tensor * p, const ggml_v3_tensor *, const Graphs &) {
         ASSERT_EQ(p->grad->op, GGML_V3_OP_DIAG_MASK_ZERO);
         // The same offset has to reach the backward node, or the wrong elements would be zeroed.
         EXPECT_EQ(p->grad->op_params[0], 1);
     }},
    {"parameters_gradients_close_the_backward_graph",
     [](Ctx3 & c, ggml_v3_tensor ** p) {
         *p = c.param(3, 2);
         return ggml_v3_sum(c, ggml_v3_mul(c, *p, c.param(3, 2)));
     },
     [](const ggml_v3_tensor * p, const ggml_v3_tensor *, const Graphs & g) {
         bool found = false;
         // Compares pointers: the gradient node itself must be in the graph, or computing the
         // graph would leave it unevaluated.
         for (int i = 0; i < g.gb->n_nodes; ++i) found |= g.gb->nodes[i] == p->grad;
         EXPECT_TRUE(found);
         // The backward graph starts from the forward nodes and adds to them, so it must be
         // larger.
         EXPECT_GT(g.gb->n_nodes, g.gf->n_nodes);
     }},
};

class V3BackwardRule : public ::testing::TestWithParam<Rule> {};

TEST_P(V3BackwardRule, AppendsItsNode) {
    Ctx3 c;
    ggml_v3_tensor * p = nullptr;
    ggml_v3_tensor * f = GetParam().loss(c, &p);
    const Graphs g = backward(c, f, false);
    // A failed ASSERT inside the check leaves only the check's lambda, which is harmless here as
    // nothing follows.
    GetParam().check(p, f, g);
}

INSTANTIATE_TEST_SUITE_P(Rules, V3BackwardRule, ::testing::ValuesIn(kRules),
                         [](const ::testing::TestParamInfo<Rule> & info) { return std::string(info.param.name); });

TEST(V3Backward, KeepGivesFreshPlaceholdersAndLeavesTheOldOnes) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keep" : "no keep");
        Ctx3 c;
        ggml_v3_tensor * x = c.param(4);
        ggml_v3_tensor * sq = ggml_v3_sqr(c, x);
        ggml_v3_tensor * f = ggml_v3_sum(c, sq);
        // Both placeholders are saved before the backward build, which redirects the grad
        // pointers.
        ggml_v3_tensor * old_sq = sq->grad;
        ggml_v3_tensor * old_f = f->grad;
        const Graphs g = backward(c, f, keep);
        int isq = -1, iff = -1;
        // The nodes are located by pointer, so the test does not rely on their order; -1 remains
        // if one is absent.
        for (int i = 0; i < g.gf->n_nodes; ++i) {
            if (g.gf->nodes[i] == sq) isq = i;
            if (g.gf->nodes[i] == f) iff = i;
        }
        ASSERT_GE(isq, 0);
        ASSERT_GE(iff, 0);
        // In either mode the inner node's gradient becomes a computed node in place of its
        // placeholder.
        EXPECT_NE(sq->grad, old_sq);
        if (keep) {
            EXPECT_NE(g.gf->grads[iff], old_f);
            EXPECT_EQ(f->grad, g.gf->grads[iff]);
            // With keep, the old placeholder is left as a plain tensor with no operation.
            EXPECT_EQ(old_sq->op, GGML_V3_OP_NONE);
        } else {
            // Without keep, the forward graph still lists the original placeholder although
            // sq->grad has moved on. The loss keeps its own, because no later node contributes to
            // it.
            EXPECT_EQ(g.gf->grads[isq], old_sq);
            EXPECT_EQ(f->grad, old_f);
        }
    }
}

TEST(V3Backward, CheckpointingWithoutCheckpointsIsThePlainBackwardGraph) {
    Ctx3 c;
    ggml_v3_tensor * x = c.param(6);
    ggml_v3_tensor * f = ggml_v3_sum(c, ggml_v3_sqr(c, ggml_v3_scale(c, ggml_v3_sqr(c, x), 0.5f)));
    // The last argument reserves gradient slots, which a backward build needs.
    ggml_v3_cgraph * gf = ggml_v3_new_graph_custom(c, 256, true);
    ggml_v3_build_forward_expand(gf, f);
    ggml_v3_cgraph * gb = ggml_v3_new_graph_custom(c, 256, true);
    ggml_v3_cgraph * tmp = ggml_v3_new_graph_custom(c, 256, true);
    ggml_v3_build_backward_gradient_checkpointing(c, gf, gb, tmp, nullptr, 0);
    ASSERT_EQ(gb->n_nodes, tmp->n_nodes);
    // Pointer equality shows that nothing was cloned; the size check above keeps the index valid
    // in both graphs.
    for (int i = 0; i < gb->n_nodes; ++i) EXPECT_EQ(gb->nodes[i], tmp->nodes[i]) << i;

    // with a checkpoint, the forward nodes after it are cloned for the backward part
    Ctx3 c2;
    ggml_v3_tensor * y = c2.param(6);
    ggml_v3_tensor * s = ggml_v3_sqr(c2, y);
    ggml_v3_tensor * f2 = ggml_v3_sum(c2, ggml_v3_sqr(c2, ggml_v3_scale(c2, s, 0.5f)));
    ggml_v3_cgraph * gf2 = ggml_v3_new_graph_custom(c2, 256, true);
    ggml_v3_build_forward_expand(gf2, f2);
    ggml_v3_cgraph * gb2 = ggml_v3_new_graph_custom(c2, 256, true);
    ggml_v3_cgraph * tmp2 = ggml_v3_new_graph_custom(c2, 256, true);
    // The scaling and squaring after s are what the backward part must recompute from the stored
    // checkpoint.
    ggml_v3_tensor * checkpoints[] = {s};
    ggml_v3_build_backward_gradient_checkpointing(c2, gf2, gb2, tmp2, checkpoints, 1);
    int clones = 0;
    // Clones are recognized by the "(clone)" marker in their names.
    for (int i = 0; i < gb2->n_nodes; ++i) clones += std::string(gb2->nodes[i]->name).find("(clone)") != std::string::npos;
    EXPECT_GT(clones, 0);
}

// Nothing is expanded into the forward graph, so it has zero nodes when the backward build begins.
void empty_graph() {
    Ctx3 c;
    ggml_v3_cgraph * gf = ggml_v3_new_graph_custom(c, 16, true);
    ggml_v3_cgraph * gb = ggml_v3_graph_dup(c, gf);
    ggml_v3_build_backward_expand(c, gf, gb, false);
}

// The sum is differentiated first; the walk then reaches tanh, for which it is refused.
void tanh_rule() {
    Ctx3 c;
    backward(c, ggml_v3_sum(c, ggml_v3_tanh(c, c.param(4))), false);
}

void checkpoint_twice() {
    Ctx3 c;
    ggml_v3_tensor * x = c.param(4);
    ggml_v3_tensor * s = ggml_v3_sqr(c, x);
    ggml_v3_tensor * f = ggml_v3_sum(c, s);
    ggml_v3_cgraph * gf = ggml_v3_new_graph_custom(c, 64, true);
    ggml_v3_build_forward_expand(gf, f);
    ggml_v3_cgraph * gb = ggml_v3_new_graph_custom(c, 64, true);
    ggml_v3_cgraph * tmp = ggml_v3_new_graph_custom(c, 64, true);
    // The same tensor is listed twice, so inserting it the second time finds its slot in the
    // replacement table already taken.
    ggml_v3_tensor * cps[] = {s, s};
    ggml_v3_build_backward_gradient_checkpointing(c, gf, gb, tmp, cps, 2);
}

TEST(V3BackwardDeath, RefusalsStopWithTheV3Assertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(empty_graph(), kSite + "gf->n_nodes > 0");
    EXPECT_DEATH(tanh_rule(), kSite + "false");
    EXPECT_DEATH(checkpoint_twice(), kSite + "replacements->set.keys\\[k\\] == NULL");
}

}  // namespace
