// Backward graphs of the v2 library: every gradient rule against central finite differences of
// the forward graph, the worked cases with exact answers, and the fatal cases.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ggml_v2.h"
#include "graph_helpers.h"
#include "v2_test.h"

using namespace v2test;

namespace {

using T = ggml_v2_tensor;
using Graph = std::unique_ptr<ggml_v2_cgraph>;

// Graphs are held on the heap through Graph. A ggml_v2_cgraph carries its node and gradient arrays
// inside itself, so the assignment copies those arrays, while the tensors they point at stay in
// the context and must outlive the graph's use.
Graph forward(T * f) {
    Graph g = std::make_unique<ggml_v2_cgraph>();
    *g = ggml_v2_build_forward(f);
    g->n_threads = 1;
    return g;
}

// Builds gb with keep, zeroes the gradients, seeds f's with 1 and computes gb.
Graph backward(ggml_v2_context * ctx, ggml_v2_cgraph * gf, T * f, int n_threads = 1) {
    // With keep, building replaces the gradient tensors that gf lists, so the reset has to follow
    // the build to zero the ones now in use. Seeding comes after the reset, which would otherwise
    // wipe the 1. gb begins with gf's own nodes, so one compute runs the forward values first and
    // then the gradients that read them.
    Graph gb = std::make_unique<ggml_v2_cgraph>();
    *gb = ggml_v2_build_backward(ctx, gf, true);
    gb->n_threads = n_threads;
    ggml_v2_graph_reset(gf);
    ggml_v2_set_f32(f->grad, 1.0f);
    ggml_v2_graph_compute(ctx, gb.get());
    return gb;
}

// A parameter of as many dimensions as ne names.
T * param(ggml_v2_context * ctx, std::vector<int64_t> ne, const std::vector<float> & v) {
    T * t = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, (int)ne.size(), ne.data());
    // v must hold as many floats as the tensor has elements, since the copy length comes from v
    // alone. An empty v leaves the data unset, which suits a case that builds graphs without
    // computing them.
    if (!v.empty()) memcpy(t->data, v.data(), v.size() * sizeof(float));
    // This gives the tensor its gradient and requires that it has none yet, so a tensor may pass
    // through here once.
    ggml_v2_set_param(ctx, t);
    return t;
}

// Seeded values whose magnitude lies in [0.2, 1] (away from the kinks of relu and abs); with
// `positive` all of them positive.
std::vector<float> away_from_zero(int64_t n, unsigned seed, bool positive) {
    std::vector<float> v = random_values(n, seed, 0.2f, 1.0f);
    if (!positive) {
        // Even positions turn negative and odd ones stay positive: six values give three of each
        // sign, so relu and abs are tried on both sides of zero.
        for (size_t i = 0; i < v.size(); i += 2) v[i] = -v[i];
    }
    return v;
}

// One operation under test. Each entry of shapes becomes one parameter, and build receives them in
// the same order; its result may have any shape because the test reduces it to a scalar itself.
// positive is set for div, sqrt and log, whose inputs must stay clear of zero or negative values.
struct fd_case {
    const char * name;
    std::vector<std::vector<int64_t>> shapes;  // parameters
    bool positive;
    std::function<T *(ggml_v2_context *, std::vector<T *> &)> build;  // a tensor of any shape
};

// Row indexes for get_rows, made as a plain tensor and not a parameter, so no gradient is asked
// for. The case picks rows 1, 3 and 1: row 1 is taken twice, so its gradient must be the sum of
// both contributions, and rows 0, 2 and 4 must get zero.
T * i32_values(ggml_v2_context * ctx, const std::vector<int32_t> & v) {
    T * t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, (int64_t)v.size());
    memcpy(t->data, v.data(), v.size() * sizeof(int32_t));
    return t;
}

