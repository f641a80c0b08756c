// The pointer set and computation graphs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ggml.h"
#include "ggml/ggml-impl.h"

namespace {

// Checks the pointer hash set and the computation graphs that rely on it. Expanding a graph walks
// from a result tensor back through its sources, enters each in the visited set, and files it as a
// leaf or a node in evaluation order. The fixture gives each TEST_F a fresh 64 MiB context that
// holds metadata only, so its tensors have shapes and sources but no data. Death checks run in a
// child process, so a refused call leaves the parent's graph as it was.
class Graph : public testing::Test {
protected:
    void SetUp() override { ctx = ggml_init({64ull << 20, nullptr, true}); }
    void TearDown() override { ggml_free(ctx); }
    ggml_tensor * vec(int n = 4) { return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n); }
    ggml_context * ctx = nullptr;
};

}  // namespace

// The smallest listed prime not below the request is taken, so 4096 gives 4099 and 0 gives 2.
// Above 2147483659 the expected size is just the request made odd: 3000000000 gives 3000000001.
TEST(HashSet, SizesArePrimesFromTheTable) {
    EXPECT_EQ(ggml_hash_size(4096), 4099u);
    EXPECT_EQ(ggml_hash_size(5), 5u);
    EXPECT_EQ(ggml_hash_size(0), 2u);
    EXPECT_EQ(ggml_hash_size(2147483659ull), 2147483659ull);
    EXPECT_EQ(ggml_hash_size(3000000000ull), 3000000001ull);
    EXPECT_EQ(ggml_hash_size(4000000000ull), 4000000001ull);
}

TEST(HashSet, InsertFindAndFull) {
    // Two slots for three keys, so the third key meets a full table. Only the addresses of t
    // matter; the tensors are never filled in.
    ggml_hash_set set = ggml_hash_set_new(2);
    ASSERT_EQ(set.size, 2u);
    ggml_tensor t[3];
    const size_t i0 = ggml_hash_insert(set, &t[0]);
    EXPECT_LT(i0, 2u);
    EXPECT_EQ(ggml_hash_insert(set, &t[0]), GGML_HASHTABLE_ALREADY_EXISTS);
    EXPECT_TRUE(ggml_hash_contains(set, &t[0]));
    EXPECT_FALSE(ggml_hash_contains(set, &t[1]));
    const size_t i1 = ggml_hash_find_or_insert(set, &t[1]);
    EXPECT_NE(i1, i0);
    EXPECT_EQ(ggml_hash_find_or_insert(set, &t[1]), i1);
    // With both slots held by other keys, a lookup reports full, contains turns that into false,
    // and insert asserts.
    EXPECT_EQ(ggml_hash_find(set, &t[2]), GGML_HASHTABLE_FULL);
    EXPECT_FALSE(ggml_hash_contains(set, &t[2]));
    EXPECT_DEATH(ggml_hash_insert(set, &t[2]), "GGML_ASSERT: ggml:[0-9]+: i != GGML_HASHTABLE_FULL");
    free(set.keys);
}

TEST(HashSet, LinearProbingWraps) {
    ggml_hash_set set = ggml_hash_set_new(5);
    ASSERT_EQ(set.size, 5u);
    // keys whose address modulo 5 is 4 land in 4, then wrap to 0
    std::vector<char> mem(64 * 5);
    std::vector<ggml_tensor *> keys;
    // Of consecutive addresses every fifth leaves remainder 4, so the scan finds two keys 5 bytes
    // apart. They serve as addresses only and must not be dereferenced.
    for (size_t i = 0; i < mem.size() && keys.size() < 2; ++i) {
        if (reinterpret_cast<uintptr_t>(&mem[i]) % 5 == 4) keys.push_back(reinterpret_cast<ggml_tensor *>(&mem[i]));
    }
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(ggml_hash_insert(set, keys[0]), 4u);
    // Slot 4 is taken, so the probe moves on to (4 + 1) % 5 = 0.
    EXPECT_EQ(ggml_hash_insert(set, keys[1]), 0u);
    EXPECT_EQ(ggml_hash_find(set, keys[1]), 0u);
    free(set.keys);
}

TEST_F(Graph, Overheads) {
    // The struct takes 80 bytes, nodes and leafs 2048 * 8 = 16384 each and the visited keys 4099 *
    // 8 = 32792, 65640 in all; padding to 16 gives 65648, and the 32-byte object header makes
    // 65680. Gradients add another 16384.
    EXPECT_EQ(ggml_graph_overhead(), 65680u);
    EXPECT_EQ(ggml_graph_overhead_custom(2048, true), 82064u);
    const size_t before = ggml_used_mem(ctx);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(ggml_used_mem(ctx) - before, ggml_graph_overhead());
    EXPECT_EQ(g->size, 2048);
    EXPECT_EQ(g->grads, nullptr);
    EXPECT_EQ(g->visited_hash_table.size, 4099u);
    // The arrays follow the struct in one block, in the order nodes, leafs, keys, grads.
    EXPECT_EQ(reinterpret_cast<char *>(g->nodes), reinterpret_cast<char *>(g) + 80);
    EXPECT_EQ(g->leafs, g->nodes + 2048);
    EXPECT_EQ(g->visited_hash_table.keys, g->leafs + 2048);
    ggml_cgraph * gg = ggml_new_graph_custom(ctx, 16, true);
    EXPECT_EQ(gg->grads, gg->visited_hash_table.keys + ggml_hash_size(32));
}

