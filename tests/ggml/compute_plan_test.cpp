// Task counts and work-buffer sizes of the planner.
#include "compute_util.h"

namespace {

using ct::Ctx;
using ct::node;
using ct::t4;

TEST(ComputePlan, ThreadCountDefaultsToFour) {
    Ctx ctx;
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 8);
    ggml_tensor * n = node(ctx, GGML_OP_ADD, t4(ctx, GGML_TYPE_F32, 8), a, a);
    ct::Graph g{n};
    for (int nt : {0, -3}) {
        ggml_cplan p = ggml_graph_plan(g.get(), nt);
        EXPECT_EQ(p.n_threads, 4);
        EXPECT_EQ(p.work_size, 0u);  // F32 additions need no work buffer
        EXPECT_EQ(p.work_data, nullptr);
        EXPECT_EQ(p.abort_callback, nullptr);
    }
    // A null work buffer is accepted when none is needed.
    EXPECT_EQ(ct::compute(g, 2), GGML_EXIT_SUCCESS);
}

TEST(ComputePlan, TaskCounts) {
    Ctx ctx;
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 8, 3);
    struct Case {
        ggml_op op;
        int unary;  // -1: not a unary node
        int threads;
        int expected;
    } cases[] = {
        {GGML_OP_SUB, -1, 8, 1},          {GGML_OP_CONT, -1, 8, 1},         {GGML_OP_SCALE, -1, 8, 1},
        {GGML_OP_MAP_UNARY, -1, 8, 1},    {GGML_OP_DUP, -1, 8, 8},          {GGML_OP_CPY, -1, 8, 8},
        {GGML_OP_ADD, -1, 8, 8},          {GGML_OP_MUL_MAT, -1, 5, 5},      {GGML_OP_SOFT_MAX, -1, 8, 3},
        {GGML_OP_SOFT_MAX, -1, 2, 2},     {GGML_OP_UNARY, GGML_UNARY_OP_RELU, 8, 1},
        {GGML_OP_UNARY, GGML_UNARY_OP_GELU, 8, 8},
        {GGML_OP_UNARY, GGML_UNARY_OP_SILU, 3, 3},
        {GGML_OP_UNARY, GGML_UNARY_OP_HARDSIGMOID, 8, 1},
    };
    for (const Case & c : cases) {
        ggml_tensor * n = node(ctx, c.op, t4(ctx, GGML_TYPE_F32, 8, 3), a);
        if (c.unary >= 0) n->op_params[0] = c.unary;
        EXPECT_EQ(ggml_get_n_tasks(n, c.threads), c.expected) << ggml_op_name(c.op) << " unary " << c.unary;
    }
    // Custom operations: the stored task count, capped by the thread count; -1 means all threads.
    ggml_tensor * m = node(ctx, GGML_OP_MAP_CUSTOM1, t4(ctx, GGML_TYPE_F32, 8), a);
    m->op_params[2] = 2;
    EXPECT_EQ(ggml_get_n_tasks(m, 8), 2);
    EXPECT_EQ(ggml_get_n_tasks(m, 1), 1);
    m->op_params[2] = -1;
    EXPECT_EQ(ggml_get_n_tasks(m, 4), 4);
}

TEST(ComputePlanDeath, UnknownOperations) {
    Ctx ctx;
    ggml_tensor * a = t4(ctx, GGML_TYPE_F32, 8);
    ggml_tensor * n = node(ctx, GGML_OP_UNARY, t4(ctx, GGML_TYPE_F32, 8), a);
    n->op_params[0] = 12;
    EXPECT_DEATH(ggml_get_n_tasks(n, 4), "GGML_ASSERT: ggml:[0-9]+: false");
    n->op = GGML_OP_COUNT;
    EXPECT_DEATH(ggml_get_n_tasks(n, 4), "GGML_ASSERT: ggml:[0-9]+: false");
    n->op = static_cast<ggml_op>(80);
    EXPECT_DEATH(ggml_get_n_tasks(n, 4), "ggml_get_n_tasks: op not implemented: 80\n");
}

