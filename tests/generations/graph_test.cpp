// Computation graphs of both generations through one set of tests: the graph object and its
// hash size, expansion order and naming, views, copies, clearing and lookup, and the failures.
#include <gtest/gtest.h>

#include <string>

#include "generations/ops_generations.h"

namespace {

template <typename G>
class Graphs : public testing::Test {};
TYPED_TEST_SUITE(Graphs, OpsGenerations, GenerationName);

constexpr size_t kPtr = sizeof(void *);
constexpr size_t kObject = 32;
constexpr size_t pad16(size_t x) { return (x + 15) & ~size_t(15); }

// capacity, gradients, hash size, pool bytes of the graph object (header included)
struct CapacityRow {
    size_t size;
    bool grads;
    size_t hash;
};
const CapacityRow kCapacities[] = {
    {1, false, 2},
    {2, true, 5},
    {2048, false, 4099},
    {2048, true, 4099},
    {8192, false, 16411},
    {(size_t)1 << 30, false, 2147483659ull},
    {(size_t)1 << 31, false, ((size_t)1 << 32) + 1},
};

TYPED_TEST(Graphs, CapacityAndHashSize) {
    using G = TypeParam;
    for (const CapacityRow & r : kCapacities) {
        SCOPED_TRACE(r.size);
        EXPECT_EQ(G::hash_size(2 * r.size), r.hash);
        const size_t payload = 80 + (r.grads ? 3 : 2) * r.size * kPtr + r.hash * kPtr;
        EXPECT_EQ(G::graph_overhead_custom(r.size, r.grads), kObject + pad16(payload));
    }
    EXPECT_EQ(G::graph_overhead(), G::graph_overhead_custom(2048, false));
    EXPECT_EQ(G::graph_overhead_custom(2048, true) - G::graph_overhead(), 2048 * kPtr);
    // the lower-bound rule: a prime that equals the demand is taken as it is
    EXPECT_EQ(G::hash_size(4099), 4099u);
    EXPECT_EQ(G::hash_size(4100), 8209u);
    EXPECT_EQ(G::hash_size(0), 2u);
}

// The payload is the record, then nodes, leafs, the hash keys and, with gradients, grads; a new
// graph has empty lists, a cleared hash set, order 0 and no counts.
TYPED_TEST(Graphs, NewGraphLayout) {
    using G = TypeParam;
    GenCtx<G> ctx(G::graph_overhead_custom(16, true) + G::graph_overhead_custom(16, false), true);
    auto * g = G::new_graph_custom(ctx, 16, true);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(G::used(ctx), G::graph_overhead_custom(16, true));
    EXPECT_EQ((const char *)g, (const char *)G::first_object(ctx) + kObject);
    EXPECT_EQ(g->size, 16);
    EXPECT_EQ(g->n_nodes, 0);
    EXPECT_EQ(g->n_leafs, 0);
    EXPECT_EQ((void *)g->nodes, (void *)(g + 1));
    EXPECT_EQ(g->leafs, g->nodes + 16);
    EXPECT_EQ(g->visited_hash_table.keys, g->leafs + 16);
    EXPECT_EQ(g->visited_hash_table.size, 37u);
    EXPECT_EQ(g->grads, g->visited_hash_table.keys + 37);
    for (size_t i = 0; i < 37; ++i) EXPECT_EQ(g->visited_hash_table.keys[i], nullptr);
    EXPECT_EQ((int)g->order, 0);
    EXPECT_EQ(g->perf_runs, 0);
    auto * plain = G::new_graph_custom(ctx, 16, false);
    EXPECT_EQ(plain->grads, nullptr);
    // no room for another: the pool message, and no graph
    testing::internal::CaptureStdout();
    EXPECT_EQ(G::new_graph_custom(ctx, 16, false), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(std::string(G::prefix) + "new_object: not enough space"),
              std::string::npos);
}

TYPED_TEST(Graphs, ExpansionOrderAndNames) {
    using G = TypeParam;
    GenCtx<G> ctx(1 << 20, true);
    auto * a = G::new_1d(ctx, G::F32, 4);
    auto * b = G::new_1d(ctx, G::F32, 4);
    auto * c = G::add(ctx, a, b);
    auto * g = G::new_graph(ctx);
    G::expand(g, c);
    ASSERT_EQ(g->n_leafs, 2);
    ASSERT_EQ(g->n_nodes, 1);
    EXPECT_EQ(g->leafs[0], a);
    EXPECT_EQ(g->leafs[1], b);
    EXPECT_EQ(g->nodes[0], c);
    EXPECT_STREQ(a->name, "leaf_0");
    EXPECT_STREQ(b->name, "leaf_1");
    EXPECT_STREQ(c->name, "node_0");
    EXPECT_TRUE(G::hash_contains(g, a) && G::hash_contains(g, b) && G::hash_contains(g, c));
    // again: nothing added, the last-node check holds
    G::expand(g, c);
    EXPECT_EQ(g->n_leafs, 2);
    EXPECT_EQ(g->n_nodes, 1);

    // right to left: b is found first
    auto * x = G::new_1d(ctx, G::F32, 4);
    auto * y = G::new_1d(ctx, G::F32, 4);
    auto * z = G::add(ctx, x, y);
    auto * g2 = G::new_graph(ctx);
    g2->order = decltype(g2->order)(1);
    G::expand(g2, z);
    ASSERT_EQ(g2->n_leafs, 2);
    EXPECT_EQ(g2->leafs[0], y);
    EXPECT_EQ(g2->leafs[1], x);

    // a shared subexpression is placed once, before both of its users
    auto * d = G::mul(ctx, a, b);
    auto * e1 = G::add(ctx, d, a);
    auto * e2 = G::add(ctx, d, b);
    auto * g3 = G::new_graph(ctx);
    G::expand(g3, e1);
    G::expand(g3, e2);
    ASSERT_EQ(g3->n_nodes, 3);
    EXPECT_EQ(g3->nodes[0], d);
    EXPECT_EQ(g3->nodes[1], e1);
    EXPECT_EQ(g3->nodes[2], e2);
    EXPECT_EQ(g3->n_leafs, 2);
    // names stay the tensor's own: c keeps node_0, d was named in g3
    EXPECT_STREQ(c->name, "node_0");
    EXPECT_STREQ(d->name, "node_0");
    EXPECT_STREQ(e2->name, "node_2");
}

// A trainable parameter has no operation but a gradient: it is a node, with its gradient beside
// it when the graph keeps gradients; a named tensor keeps its name.
TYPED_TEST(Graphs, ParametersAreNodes) {
    using G = TypeParam;
    GenCtx<G> ctx(1 << 20, true);
    auto * w = G::named(ctx, G::F32, {4, 1, 1, 1}, "w");
    G::param(ctx, w);
    auto * x = G::new_1d(ctx, G::F32, 4);
    auto * y = G::mul(ctx, w, x);
    auto * g = G::new_graph_custom(ctx, 8, true);
    G::expand(g, y);
    ASSERT_EQ(g->n_nodes, 2);
    EXPECT_EQ(g->nodes[0], w);
    EXPECT_EQ(g->grads[0], w->grad);
    EXPECT_EQ(g->grads[1], y->grad);
    EXPECT_STREQ(w->name, "w");
    EXPECT_STREQ(y->name, "node_1");
    ASSERT_EQ(g->n_leafs, 1);
    EXPECT_STREQ(x->name, "leaf_0");
}

// A deep chain is expanded without exhausting the machine stack, in the recursive walk's order.
TYPED_TEST(Graphs, LongChain) {
    using G = TypeParam;
    constexpr int n = 5000;
    GenCtx<G> ctx((n + 8) * G::overhead() + G::graph_overhead_custom(n + 2, false), true);
    auto * a = G::new_1d(ctx, G::F32, 1);
    auto * cur = a;
    for (int i = 0; i < n; ++i) cur = G::add(ctx, cur, a);
    auto * g = G::new_graph_custom(ctx, n + 2, false);
    G::expand(g, cur);
    ASSERT_EQ(g->n_nodes, n);
    EXPECT_EQ(g->n_leafs, 1);
    EXPECT_EQ(g->nodes[n - 1], cur);
    for (int i = 1; i < n; ++i) ASSERT_EQ(g->nodes[i]->src[0], g->nodes[i - 1]);
    EXPECT_STREQ(g->nodes[4321]->name, "node_4321");
}

TYPED_TEST(Graphs, ViewsCopiesAndLookup) {
    using G = TypeParam;
    GenCtx<G> ctx(1 << 20, true);
    auto * a = G::new_1d(ctx, G::F32, 4);
    auto * cur = a;
    auto * g = G::new_graph_custom(ctx, 16, true);
    for (int i = 0; i < 6; ++i) cur = G::add(ctx, cur, a);
    G::expand(g, cur);
    ASSERT_EQ(g->n_nodes, 6);

    auto v = G::graph_view(g, 2, 5);
    EXPECT_EQ(v.size, 0);
    EXPECT_EQ(v.n_nodes, 3);
    EXPECT_EQ(v.n_leafs, 0);
    EXPECT_EQ(v.nodes, g->nodes + 2);
    EXPECT_EQ(v.grads, g->grads + 2);
    EXPECT_EQ(v.leafs, nullptr);
    EXPECT_EQ(v.visited_hash_table.size, 0u);
    EXPECT_EQ(v.visited_hash_table.keys, nullptr);

    // a copy into a larger graph keeps the lists, the order and every visited key
    auto * big = G::new_graph_custom(ctx, 64, true);
    G::graph_cpy(g, big);
    EXPECT_EQ(big->n_nodes, 6);
    EXPECT_EQ(big->n_leafs, 1);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(big->nodes[i], g->nodes[i]);
    EXPECT_EQ(big->leafs[0], a);
    EXPECT_TRUE(G::hash_contains(big, cur) && G::hash_contains(big, a));
    auto * dup = G::graph_dup(ctx, g);
    EXPECT_EQ(dup->size, 16);
    EXPECT_NE(dup->grads, nullptr);
    EXPECT_EQ(dup->nodes[5], cur);

    // lookup: leaves before nodes, then null
    G::set_name_of(g->nodes[3], "leaf_0");
    EXPECT_EQ(G::get_tensor(g, "leaf_0"), a);
    EXPECT_EQ(G::get_tensor(g, "node_4"), g->nodes[4]);
    EXPECT_EQ(G::get_tensor(g, "none"), nullptr);

    // clearing empties the lists and the set; expanding again rebuilds the same lists
    G::graph_clear(g);
    EXPECT_EQ(g->n_nodes, 0);
    EXPECT_EQ(g->n_leafs, 0);
    EXPECT_FALSE(G::hash_contains(g, cur));
    G::expand(g, cur);
    EXPECT_EQ(g->n_nodes, 6);
    EXPECT_EQ(g->nodes[5], cur);
}

TYPED_TEST(Graphs, ResetZeroesTheGradients) {
    using G = TypeParam;
    GenCtx<G> ctx(1 << 20);
    auto * w = G::new_1d(ctx, G::F32, 4);
    G::param(ctx, w);
    auto * y = G::add(ctx, w, w);
    auto * g = G::new_graph_custom(ctx, 8, true);
    G::expand(g, y);
    G::set_f32(w->grad, 3.0f);
    G::set_f32(y->grad, 5.0f);
    G::graph_reset(g);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(G::get_f32(w->grad, i), 0.0f);
        EXPECT_EQ(G::get_f32(y->grad, i), 0.0f);
    }
}