// A default graph needs 65680 bytes, far over the 1024 of this context; the failure comes back as
// null with a message on stdout.
TEST_F(Graph, NoRoomGivesNull) {
    ggml_context * small = ggml_init({1024, nullptr, true});
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_new_graph(small), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ggml_new_object: not enough space"), std::string::npos);
    ggml_free(small);
}

TEST_F(Graph, ForwardExpandOrderAndNames) {
    ggml_tensor * a = vec();
    ggml_tensor * b = vec();
    ggml_tensor * c = ggml_add(ctx, a, b);
    ggml_cgraph * g = ggml_new_graph(ctx);
    // Sources are filed before the tensor that uses them, a before b, and an unnamed tensor is
    // named after the index it gets.
    ggml_build_forward_expand(g, c);
    ASSERT_EQ(g->n_leafs, 2);
    ASSERT_EQ(g->n_nodes, 1);
    EXPECT_EQ(g->leafs[0], a);
    EXPECT_EQ(g->leafs[1], b);
    EXPECT_STREQ(a->name, "leaf_0");
    EXPECT_STREQ(b->name, "leaf_1");
    EXPECT_STREQ(c->name, "node_0");

    ggml_build_forward_expand(g, c);  // unchanged
    EXPECT_EQ(g->n_nodes, 1);
    EXPECT_EQ(g->n_leafs, 2);

    ggml_tensor * d = ggml_mul(ctx, c, a);
    ggml_build_forward_expand(g, d);
    ASSERT_EQ(g->n_nodes, 2);
    EXPECT_EQ(g->nodes[1], d);
    EXPECT_STREQ(d->name, "node_1");
    EXPECT_EQ(g->n_leafs, 2);
    EXPECT_EQ(ggml_graph_get_tensor(g, "node_1"), d);
    EXPECT_EQ(ggml_graph_get_tensor(g, "leaf_1"), b);
    EXPECT_EQ(ggml_graph_get_tensor(g, "nothing"), nullptr);
}

// Sources are visited last to first, so b becomes leaf 0 and a leaf 1. The name given to b stays,
// yet its place still counts, which is why a is called leaf_1.
TEST_F(Graph, RightToLeftReversesLeafsAndNamesStick) {
    ggml_tensor * a = vec();
    ggml_tensor * b = ggml_set_name(vec(), "bee");
    ggml_tensor * c = ggml_add(ctx, a, b);
    ggml_cgraph * g = ggml_new_graph(ctx);
    g->order = GGML_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT;
    ggml_build_forward_expand(g, c);
    ASSERT_EQ(g->n_leafs, 2);
    EXPECT_EQ(g->leafs[0], b);
    EXPECT_EQ(g->leafs[1], a);
    EXPECT_STREQ(b->name, "bee");
    EXPECT_STREQ(a->name, "leaf_1");
}

TEST_F(Graph, ParamsAreNodesAndGradsRecorded) {
    ggml_tensor * w = vec();
    // A parameter has a gradient, so it is filed among the nodes though no operation makes it;
    // grads[i] belongs to nodes[i].
    ggml_set_param(ctx, w);
    ggml_tensor * x = vec();
    ggml_tensor * y = ggml_mul(ctx, w, x);
    ggml_cgraph * g = ggml_new_graph_custom(ctx, 8, true);
    ggml_build_forward_expand(g, y);
    ASSERT_EQ(g->n_nodes, 2);
    EXPECT_EQ(g->nodes[0], w);
    EXPECT_EQ(g->grads[0], w->grad);
    EXPECT_EQ(g->grads[1], y->grad);
    EXPECT_NE(y->grad, nullptr);
    EXPECT_EQ(g->n_leafs, 1);
}

TEST_F(Graph, GetTensorPrefersLeafs) {
    ggml_tensor * a = ggml_set_name(vec(), "same");
    ggml_tensor * n = ggml_set_name(ggml_neg(ctx, a), "same");
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, n);
    EXPECT_EQ(ggml_graph_get_tensor(g, "same"), a);
}