// A new case needs just an entry here. The test draws its seeds in sequence, so inserting one in
// the middle also changes the values that later cases receive.
const std::vector<fd_case> & fd_cases() {
    static const std::vector<fd_case> cases = {
        {"add", {{4, 3}, {4, 3}}, false, [](auto c, auto & p) { return ggml_v2_add(c, p[0], p[1]); }},
        {"sub", {{4, 3}, {4, 3}}, false, [](auto c, auto & p) { return ggml_v2_sub(c, p[0], p[1]); }},
        {"mul", {{4, 3}, {4, 3}}, false, [](auto c, auto & p) { return ggml_v2_mul(c, p[0], p[1]); }},
        {"div", {{4, 3}, {4, 3}}, true, [](auto c, auto & p) { return ggml_v2_div(c, p[0], p[1]); }},
        {"add1", {{4, 3}, {1}}, false, [](auto c, auto & p) { return ggml_v2_add1(c, p[0], p[1]); }},
        {"scale", {{4, 3}, {1}}, false, [](auto c, auto & p) { return ggml_v2_scale(c, p[0], p[1]); }},
        {"sqr", {{5}}, false, [](auto c, auto & p) { return ggml_v2_sqr(c, p[0]); }},
        {"sqrt", {{5}}, true, [](auto c, auto & p) { return ggml_v2_sqrt(c, p[0]); }},
        {"log", {{5}}, true, [](auto c, auto & p) { return ggml_v2_log(c, p[0]); }},
        {"abs", {{5}}, false, [](auto c, auto & p) { return ggml_v2_abs(c, p[0]); }},
        {"neg", {{5}}, false, [](auto c, auto & p) { return ggml_v2_neg(c, p[0]); }},
        {"relu", {{6}}, false, [](auto c, auto & p) { return ggml_v2_relu(c, p[0]); }},
        {"silu", {{6}}, false, [](auto c, auto & p) { return ggml_v2_silu(c, p[0]); }},
        {"rms_norm", {{6, 2}}, false, [](auto c, auto & p) { return ggml_v2_rms_norm(c, p[0]); }},
        {"dup", {{4, 2}}, false, [](auto c, auto & p) { return ggml_v2_dup(c, p[0]); }},
        {"cpy", {{4, 2}}, false,
         [](auto c, auto & p) { return ggml_v2_cpy(c, p[0], ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 4, 2)); }},
        {"sum_rows", {{4, 3}}, false, [](auto c, auto & p) { return ggml_v2_sum_rows(c, p[0]); }},
        {"repeat", {{2, 3}}, false,
         [](auto c, auto & p) { return ggml_v2_repeat(c, p[0], ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 4, 6)); }},
        {"mul_mat", {{3, 2}, {3, 4}}, false, [](auto c, auto & p) { return ggml_v2_mul_mat(c, p[0], p[1]); }},
        {"reshape", {{6}}, false, [](auto c, auto & p) { return ggml_v2_reshape_2d(c, p[0], 3, 2); }},
        {"transpose", {{3, 2}}, false, [](auto c, auto & p) { return ggml_v2_cont(c, ggml_v2_transpose(c, p[0])); }},
        {"permute", {{2, 3, 4}}, false,
         [](auto c, auto & p) { return ggml_v2_cont(c, ggml_v2_permute(c, p[0], 1, 2, 0, 3)); }},
        {"view", {{4, 3}}, false,
         [](auto c, auto & p) { return ggml_v2_cont(c, ggml_v2_view_2d(c, p[0], 2, 2, p[0]->nb[1], sizeof(float))); }},
        {"acc", {{4, 3}, {2, 2}}, false,
         [](auto c, auto & p) {
             // The strides are those of p[0] and the offset is one float, so the 2x2 tensor p[1]
             // lands on flat elements 1, 2, 5 and 6 of the 4-wide p[0].
             return ggml_v2_acc(c, p[0], p[1], p[0]->nb[1], p[0]->nb[2], p[0]->nb[3], sizeof(float));
         }},
        {"set", {{4, 3}, {2, 2}}, false,
         [](auto c, auto & p) {
             // Same window as acc, but the four covered elements are overwritten: p[0] must get a
             // zero gradient there and p[1] must get the whole of it.
             return ggml_v2_set(c, p[0], p[1], p[0]->nb[1], p[0]->nb[2], p[0]->nb[3], sizeof(float));
         }},
        {"set, only a", {{4, 3}}, false,
         [](auto c, auto & p) {
             // b is a constant without a gradient, which exercises the rule when p[0] alone needs
             // one.
             T * b = f32_tensor(c, {2, 2}, {0.5f, -0.25f, 1.0f, 2.0f});
             return ggml_v2_set(c, p[0], b, p[0]->nb[1], p[0]->nb[2], p[0]->nb[3], sizeof(float));
         }},
        {"get_rows", {{4, 5}}, false,
         [](auto c, auto & p) { return ggml_v2_get_rows(c, p[0], i32_values(c, {1, 3, 1})); }},
        {"diag_mask_zero", {{3, 3}}, false, [](auto c, auto & p) { return ggml_v2_diag_mask_zero(c, p[0], 0); }},
        {"soft_max", {{5, 2}}, false, [](auto c, auto & p) { return ggml_v2_soft_max(c, p[0]); }},
        {"soft_max of diag_mask_inf", {{3, 3}}, false,
         [](auto c, auto & p) { return ggml_v2_soft_max(c, ggml_v2_diag_mask_inf(c, p[0], 0)); }},
        {"rope", {{4, 2, 3}}, false, [](auto c, auto & p) { return ggml_v2_rope(c, p[0], 0, 4, 0); }},
    };
    return cases;
}

