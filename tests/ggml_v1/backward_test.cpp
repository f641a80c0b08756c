// Automatic differentiation of v1 graphs: every rule against central finite differences, the
// worked cases with known gradients, how keep changes the accumulation, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "ggml_v1.h"
#include "v1_test.h"

using namespace v1test;

namespace {

using T = ggml_v1_tensor;
using C = ggml_v1_context;

T * f32(C * ctx, std::vector<int> ne, const std::vector<float> & v) {
    T * t = ne.size() == 1 ? ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, ne[0])
                           : ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, ne[0], ne[1]);
    for (size_t i = 0; i < v.size(); ++i) ggml_v1_set_f32_1d(t, (int)i, v[i]);
    return t;
}

T * param(C * ctx, std::vector<int> ne, const std::vector<float> & v) {
    T * t = f32(ctx, ne, v);
    ggml_v1_set_param(ctx, t);
    return t;
}

std::vector<float> values(const T * t) {
    std::vector<float> out(ggml_v1_nelements(t));
    for (size_t i = 0; i < out.size(); ++i) out[i] = ggml_v1_get_f32_1d(t, (int)i);
    return out;
}

// Forward and backward graphs of f, evaluated once with f's gradient seeded with 1.
struct Graphs {
    ggml_v1_cgraph gf, gb;
    Graphs(C * ctx, T * f, bool keep, int n_threads = 1) {
        gf = ggml_v1_build_forward(f);
        gb = ggml_v1_build_backward(ctx, &gf, keep);
        gf.n_threads = n_threads;
        gb.n_threads = n_threads;
    }
    void eval(C * ctx, T * f) {
        ggml_v1_graph_reset(&gf);
        ggml_v1_set_f32(f->grad, 1.0f);
        ggml_v1_graph_compute(ctx, &gb);
    }
};

// A function of its parameters: builds f in ctx from the parameter tensors.
struct grad_case {
    const char * name;
    std::vector<std::vector<float>> params;  // one-dimensional parameters
    std::function<T *(C *, std::vector<T *> &)> build;
};

TEST(V1Backward, GradientsMatchFiniteDifferences) {
    // Points chosen away from the kinks of abs and relu and inside sqrt's domain.
    const std::vector<float> a = {0.7f, -1.3f, 2.1f, 0.4f, -0.6f};
    const std::vector<float> b = {1.5f, 0.8f, -0.9f, 1.1f, 2.3f};
    const std::vector<float> pos = {0.9f, 1.7f, 2.6f, 0.5f, 3.2f};
    const std::vector<grad_case> cases = {
        {"dup", {a}, [](C * c, std::vector<T *> & p) { return ggml_v1_sum(c, ggml_v1_sqr(c, ggml_v1_dup(c, p[0]))); }},
        {"add", {a, b}, [](C * c, std::vector<T *> & p) { return ggml_v1_sum(c, ggml_v1_sqr(c, ggml_v1_add(c, p[0], p[1]))); }},
        {"sub", {a, b}, [](C * c, std::vector<T *> & p) { return ggml_v1_sum(c, ggml_v1_sqr(c, ggml_v1_sub(c, p[0], p[1]))); }},
        {"mul", {a, b}, [](C * c, std::vector<T *> & p) { return ggml_v1_sum(c, ggml_v1_mul(c, p[0], p[1])); }},
        {"div", {a, pos}, [](C * c, std::vector<T *> & p) { return ggml_v1_sum(c, ggml_v1_div(c, p[0], p[1])); }},
        {"sqrt", {pos}, [](C * c, std::vector<T *> & p) { return ggml_v1_sum(c, ggml_v1_sqrt(c, p[0])); }},
        {"abs", {a}, [](C * c, std::vector<T *> & p) { return ggml_v1_sum(c, ggml_v1_mul(c, ggml_v1_abs(c, p[0]), p[0])); }},
        {"neg", {a}, [](C * c, std::vector<T *> & p) { return ggml_v1_sum(c, ggml_v1_mul(c, ggml_v1_neg(c, p[0]), p[0])); }},
        {"relu", {a}, [](C * c, std::vector<T *> & p) { return ggml_v1_sum(c, ggml_v1_sqr(c, ggml_v1_relu(c, p[0]))); }},
        {"sgn and step pass nothing",
         {a},
         [](C * c, std::vector<T *> & p) {
             return ggml_v1_sum(c, ggml_v1_add(c, ggml_v1_sqr(c, p[0]), ggml_v1_step(c, p[0])));
         }},
        {"repeat of one element",
         {{0.8f}, b},
         [](C * c, std::vector<T *> & p) {
             return ggml_v1_sum(c, ggml_v1_mul(c, ggml_v1_repeat(c, p[0], p[1]), ggml_v1_sqr(c, p[1])));
         }},
        {"shared operand",
         {a},
         [](C * c, std::vector<T *> & p) { return ggml_v1_sum(c, ggml_v1_mul(c, ggml_v1_sqr(c, p[0]), p[0])); }},
    };
    for (bool keep : {false, true}) {
        for (const grad_case & gc : cases) {
            SCOPED_TRACE(testing::Message() << gc.name << (keep ? " keep" : ""));
            Ctx ctx(4 << 20);
            std::vector<T *> ps;
            for (const auto & v : gc.params) ps.push_back(param(ctx, {(int)v.size()}, v));
            T * f = gc.build(ctx, ps);
            Graphs g(ctx, f, keep, 2);
            g.eval(ctx, f);
            std::vector<std::vector<float>> grads;
            for (T * p : ps) grads.push_back(values(p->grad));

            // Central differences of f through the forward graph, step 1e-2.
            const float h = 1e-2f;
            for (size_t k = 0; k < ps.size(); ++k) {
                for (int i = 0; i < ggml_v1_nelements(ps[k]); ++i) {
                    const float x0 = ggml_v1_get_f32_1d(ps[k], i);
                    ggml_v1_set_f32_1d(ps[k], i, x0 + h);
                    ggml_v1_graph_compute(ctx, &g.gf);
                    const double fp = ggml_v1_get_f32_1d(f, 0);
                    ggml_v1_set_f32_1d(ps[k], i, x0 - h);
                    ggml_v1_graph_compute(ctx, &g.gf);
                    const double fm = ggml_v1_get_f32_1d(f, 0);
                    ggml_v1_set_f32_1d(ps[k], i, x0);
                    const double fd = (fp - fm) / (2.0 * h);
                    EXPECT_NEAR(grads[k][i], fd, 2e-2 * (1.0 + std::fabs(fd))) << "param " << k << " element " << i;
                }
            }
        }
    }
}