TEST(ComputePlan, WorkSizes) {
    Ctx ctx;
    {
        // q4_0 weights against f32 activations: the activations in q8_0, plus a cache line per extra thread.
        ggml_tensor * w = t4(ctx, GGML_TYPE_Q4_0, 4096, 16);
        ggml_tensor * x = t4(ctx, GGML_TYPE_F32, 4096, 8);
        ct::Graph g{node(ctx, GGML_OP_MUL_MAT, t4(ctx, GGML_TYPE_F32, 16, 8), w, x)};
        EXPECT_EQ(ggml_graph_plan(g.get(), 1).work_size, 34816u);
        EXPECT_EQ(ggml_graph_plan(g.get(), 4).work_size, 35008u);
    }
    {
        ggml_tensor * x = t4(ctx, GGML_TYPE_F32, 128, 4);
        ct::Graph g{node(ctx, GGML_OP_ROPE_BACK, t4(ctx, GGML_TYPE_F32, 128, 4), x)};
        EXPECT_EQ(ggml_graph_plan(g.get(), 4).work_size, 2240u);
    }
    {
        // f16 x f32: the activations converted to f16.
        ggml_tensor * w = t4(ctx, GGML_TYPE_F16, 64, 4);
        ggml_tensor * x = t4(ctx, GGML_TYPE_F32, 64, 3);
        ct::Graph g{node(ctx, GGML_OP_MUL_MAT, t4(ctx, GGML_TYPE_F32, 4, 3), w, x)};
        EXPECT_EQ(ggml_graph_plan(g.get(), 2).work_size, 64u * 3 * 2 + 64);
        // f32 x f32 reads src1 directly.
        ggml_tensor * w32 = t4(ctx, GGML_TYPE_F32, 64, 4);
        ct::Graph g2{node(ctx, GGML_OP_MUL_MAT, t4(ctx, GGML_TYPE_F32, 4, 3), w32, x)};
        EXPECT_EQ(ggml_graph_plan(g2.get(), 2).work_size, 0u);
    }
    {
        // An F16 copy into a quantized tensor whose rows are shorter than the source's: the
        // per-task slices hold a whole source row.
        ggml_tensor * s = t4(ctx, GGML_TYPE_F16, 32768);
        ggml_tensor * d = t4(ctx, GGML_TYPE_Q8_0, 256, 128);
        ct::Graph g{node(ctx, GGML_OP_CPY, d, s)};
        EXPECT_EQ(ggml_graph_plan(g.get(), 2).work_size, 4u * 32768 * 2 + 64);
        ggml_tensor * s2 = t4(ctx, GGML_TYPE_F32, 256, 128);
        ct::Graph g2{node(ctx, GGML_OP_DUP, t4(ctx, GGML_TYPE_Q8_0, 256, 128), s2)};
        EXPECT_EQ(ggml_graph_plan(g2.get(), 3).work_size, 4u * 256 * 3 + 128);
    }
    {
        // Attention backward with small heads reserves the two scratch rows each task uses.
        ggml_tensor * q = t4(ctx, GGML_TYPE_F32, 4, 4);
        ggml_tensor * k = t4(ctx, GGML_TYPE_F32, 4, 4);
        ggml_tensor * v = t4(ctx, GGML_TYPE_F32, 4, 4);
        ggml_tensor * n = node(ctx, GGML_OP_FLASH_ATTN_BACK, t4(ctx, GGML_TYPE_F32, 4, 4), q, k, v);
        ct::Graph g{n};
        EXPECT_EQ(ggml_graph_plan(g.get(), 1).work_size, 8u * (4 + 16));
        ggml_tensor * q2 = t4(ctx, GGML_TYPE_F32, 64, 4);
        ct::Graph g2{node(ctx, GGML_OP_FLASH_ATTN_BACK, t4(ctx, GGML_TYPE_F32, 4, 4), q2, k, v)};
        EXPECT_EQ(ggml_graph_plan(g2.get(), 1).work_size, 16u * 64);
    }
    {
        // The largest node wins.
        ggml_tensor * x = t4(ctx, GGML_TYPE_F32, 100, 3);
        ct::Graph g{node(ctx, GGML_OP_SOFT_MAX, t4(ctx, GGML_TYPE_F32, 100, 3), x),
                    node(ctx, GGML_OP_ROPE, t4(ctx, GGML_TYPE_F32, 10, 3), x)};
        EXPECT_EQ(ggml_graph_plan(g.get(), 8).work_size, 4u * 100 * 3 + 64 * 7);
    }
}

}  // namespace