TEST(V2Backward, GradientsMatchFiniteDifferences) {
    unsigned seed = 1;
    for (const fd_case & fc : fd_cases()) {
        SCOPED_TRACE(fc.name);
        Ctx ctx(16 * 1024 * 1024);
        std::vector<T *> ps;
        for (const auto & ne : fc.shapes) {
            int64_t n = 1;
            for (int64_t e : ne) n *= e;
            ps.push_back(param(ctx, ne, away_from_zero(n, seed++, fc.positive)));
        }
        T * out = fc.build(ctx, ps);
        // A weight per element, so that G differs from element to element.
        T * w = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, 4, out->ne);
        const std::vector<float> wv = random_values(ggml_v2_nelements(w), seed++, 0.5f, 1.5f);
        memcpy(w->data, wv.data(), wv.size() * sizeof(float));
        // With w constant, the gradient reaching out is exactly w. A plain sum would hide
        // mistakes: each soft_max row adds up to 1, so its true gradient would be zero whatever
        // the inputs.
        T * f = ggml_v2_sum(ctx, ggml_v2_mul(ctx, out, w));

        Graph gf = forward(f);
        Graph gb = backward(ctx, gf.get(), f);

        // The step is far below the smallest magnitude 0.2, so x0 - h and x0 + h stay on the same
        // side of zero. For x squared at 0.5 the quotient is (0.2601 - 0.2401) / 0.02 = 1, which
        // is 2x.
        const float h = 1e-2f;
        for (T * p : ps) {
            float * x = static_cast<float *>(p->data);
            const std::vector<float> analytic = values(p->grad);
            for (int64_t i = 0; i < ggml_v2_nelements(p); ++i) {
                const float x0 = x[i];
                x[i] = x0 + h;
                ggml_v2_graph_compute(ctx, gf.get());
                const float fp = ggml_v2_get_f32_1d(f, 0);
                x[i] = x0 - h;
                ggml_v2_graph_compute(ctx, gf.get());
                const float fm = ggml_v2_get_f32_1d(f, 0);
                // The saved value is put back instead of adding h again, because float rounding
                // could leave x slightly off and disturb the elements that follow.
                x[i] = x0;
                const float numeric = (fp - fm) / (2 * h);
                // The tolerance is 2% of the numeric slope when that exceeds 1 and a flat 0.02
                // below it: a slope of 3 allows 0.06, a slope of 0.1 allows 0.02.
                EXPECT_NEAR(analytic[i], numeric, 2e-2f * std::max(1.0f, std::fabs(numeric))) << "element " << i;
            }
        }
    }
}

