// Custom-function operations: row functions, whole-node functions and their task sets.
#include <mutex>
#include <set>

#include "compute_util.h"

namespace {

using ct::Ctx;
using ct::node;
using ct::t4;

// Row length of each call to twice, in call order. The push takes no lock, so the list is usable
// only while one thread runs the mapped rows.
std::vector<int> g_row_calls;
void twice(int n, float * y, const float * x) {
    g_row_calls.push_back(n);
    for (int i = 0; i < n; ++i) y[i] = 2.0f * x[i];
}
void sub_rows(int n, float * y, const float * a, const float * b) {
    for (int i = 0; i < n; ++i) y[i] = a[i] - b[i];
}

// Guards g_tasks, because custom2 can run on several threads at once.
std::mutex g_mu;
// The (ith, nth) pair of each custom2 call. A multiset keeps duplicates, so a task that ran twice
// fails the comparison instead of merging with the first.
std::multiset<std::pair<int, int>> g_tasks;
int g_f32_calls = 0;
void custom2(ggml_tensor *, const ggml_tensor *, const ggml_tensor *, int ith, int nth, void * ud) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_tasks.insert({ith, nth});
    EXPECT_EQ(ud, &g_tasks);
}
// Takes no task index, so it is expected to run once per node whatever the thread count. The
// operands must arrive as the node's own source tensors, in order.
void custom3_f32(ggml_tensor * d, const ggml_tensor * a, const ggml_tensor * b, const ggml_tensor * c) {
    ++g_f32_calls;
    EXPECT_EQ(d->src[0], a);
    EXPECT_EQ(d->src[1], b);
    EXPECT_EQ(d->src[2], c);
}

TEST(KernelCustom, RowAndNodeFunctions) {
    Ctx ctx;
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 16, 3);
    ggml_tensor * b = t4(ctx, GGML_TYPE_F32, 16, 3);
    ct::fill_uniform(a, 31);
    ct::fill_uniform(b, 32);
    ggml_tensor * mu = node(ctx, GGML_OP_MAP_UNARY, t4(ctx, GGML_TYPE_F32, 16, 3), a);
    ct::set_param_ptr(mu, 0, reinterpret_cast<const void *>(&twice));
    ggml_tensor * mb = node(ctx, GGML_OP_MAP_BINARY, t4(ctx, GGML_TYPE_F32, 16, 3), a, b);
    ct::set_param_ptr(mb, 0, reinterpret_cast<const void *>(&sub_rows));
    ggml_tensor * c2 = node(ctx, GGML_OP_MAP_CUSTOM2, t4(ctx, GGML_TYPE_F32, 1), a, b);
    ct::set_param_ptr(c2, 0, reinterpret_cast<const void *>(&custom2));
    // op_params is an array of 32-bit slots: an 8-byte function pointer fills slots 0 and 1, the
    // task count sits in slot 2, and the user pointer starts at slot 4 to stay aligned. Two tasks
    // are asked for although the graph runs on four threads.
    c2->op_params[2] = 2;
    ct::set_param_ptr(c2, 4, &g_tasks);
    ggml_tensor * c3 = node(ctx, GGML_OP_MAP_CUSTOM3_F32, t4(ctx, GGML_TYPE_F32, 1), a, b, mu);
    ct::set_param_ptr(c3, 0, reinterpret_cast<const void *>(&custom3_f32));
    ct::Graph g{mu, mb, c2, c3};
    g_row_calls.clear();
    g_tasks.clear();
    g_f32_calls = 0;
    ASSERT_EQ(ct::compute(g, 4), GGML_EXIT_SUCCESS);
    // One call per row of the [16, 3] tensor, each given the full row length.
    EXPECT_EQ(g_row_calls, (std::vector<int>{16, 16, 16}));
    for (int i = 0; i < 48; ++i) {
        EXPECT_EQ(static_cast<float *>(mu->data)[i], 2.0f * static_cast<float *>(a->data)[i]);
        EXPECT_EQ(static_cast<float *>(mb->data)[i], static_cast<float *>(a->data)[i] - static_cast<float *>(b->data)[i]);
    }
    // The requested count of 2 reaches the function as nth, not the 4 threads of the graph.
    EXPECT_EQ(g_tasks, (std::multiset<std::pair<int, int>>{{0, 2}, {1, 2}}));
    EXPECT_EQ(g_f32_calls, 1);
}

TEST(KernelCustomDeath, RefusedOperands) {
    Ctx ctx;
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 16, 3);
    ggml_compute_params p = {GGML_TASK_COMPUTE, 0, 1, 0, nullptr};
    // Two destination rows against three source rows, so the shape check must stop the node before
    // twice runs.
    ggml_tensor * mu = node(ctx, GGML_OP_MAP_UNARY, t4(ctx, GGML_TYPE_F32, 16, 2), a);
    ct::set_param_ptr(mu, 0, reinterpret_cast<const void *>(&twice));
    EXPECT_DEATH(ggml_compute_node_cpu(&p, mu), "ggml_are_same_shape\\(src0, dst\\)");
    // The row function reads floats: a half-precision second source is refused.
    ggml_tensor * mb = node(ctx, GGML_OP_MAP_BINARY, t4(ctx, GGML_TYPE_F32, 16, 3), a, t4(ctx, GGML_TYPE_F16, 16, 3));
    ct::set_param_ptr(mb, 0, reinterpret_cast<const void *>(&sub_rows));
    EXPECT_DEATH(ggml_compute_node_cpu(&p, mb), "GGML_ASSERT: ggml:[0-9]+: false");
}

}  // namespace