TEST_F(Graph, ViewCopyDupClear) {
    ggml_tensor * t = vec();
    for (int i = 0; i < 6; ++i) t = ggml_sqr(ctx, t);
    ggml_cgraph * g = ggml_new_graph_custom(ctx, 16, false);
    ggml_build_forward_expand(g, t);
    ASSERT_EQ(g->n_nodes, 6);

    // The range is half open: nodes 2, 3 and 4. Size 0 and an empty visited table mean the view
    // cannot be expanded.
    ggml_cgraph v = ggml_graph_view(g, 2, 5);
    EXPECT_EQ(v.n_nodes, 3);
    EXPECT_EQ(v.nodes[0], g->nodes[2]);
    EXPECT_EQ(v.size, 0);
    EXPECT_EQ(v.leafs, nullptr);
    EXPECT_EQ(v.grads, nullptr);
    EXPECT_EQ(v.visited_hash_table.size, 0u);
    EXPECT_DEATH(ggml_build_forward_expand(&v, vec()), "cgraph->n_nodes < cgraph->size");

    ggml_cgraph * big = ggml_new_graph_custom(ctx, 64, false);
    // The visited keys must be entered afresh, since a slot depends on the table size; without
    // them the next expansion would add the six nodes again.
    ggml_graph_cpy(g, big);
    ASSERT_EQ(big->n_nodes, 6);
    ASSERT_EQ(big->n_leafs, 1);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(big->nodes[i], g->nodes[i]);
    EXPECT_EQ(big->leafs[0], g->leafs[0]);
    ggml_build_forward_expand(big, t);  // everything already visited in the source
    EXPECT_EQ(big->n_nodes, 6);
    ggml_tensor * more = ggml_sqrt(ctx, t);
    ggml_build_forward_expand(big, more);
    EXPECT_EQ(big->n_nodes, 7);

    ggml_cgraph * dup = ggml_graph_dup(ctx, g);
    EXPECT_EQ(dup->size, 16);
    EXPECT_EQ(dup->n_nodes, 6);

    ggml_cgraph * tiny = ggml_new_graph_custom(ctx, 4, false);
    EXPECT_DEATH(ggml_graph_cpy(g, tiny), "dst->size >= src->n_nodes");
    ggml_cgraph * with_grads = ggml_new_graph_custom(ctx, 16, true);
    EXPECT_DEATH(ggml_graph_cpy(with_grads, g), "dst->grads != NULL");

    // Clearing has to empty the visited set along with the counts, or expanding t again would add
    // nothing.
    ggml_graph_clear(big);
    EXPECT_EQ(big->n_nodes, 0);
    EXPECT_EQ(big->n_leafs, 0);
    ggml_build_forward_expand(big, t);
    EXPECT_EQ(big->n_nodes, 6);
}

TEST_F(Graph, CapacityAndResetAssertions) {
    ggml_cgraph * g = ggml_new_graph_custom(ctx, 2, false);
    ggml_tensor * t = ggml_neg(ctx, ggml_neg(ctx, vec()));
    ggml_build_forward_expand(g, t);
    EXPECT_DEATH(ggml_build_forward_expand(g, ggml_neg(ctx, t)), "GGML_ASSERT: ggml:[0-9]+: cgraph->n_nodes < cgraph->size");
    EXPECT_DEATH(ggml_graph_reset(g), "cgraph->grads != NULL");
}

TEST(GraphReset, ZeroesGradients) {
    // Gradients need real memory here, so this context allocates data, unlike the fixture's.
    ggml_context * ctx = ggml_init({1 << 20, nullptr, false});
    ggml_tensor * w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_param(ctx, w);
    ggml_tensor * y = ggml_sqr(ctx, w);
    ggml_cgraph * g = ggml_new_graph_custom(ctx, 8, true);
    ggml_build_forward_expand(g, y);
    ggml_set_f32(w->grad, 3.0f);
    ggml_set_f32(y->grad, 5.0f);
    ggml_graph_reset(g);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ggml_get_f32_1d(w->grad, i), 0.0f);
        EXPECT_EQ(ggml_get_f32_1d(y->grad, i), 0.0f);
    }
    ggml_free(ctx);
}

// A walk that recursed once per node would go 50000 calls deep. The order must still be source
// first, with first at 0 and t at 49999.
TEST_F(Graph, DeepChainDoesNotExhaustTheStack) {
    const int n = 50000;
    ggml_tensor * t = vec(1);
    ggml_tensor * first = nullptr;
    for (int i = 0; i < n; ++i) {
        t = ggml_neg(ctx, t);
        if (!first) first = t;
    }
    ggml_cgraph * g = ggml_new_graph_custom(ctx, n + 1, false);
    ggml_build_forward_expand(g, t);
    ASSERT_EQ(g->n_nodes, n);
    EXPECT_EQ(g->nodes[0], first);
    EXPECT_EQ(g->nodes[n - 1], t);
    EXPECT_STREQ(g->nodes[n - 1]->name, ("node_" + std::to_string(n - 1)).c_str());
}