TEST(V2Backward, WorkedCases) {
    {
        Ctx ctx(1 << 20);
        T * x = param(ctx, {3}, {1, 2, 3});
        T * f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, x));
        Graph gf = forward(f);
        // The returned graph is dropped at once. The gradients can still be read because they live
        // in ctx, not in the graph.
        backward(ctx, gf.get(), f);
        EXPECT_EQ(values(x->grad), (std::vector<float>{2, 4, 6}));
    }
    {
        Ctx ctx(1 << 20);
        T * x = param(ctx, {4}, {-1, 2, -3, 4});
        T * f = ggml_v2_sum(ctx, ggml_v2_relu(ctx, x));
        Graph gf = forward(f);
        backward(ctx, gf.get(), f);
        EXPECT_EQ(values(x->grad), (std::vector<float>{0, 1, 0, 1}));
    }
    {
        Ctx ctx(1 << 20);
        const std::vector<float> av = {1, 2, 3, 4, 5, 6};
        const std::vector<float> bv = {1, -1, 2, 0.5f, 3, -2, 4, 1, 0, -3, 2, 5};
        T * a = param(ctx, {3, 2}, av);
        T * b = param(ctx, {3, 4}, bv);
        T * f = ggml_v2_sum(ctx, ggml_v2_mul_mat(ctx, a, b));
        Graph gf = forward(f);
        // Three threads share the work, so the result must not depend on how rows are split. For k
        // = 0, every a gradient is 1 + 0.5 + 4 - 3 = 2.5 and every b gradient is 1 + 4 = 5.
        backward(ctx, gf.get(), f, 3);
        // a's gradient (k, i): the sum over j of b (k, j); b's gradient (k, j): the sum over i of a (k, i).
        for (int k = 0; k < 3; ++k) {
            float bsum = 0, asum = 0;
            for (int j = 0; j < 4; ++j) bsum += bv[j * 3 + k];
            for (int i = 0; i < 2; ++i) asum += av[i * 3 + k];
            for (int i = 0; i < 2; ++i) EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(a->grad, i * 3 + k), bsum);
            for (int j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(b->grad, j * 3 + k), asum);
        }
    }
    {
        // The scalar added to every element collects the sum of G, not its mean.
        Ctx ctx(1 << 20);
        T * x = param(ctx, {4}, {1, 2, 3, 4});
        T * s = param(ctx, {1}, {0.5f});
        T * f = ggml_v2_sum(ctx, ggml_v2_add1(ctx, x, s));
        Graph gf = forward(f);
        backward(ctx, gf.get(), f);
        EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(s->grad, 0), 4.0f);
    }
}

TEST(V2Backward, KeepLeavesTheSeedGradientsInTheResult) {
    Ctx ctx(1 << 20);
    T * x = param(ctx, {3}, {1, 2, 3});
    T * f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, x));
    Graph gf = forward(f);
    // The copy must be taken before the build, which changes gf->grads in place; afterwards the
    // original gradient pointers could no longer be compared.
    const ggml_v2_cgraph before = *gf;
    ggml_v2_cgraph gb = ggml_v2_build_backward(ctx, gf.get(), true);
    ASSERT_GT(gb.n_nodes, before.n_nodes);
    for (int i = 0; i < before.n_nodes; ++i) {
        EXPECT_EQ(gb.nodes[i], before.nodes[i]);
        EXPECT_EQ(gb.grads[i], before.grads[i]);
        // A node that needs no gradient has a null entry, and there is nothing to replace for it.
        if (before.grads[i]) EXPECT_NE(gf->grads[i], before.grads[i]);
    }
    // The backward graph ends with the parameter's gradient.
    EXPECT_EQ(gb.nodes[gb.n_nodes - 1], x->grad);
}

