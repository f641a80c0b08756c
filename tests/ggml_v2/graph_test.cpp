// Graph building, the planner's work sizes, the executor on several thread counts, and the text
// listing and Graphviz dump of the v2 library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "graph_helpers.h"
#include "otherarch/ggml_v2/quants.h"

using namespace v2test;

namespace {

// The size check pins the graph record at 98360 bytes, so a change to its size shows up here
// first. Tensor a has no operation and no gradient, so building from it records one leaf and no
// node, and the compute below has no kernel to run.
TEST(V2Graph, RecordSizeAndLeafOnlyGraph) {
    EXPECT_EQ(sizeof(ggml_v2_cgraph), 98360u);
    Ctx ctx(1 << 20);
    ggml_v2_tensor * a = f32_tensor(ctx, {4}, {1, 2, 3, 4});
    auto g = std::make_unique<ggml_v2_cgraph>(ggml_v2_build_forward(a));
    EXPECT_EQ(g->n_nodes, 0);
    EXPECT_EQ(g->n_leafs, 1);
    EXPECT_EQ(g->n_threads, GGML_V2_DEFAULT_N_THREADS);
    ggml_v2_graph_compute(ctx, g.get());  // starts and joins the workers, computes nothing
    // The run counter goes up although no node ran, and since no node asked for scratch memory the
    // work tensor stays null.
    EXPECT_EQ(g->perf_runs, 1);
    EXPECT_EQ(g->work, nullptr);
}

// Sources are recorded before the tensors that use them. From d the walk reaches c first and,
// through c, the data tensors a and b. Tensor a is also d's second operand but is already recorded
// by then, so there are two leafs, not three.
TEST(V2Graph, PostOrderExpandTwiceAndGradientNodes) {
    Ctx ctx(1 << 20);
    ggml_v2_tensor * a = f32_tensor(ctx, {4}, {});
    ggml_v2_tensor * b = f32_tensor(ctx, {4}, {});
    ggml_v2_tensor * c = ggml_v2_add(ctx, a, b);
    ggml_v2_tensor * d = ggml_v2_mul(ctx, c, a);
    auto g = std::make_unique<ggml_v2_cgraph>();
    // An all-zero record is an empty graph. Expanding appends at the current counts, so they have
    // to start at zero.
    memset(g.get(), 0, sizeof *g);
    ggml_v2_build_forward_expand(g.get(), d);
    ASSERT_EQ(g->n_nodes, 2);
    ASSERT_EQ(g->n_leafs, 2);
    EXPECT_EQ(g->nodes[0], c);
    EXPECT_EQ(g->nodes[1], d);
    EXPECT_EQ(g->leafs[0], a);
    EXPECT_EQ(g->leafs[1], b);
    // Expanding again from a root that is already recorded must add nothing, or its kernels would
    // run twice.
    ggml_v2_build_forward_expand(g.get(), d);
    EXPECT_EQ(g->n_nodes, 2);
    EXPECT_EQ(g->n_leafs, 2);

    // A data tensor with a gradient is a node.
    ggml_v2_tensor * p = f32_tensor(ctx, {4}, {});
    // The gradient is attached before the build, because the build sorts p into nodes or leafs by
    // it and stores the pointer in grads at the node's index.
    p->grad = f32_tensor(ctx, {4}, {});
    auto g2 = std::make_unique<ggml_v2_cgraph>(ggml_v2_build_forward(p));
    EXPECT_EQ(g2->n_nodes, 1);
    EXPECT_EQ(g2->grads[0], p->grad);
    // Reset zeroes the gradients.
    ggml_v2_set_f32(p->grad, 3.0f);
    // The 3.0 written just before makes the zero read back below the work of the reset and not of
    // the allocation.
    ggml_v2_graph_reset(g2.get());
    EXPECT_EQ(ggml_v2_get_f32_1d(p->grad, 2), 0.0f);
}

// 36 bytes of q8_0 per 32 activations, 32768 activations, and a cache line per each of the three
// extra threads; the dot type, and so the need, follows the layout selected when planning.
TEST(V2Graph, MulMatWorkFollowsTheSelectedLayout) {
    // The layout switch outlives the test, so its value is kept here and put back after the loop.
    const bool saved = GetQuantsUnshuffled();
    struct Case {
        bool unshuffled;
        ggml_v2_type weight;
        size_t expected;
    };
    // 4096 * 8 activations make 1024 blocks of 32. Q4_0 needs 1024 * 36 = 36864 bytes plus 3 * 64
    // = 192 for the extra threads, 37056 in either layout. For Q4_1 the block takes 40 bytes with
    // the unshuffled layout and 44 with the other, which gives 41152 and 45248.
    for (const Case & c : {Case{true, GGML_V2_TYPE_Q4_0, 37056}, Case{false, GGML_V2_TYPE_Q4_0, 37056},
                           Case{true, GGML_V2_TYPE_Q4_1, 40 * 1024 + 192},
                           Case{false, GGML_V2_TYPE_Q4_1, 44 * 1024 + 192}}) {
        SetQuantsUnshuffled(c.unshuffled);
        Ctx ctx(8 << 20);
        ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, c.weight, 4096, 2);
        ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4096, 8);
        // The kernels really run here and read both operands, so both are filled; the expected
        // sizes depend on shapes and types, not on the values.
        memset(w->data, 0, ggml_v2_nbytes(w));
        memset(x->data, 0, ggml_v2_nbytes(x));
        auto g = std::make_unique<ggml_v2_cgraph>(ggml_v2_build_forward(ggml_v2_mul_mat(ctx, w, x)));
        // Planning happens inside the compute call, so the thread count has to be in the record
        // before it.
        g->n_threads = 4;
        ggml_v2_graph_compute(ctx, g.get());
        EXPECT_EQ(g->work_size, c.expected) << c.unshuffled << " " << c.weight;
        ASSERT_NE(g->work, nullptr);
        EXPECT_EQ(ggml_v2_nbytes(g->work), c.expected);
        EXPECT_EQ(g->nodes[0]->n_tasks, 4);
        // A second run reuses the buffer.
        ggml_v2_tensor * work = g->work;
        ggml_v2_graph_compute(ctx, g.get());
        EXPECT_EQ(g->work, work);
    }
    SetQuantsUnshuffled(saved);
}

