// The v3 graph compute helper and its shared work buffer.
#include "otherarch/gpt/graph_compute.h"

#include <gtest/gtest.h>

namespace {

// An F16 weight times F32 columns: the plan needs work memory for the columns in F16.
struct Product {
    ggml_v3_context * ctx = nullptr;
    ggml_v3_cgraph * graph = nullptr;
    ggml_v3_tensor * out = nullptr;
    // With product set, out is w times x, 8 by n, and each element sums k terms of 0.5 * 2, so it
    // equals k: 256 for the big case, 32 for the small one. Otherwise out is w + w in F32, 1.0
    // everywhere, and x stays outside the graph.
    Product(int k, int n, bool product) {
        // The context allocates its own 64 MiB for the tensor data and the graph, so out can be
        // read until the destructor frees it.
        ctx = ggml_v3_init({size_t(64) << 20, nullptr, false});
        ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx, product ? GGML_V3_TYPE_F16 : GGML_V3_TYPE_F32, k, 8);
        ggml_v3_tensor * x = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, k, n);
        ggml_v3_set_f32(w, 0.5f);
        ggml_v3_set_f32(x, 2.0f);
        out = product ? ggml_v3_mul_mat(ctx, w, x) : ggml_v3_add(ctx, w, w);
        graph = ggml_v3_new_graph(ctx);
        ggml_v3_build_forward_expand(graph, out);
    }
    ~Product() { ggml_v3_free(ctx); }
    float first() const { return static_cast<const float *>(out->data)[0]; }
};

}  // namespace

TEST(GraphComputeHelper, WorkBufferFollowsThePlanAndKeepsItsStorage) {
    // The buffer outlives a call, so storage left by an earlier run could hide whether this one
    // grows it.
    graph_work_buffer.clear();
    graph_work_buffer.shrink_to_fit();
    {
        Product big(256, 64, true);
        const size_t need = ggml_v3_graph_plan(big.graph, 2).work_size;
        ASSERT_GT(need, 0u);
        EXPECT_EQ(qmth_graph_compute_helper(big.graph, 2), GGML_V3_EXIT_SUCCESS);
        EXPECT_EQ(graph_work_buffer.size(), need);
        EXPECT_FLOAT_EQ(big.first(), 256.0f);
    }
    // Recorded once the big graph is gone: the smaller run has to reuse this allocation, its size
    // dropping while capacity and address stay.
    const size_t capacity = graph_work_buffer.capacity();
    const uint8_t * storage = graph_work_buffer.data();
    {
        Product small(32, 4, true);
        const size_t need = ggml_v3_graph_plan(small.graph, 2).work_size;
        ASSERT_GT(need, 0u);
        ASSERT_LT(need, capacity);
        EXPECT_EQ(qmth_graph_compute_helper(small.graph, 2), GGML_V3_EXIT_SUCCESS);
        EXPECT_EQ(graph_work_buffer.size(), need);
        EXPECT_EQ(graph_work_buffer.capacity(), capacity);
        EXPECT_EQ(graph_work_buffer.data(), storage);
        EXPECT_FLOAT_EQ(small.first(), 32.0f);
    }
    {
        Product sum(32, 4, false);
        const size_t before = graph_work_buffer.size();
        // Whether an addition on one thread needs work memory is up to the planner, so the size
        // check applies only when it asks for none.
        const bool no_work = ggml_v3_graph_plan(sum.graph, 1).work_size == 0;
        EXPECT_EQ(qmth_graph_compute_helper(sum.graph, 1), GGML_V3_EXIT_SUCCESS);
        if (no_work) {
            EXPECT_EQ(graph_work_buffer.size(), before);  // untouched by a plan without work
        }
        EXPECT_FLOAT_EQ(sum.first(), 1.0f);
    }
}