TEST(V2Backward, KeepAccumulatesInPlaceWithoutItNewNodes) {
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        Ctx ctx(1 << 20);
        T * x = param(ctx, {3}, {1, 2, 3});
        T * f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, x));
        Graph gf = forward(f);
        Graph gb = std::make_unique<ggml_v2_cgraph>();
        *gb = ggml_v2_build_backward(ctx, gf.get(), keep);
        gb->n_threads = 2;
        ggml_v2_graph_reset(gf.get());
        ggml_v2_set_f32(f->grad, 1.0f);
        ggml_v2_graph_compute(ctx, gb.get());
        // The second run follows without a reset, so whatever the first left in the gradients is
        // still there. The seed on f stays 1 because no rule writes to it.
        ggml_v2_graph_compute(ctx, gb.get());
        // In place, the second run adds onto the first at every node: sqr's gradient becomes 2,
        // and x's 2x + 2x * 2. As new nodes over the zeroed seeds, it recomputes the same gradient.
        const float k = keep ? 3.0f : 1.0f;
        // For x = 3 with keep, the first run gives 6 and the second adds 2 * 3 * 2 = 12, making
        // 18, three times the plain gradient.
        EXPECT_EQ(values(x->grad), (std::vector<float>{2 * k, 4 * k, 6 * k}));
    }
}

// EXPECT_DEATH runs each case in a child process, so the loop continues after an abort. cond
// serves both as the trace label and as the condition text that report turns into the expected
// message.
TEST(V2BackwardDeath, ViolatedRequirementsEndTheProcess) {
    struct death_case {
        const char * cond;
        std::function<void()> run;
    };
    const std::vector<death_case> cases = {
        {"tensor->grad == NULL",
         [] {
             Ctx ctx(1 << 20);
             T * x = f32_tensor(ctx, {2}, {1, 2});
             ggml_v2_set_param(ctx, x);
             // The first call gave x its gradient, so this one breaks the precondition.
             ggml_v2_set_param(ctx, x);
         }},
        {"gf->n_nodes > 0",
         [] {
             Ctx ctx(1 << 20);
             // A tensor with no operation behind it is a leaf, so the forward graph holds no nodes
             // and there is nothing to differentiate.
             Graph gf = forward(f32_tensor(ctx, {2}, {1, 2}));
             ggml_v2_build_backward(ctx, gf.get(), true);
         }},
        {"false",
         [] {
             Ctx ctx(1 << 20);
             T * x = param(ctx, {2}, {1, 2});
             // gelu can be used in a forward graph, but asking for its gradient ends at an
             // assertion on a literal false, which is why it has no entry in fd_cases.
             Graph gf = forward(ggml_v2_sum(ctx, ggml_v2_gelu(ctx, x)));
             ggml_v2_build_backward(ctx, gf.get(), true);
         }},
        {"src0->n_dims == 1 || src0->n_dims == 2",
         [] {
             Ctx ctx(1 << 20);
             // No values are given because the process ends while the backward graph is being
             // built. The third dimension is what breaks the rule; the two-dimensional repeat in
             // fd_cases is accepted.
             T * x = param(ctx, {2, 2, 2}, {});
             T * big = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 4, 2, 2);
             Graph gf = forward(ggml_v2_sum(ctx, ggml_v2_repeat(ctx, x, big)));
             ggml_v2_build_backward(ctx, gf.get(), true);
         }},
    };
    for (const death_case & dc : cases) {
        SCOPED_TRACE(dc.cond);
        EXPECT_DEATH(dc.run(), report(dc.cond));
    }
}

}  // namespace