TEST(V1Backward, WorkedCases) {
    {
        Ctx ctx(1 << 20);
        T * x = param(ctx, {3}, {1, 2, 3});
        T * f = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, x));
        Graphs g(ctx, f, false);
        g.eval(ctx, f);
        EXPECT_EQ(values(x->grad), (std::vector<float>{2, 4, 6}));
        EXPECT_EQ(ggml_v1_get_f32_1d(f, 0), 14.0f);
    }
    {
        Ctx ctx(1 << 20);
        T * x = param(ctx, {2}, {-1, 2});
        T * f = ggml_v1_sum(ctx, ggml_v1_relu(ctx, x));
        Graphs g(ctx, f, false);
        g.eval(ctx, f);
        EXPECT_EQ(values(x->grad), (std::vector<float>{0, 1}));
    }
    {
        Ctx ctx(1 << 20);
        T * x = param(ctx, {1}, {4});
        T * f = ggml_v1_sum(ctx, ggml_v1_sqrt(ctx, x));
        Graphs g(ctx, f, false);
        g.eval(ctx, f);
        EXPECT_EQ(values(x->grad), (std::vector<float>{0.25f}));
    }
    {
        Ctx ctx(1 << 20);
        T * x = param(ctx, {1}, {4});
        T * c = f32(ctx, {1}, {3});
        T * f = ggml_v1_sum(ctx, ggml_v1_mul(ctx, ggml_v1_sqrt(ctx, x), c));
        Graphs g(ctx, f, false);
        g.eval(ctx, f);
        EXPECT_EQ(values(x->grad), (std::vector<float>{0.75f}));
    }
    {
        Ctx ctx(1 << 20);
        T * x = param(ctx, {1}, {6});
        T * y = param(ctx, {1}, {2});
        T * f = ggml_v1_sum(ctx, ggml_v1_div(ctx, x, y));
        Graphs g(ctx, f, false);
        g.eval(ctx, f);
        EXPECT_EQ(values(x->grad), (std::vector<float>{0.5f}));
        EXPECT_EQ(values(y->grad), (std::vector<float>{-1.5f}));
    }
}