// The threadsafe style starts the death-test child as a fresh process instead of going on from a
// fork, which matters because graph compute starts threads of its own.
TEST(V2GraphDeath, UndersizedCallerWorkAndBadProducts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx(8 << 20);
    ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 64, 3);
    ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 2);
    auto g = std::make_unique<ggml_v2_cgraph>(ggml_v2_build_forward(ggml_v2_mul_mat(ctx, w, x)));
    g->n_threads = 2;
    // The buffer is one byte short: x has 64 * 2 = 128 elements, and each takes two bytes once
    // converted to the weight's half type.
    g->work = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I8, 255);
    g->work_size = 255;  // the need is 2 * 128 = 256
    EXPECT_DEATH(ggml_v2_graph_compute(ctx, g.get()), report("false"));

    // An I32 weight matrix is refused before any node runs.
    ggml_v2_tensor * wi = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_I32, 64, 3);
    auto gi = std::make_unique<ggml_v2_cgraph>(ggml_v2_build_forward(ggml_v2_mul_mat(ctx, wi, x)));
    EXPECT_DEATH(ggml_v2_graph_compute(ctx, gi.get()), report("false"));

    // The operation count is no operation.
    ggml_v2_tensor * s = ggml_v2_sqr(ctx, x);
    // The constructor has already linked x as the source, so replacing the id afterwards still
    // leaves a tensor that the build records as a node.
    s->op = GGML_V2_OP_COUNT;
    auto gc = std::make_unique<ggml_v2_cgraph>(ggml_v2_build_forward(s));
    EXPECT_DEATH(ggml_v2_graph_compute(ctx, gc.get()), report("false"));
}

// An id above the count passes through as a no-op, unlike the count itself, which aborts in the
// death test above. The 7s set before the run must survive; a real square would have left 1, 4, 9
// and 16.
TEST(V2Graph, LargerOperationIdsComputeNothing) {
    Ctx ctx(1 << 20);
    ggml_v2_tensor * x = f32_tensor(ctx, {4}, {1, 2, 3, 4});
    ggml_v2_tensor * s = ggml_v2_sqr(ctx, x);
    ggml_v2_set_f32(s, 7.0f);
    s->op = static_cast<ggml_v2_op>(GGML_V2_OP_COUNT + 3);
    compute(ctx, s, 4);
    EXPECT_EQ(values(s), std::vector<float>({7, 7, 7, 7}));
}