template <typename G>
class GraphDeathTest : public testing::Test {};
TYPED_TEST_SUITE(GraphDeathTest, OpsGenerations, GenerationName);

TYPED_TEST(GraphDeathTest, Failures) {
    using G = TypeParam;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char * label;
        void (*run)(typename G::context *);
        const char * cond;
    };
    const Row rows[] = {
        {"a second leaf in a graph of one",
         [](typename G::context * c) {
             auto * g = G::new_graph_custom(c, 1, false);
             G::expand(g, G::new_1d(c, G::F32, 4));
             G::expand(g, G::new_1d(c, G::F32, 4));
         },
         "cgraph->n_leafs < cgraph->size"},
        {"a second node in a graph of one",
         [](typename G::context * c) {
             auto * p = G::new_1d(c, G::F32, 4);
             auto * q = G::new_1d(c, G::F32, 4);
             G::param(c, p);
             G::param(c, q);
             auto * g = G::new_graph_custom(c, 1, false);
             G::expand(g, p);  // accepted
             G::expand(g, q);
         },
         "cgraph->n_nodes < cgraph->size"},
        {"a second node in a graph of two",
         [](typename G::context * c) {
             auto * a = G::new_1d(c, G::F32, 4);
             G::param(c, a);
             auto * g = G::new_graph_custom(c, 2, false);
             G::expand(g, G::add(c, a, a));
             G::expand(g, G::add(c, a, a));
         },
         "cgraph->n_nodes < cgraph->size"},
        {"a capacity beyond 32 bits",
         [](typename G::context * c) { G::new_graph_custom(c, (size_t)1 << 31, false); }, "size <= INT32_MAX"},
        {"expanding a view",
         [](typename G::context * c) {
             auto * a = G::new_1d(c, G::F32, 4);
             auto * g = G::new_graph(c);
             G::expand(g, G::add(c, a, a));
             auto v = G::graph_view(g, 0, 1);
             G::expand(&v, G::add(c, a, a));
         },
         "cgraph->n_nodes < cgraph->size"},
        {"a copy into fewer leaves",
         [](typename G::context * c) {
             auto * g = G::new_graph_custom(c, 4, false);
             G::expand(g, G::add(c, G::new_1d(c, G::F32, 4), G::new_1d(c, G::F32, 4)));
             G::graph_cpy(g, G::new_graph_custom(c, 1, false));
         },
         "dst->size >= src->n_leafs"},
        {"a copy into a smaller hash set",
         [](typename G::context * c) { G::graph_cpy(G::new_graph_custom(c, 64, false), G::new_graph_custom(c, 32, false)); },
         "dst->visited_hash_table.size >= src->visited_hash_table.size"},
        {"a copy of gradients into a graph without",
         [](typename G::context * c) { G::graph_cpy(G::new_graph_custom(c, 4, true), G::new_graph_custom(c, 4, false)); },
         "dst->grads != NULL"},
        {"reset without gradients", [](typename G::context * c) { G::graph_reset(G::new_graph(c)); },
         "cgraph->grads != NULL"},
    };
    for (const Row & r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_DEATH(
            {
                GenCtx<G> ctx(1 << 20, true);
                r.run(ctx);
            },
            report_of<G>(r.cond));
    }
}

}  // namespace