// The gradient of b is a's transpose times the incoming gradient: checked by the nodes the rule
// builds, then computed for sum(a b), whose gradient in b holds the sums of a's rows at every
// column (the product by a transposed operand runs the transposed kernel).
TEST(V1Backward, MatrixProductRuleForTheSecondOperand) {
    Ctx ctx(1 << 20);
    T * a = f32(ctx, {3, 2}, {1, 2, 3, 4, 5, 6});
    T * b = param(ctx, {3, 4}, std::vector<float>(12, 1.0f));
    T * seed = b->grad;
    T * mm = ggml_v1_mul_mat(ctx, a, b);
    T * f = ggml_v1_sum(ctx, mm);
    ASSERT_NE(f->grad, nullptr);
    Graphs g(ctx, f, false);
    T * gb = b->grad;
    ASSERT_EQ(gb->op, GGML_V1_OP_ADD);
    EXPECT_EQ(gb->src0, seed);
    const T * prod = gb->src1;
    ASSERT_EQ(prod->op, GGML_V1_OP_MUL_MAT);
    ASSERT_EQ(prod->src0->op, GGML_V1_OP_TRANSPOSE);
    EXPECT_EQ(prod->src0->src0, a);
    EXPECT_EQ(prod->src1, mm->grad);
    EXPECT_EQ(g.gb.nodes[g.gb.n_nodes - 1], gb);
    g.eval(ctx, f);
    EXPECT_EQ(values(f), (std::vector<float>{4.0f * 21.0f}));
    std::vector<float> want;
    for (int n = 0; n < 4; ++n) want.insert(want.end(), {5.0f, 7.0f, 9.0f});
    EXPECT_EQ(values(gb), want);
    // The same on three threads, in graphs of their own (a graph keeps the work buffer of its
    // first plan).
    Ctx ctx3(1 << 20);
    T * a3 = f32(ctx3, {3, 2}, {1, 2, 3, 4, 5, 6});
    T * b3 = param(ctx3, {3, 4}, std::vector<float>(12, 1.0f));
    T * f3 = ggml_v1_sum(ctx3, ggml_v1_mul_mat(ctx3, a3, b3));
    Graphs g3(ctx3, f3, false, 3);
    g3.eval(ctx3, f3);
    EXPECT_EQ(values(b3->grad), want);
}

TEST(V1Backward, KeepAccumulatesInPlaceWithoutItNewNodes) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        Ctx ctx(1 << 20);
        T * x = param(ctx, {3}, {1, 2, 3});
        T * seed = x->grad;
        T * f = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, x));
        Graphs g(ctx, f, keep);
        // The forward graph's nodes come first in the backward graph.
        for (int i = 0; i < g.gf.n_nodes; ++i) EXPECT_EQ(g.gb.nodes[i], g.gf.nodes[i]);
        // Without keep the seed gradients stay in gf's list; with it fresh tensors replace them.
        EXPECT_EQ(g.gf.grads[0] == seed, !keep);
        g.eval(ctx, f);
        // A second computation without a reset: in place, every contribution lands again, the
        // square's gradient (now 2) included, so x's gradient becomes 2x + 2x * 2; without keep
        // the accumulation nodes start from the untouched seeds and give 2x again.
        ggml_v1_graph_compute(ctx, &g.gb);
        const std::vector<float> again = {6, 12, 18}, once = {2, 4, 6};
        EXPECT_EQ(values(x->grad), keep ? again : once);
    }
}

TEST(V1BackwardDeath, ViolatedRequirementsEndTheProcess) {
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20);
            T * x = param(ctx, {2}, {1, 2});
            ggml_v1_set_param(ctx, x);
        },
        report("tensor->grad == NULL"));
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20);
            ggml_v1_cgraph gf = {};
            ggml_v1_build_backward(ctx, &gf, false);
        },
        report("gf->n_nodes > 0"));
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20);
            T * x = param(ctx, {2}, {1, 2});
            T * f = ggml_v1_sum(ctx, ggml_v1_gelu(ctx, x));
            ggml_v1_cgraph gf = ggml_v1_build_forward(f);
            ggml_v1_build_backward(ctx, &gf, false);
        },
        report("false"));
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20);
            T * a = param(ctx, {3, 2}, {1, 2, 3, 4, 5, 6});
            T * b = f32(ctx, {3, 4}, std::vector<float>(12, 1.0f));
            T * f = ggml_v1_sum(ctx, ggml_v1_mul_mat(ctx, a, b));
            ggml_v1_cgraph gf = ggml_v1_build_forward(f);
            ggml_v1_build_backward(ctx, &gf, false);
        },
        report("false"));
}

}  // namespace