// A graph touching most kernel families gives the same bytes on 1, 4 and 8 threads.
TEST(V2Graph, MixedGraphBitIdenticalAcrossThreadCounts) {
    for (bool unshuffled : {false, true}) {
        // The switch is set before the weights are quantized and stays put until the compute,
        // since the row format and the kernel that reads it have to come from the same table.
        SetQuantsUnshuffled(unshuffled);
        std::vector<std::vector<float>> results;
        for (int n_threads : {1, 4, 8}) {
            Ctx ctx(16 << 20);
            // Seeding inside the thread loop gives the three runs identical inputs. The draws come
            // from one sequence, so reordering the calls to rnd would change the data, though
            // equally for each run.
            std::mt19937 rng(7);
            std::uniform_real_distribution<float> u(-1.0f, 1.0f);
            auto rnd = [&](int64_t n) {
                std::vector<float> v(n);
                for (float & e : v) e = u(rng);
                return v;
            };
            const int K = 128, N = 48, M = 9;
            std::vector<float> wf = rnd(K * N);
            ggml_v2_tensor * wq = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_1, K, N);
            ggml_v2_active_quantize_fns(GGML_V2_TYPE_Q4_1).quantize_row(wf.data(), wq->data, K * N);
            ggml_v2_tensor * wh = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, N, N);
            std::vector<float> whf = rnd(N * N);
            ggml_v2_fp32_to_fp16_row(whf.data(), (ggml_v2_fp16_t *)wh->data, N * N);
            ggml_v2_tensor * x = f32_tensor(ctx, {K, M}, rnd(K * M));
            ggml_v2_tensor * bias = f32_tensor(ctx, {N, M}, rnd(N * M));

            ggml_v2_tensor * h = ggml_v2_mul_mat(ctx, wq, x);          // [N, M]
            h = ggml_v2_add(ctx, h, bias);
            h = ggml_v2_gelu(ctx, h);
            h = ggml_v2_rms_norm(ctx, h);
            h = ggml_v2_mul_mat(ctx, wh, h);                           // [N, M]
            // The 48 values of a column split into 6 groups of 8, the shape that lets rope rotate
            // 8 dimensions at positions starting from 2.
            ggml_v2_tensor * r = ggml_v2_reshape_3d(ctx, h, 8, 6, M);
            r = ggml_v2_rope(ctx, r, 2, 8, 0);
            h = ggml_v2_reshape_2d(ctx, ggml_v2_cont(ctx, r), N, M);
            // The product of h with itself is 9 x 9, a square of scores that the mask and the soft
            // max then treat as attention rows.
            h = ggml_v2_mul_mat(ctx, h, h);                            // [M, M]
            h = ggml_v2_diag_mask_inf(ctx, h, 0);
            h = ggml_v2_soft_max(ctx, h);
            ggml_v2_tensor * out = ggml_v2_norm(ctx, ggml_v2_scale(ctx, h, ggml_v2_new_f32(ctx, 3.0f)));
            compute(ctx, out, n_threads);
            results.push_back(values(out));
        }
        // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 would differ here.
        // Results 0, 1 and 2 belong to 1, 4 and 8 threads.
        EXPECT_EQ(0, memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)));
        EXPECT_EQ(0, memcmp(results[0].data(), results[2].data(), results[0].size() * sizeof(float)));
    }
    SetQuantsUnshuffled(false);
}

// Handles to a small graph; the tensors belong to the context they were made in and must not be
// used after it is gone.
struct Three {
    ggml_v2_tensor *a, *b, *s, *c, *d, *e;
};

// Builds e = ((a + b) * s)^2, so a first element of 1 gives ((1 + 1) * 2)^2 = 16. Just a and s are
// named, which lets the dumps show named and unnamed tensors side by side.
Three three_nodes(ggml_v2_context * ctx) {
    Three t;
    t.a = f32_tensor(ctx, {4}, {1, 2, 3, 4});
    ggml_v2_set_name(t.a, "a");
    t.b = f32_tensor(ctx, {4}, {1, 1, 1, 1});
    t.s = ggml_v2_new_f32(ctx, 2.0f);
    ggml_v2_set_name(t.s, "s");
    t.c = ggml_v2_add(ctx, t.a, t.b);
    t.d = ggml_v2_scale(ctx, t.c, t.s);
    t.e = ggml_v2_sqr(ctx, t.d);
    return t;
}

// The compute must come before the print, as the listing shows the run count of 1 per node. The
// totals at the end follow the order ADD, SQR, SCALE and not that of the graph, and they read
// 0.001 ms even where the node times are zero.
TEST(V2Graph, GoldenListing) {
    Ctx ctx(1 << 20);
    Three t = three_nodes(ctx);
    auto g = std::make_unique<ggml_v2_cgraph>(ggml_v2_build_forward(t.e));
    g->n_threads = 2;
    ggml_v2_graph_compute(ctx, g.get());
    EXPECT_EQ(values(t.e), std::vector<float>({16, 36, 64, 100}));
    testing::internal::CaptureStdout();
    ggml_v2_graph_print(g.get());
    const std::string out = testing::internal::GetCapturedStdout();
    const char * line = "cpu =   0.000 /   0.000 ms, wall =   0.000 /   0.000 ms\n";
    const std::string expected = std::string("=== GRAPH ===\n") + "n_nodes = 3\n" +
                                 " -   0: [     4,     1,     1]              ADD   (  1) " + line +
                                 " -   1: [     4,     1,     1]            SCALE   (  1) " + line +
                                 " -   2: [     4,     1,     1]              SQR   (  1) " + line +
                                 "n_leafs = 3\n" + " -   0: [     4,     1]     NONE\n" +
                                 " -   1: [     4,     1]     NONE\n" + " -   2: [     1,     1]     NONE\n" +
                                 "perf_total_per_op_us[             ADD] =   0.001 ms\n" +
                                 "perf_total_per_op_us[             SQR] =   0.001 ms\n" +
                                 "perf_total_per_op_us[           SCALE] =   0.001 ms\n" +
                                 "========================================\n";
    EXPECT_EQ(out, expected);
}

// Tensors are identified in the dot file by address, so the expected text has to be put together
// at run time with the same %p format.
std::string ptr(const void * p) {
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// The graph is dumped without being computed. That is enough, because the text needs shapes,
// operations, names and the value of the scalar s, which was set when it was made.
TEST(V2Graph, GoldenDotAndUnopenableFile) {
    Ctx ctx(1 << 20);
    Three t = three_nodes(ctx);
    auto g = std::make_unique<ggml_v2_cgraph>(ggml_v2_build_forward(t.e));
    const std::string path = testing::TempDir() + "v2_graph.dot";
    testing::internal::CaptureStdout();
    ggml_v2_graph_dump_dot(g.get(), nullptr, path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_v2_graph_dump_dot: dot -Tpng " + path + " -o " + path + ".png && open " + path + ".png\n");
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    auto node = [&](const void * p, const std::string & label) {
        return "  \"" + ptr(p) + "\" [ style = filled; fillcolor = white; shape = record; label=\"" + label + "\"; ]\n";
    };
    auto leaf = [&](const void * p, const std::string & label) {
        return "  \"" + ptr(p) + "\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>" + label + "\"; ]\n";
    };
    auto edge = [&](const void * from, const void * to, const char * label) {
        return "  \"" + ptr(from) + "\":x -> \"" + ptr(to) + "\":x [ arrowhead = vee; style = solid; label = \"" +
               label + "\"; ]\n";
    };
    // Nodes come first, then leafs, then edges in node order. A leaf with one element shows its
    // value, so s reads 2.0e+00 where a and b show an index and shape. The square has a single
    // source and therefore one edge, labelled x.
    const std::string expected = std::string("digraph G {\n  newrank = true;\n  rankdir = LR;\n") +
                                 node(t.c, "0 [4, 1] | <x>x+y") + node(t.d, "1 [4, 1] | <x>x*v") +
                                 node(t.e, "2 [4, 1] | <x>x^2") + leaf(t.a, "a | CONST 0 [4, 1]") +
                                 leaf(t.b, "CONST 1 [4, 1]") + leaf(t.s, "s | 2.0e+00") + edge(t.a, t.c, "x") +
                                 edge(t.b, t.c, "y") + edge(t.c, t.d, "x") + edge(t.s, t.d, "y") +
                                 edge(t.d, t.e, "x") + "}\n";
    EXPECT_EQ(ss.str(), expected);

    // An unwritable place is reported and the caller goes on.
    testing::internal::CaptureStdout();
    ggml_v2_graph_dump_dot(g.get(), nullptr, "/nonexistent-dir/x.dot");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_v2_graph_dump_dot: failed to open /nonexistent-dir/x.dot\n");
}

}  // namespace
