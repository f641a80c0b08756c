// Graph building, the planner's work rule, the executor on several thread counts, and the text
// listing and Graphviz dump of the v1 library.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "otherarch/ggml_v1/graph.h"
#include "v1_test.h"

using namespace v1test;

namespace {

using T = ggml_v1_tensor;

// An empty v leaves the data as the context allocated it. Callers pass {} where only the shape or
// the links of the tensor matter.
T * f32(ggml_v1_context * ctx, int ne0, int ne1, const std::vector<float> & v) {
    T * t = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, ne0, ne1);
    if (!v.empty()) memcpy(t->data, v.data(), v.size() * sizeof(float));
    return t;
}

// Each call restarts the generator, so graphs built in separate contexts from the same seeds have
// identical inputs, which the byte comparison between thread counts depends on.
std::vector<float> seeded(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (float & e : v) e = u(rng);
    return v;
}

// Returns a copy, so the values outlive the context that owns the tensor; the reference run below
// relies on this.
std::vector<float> values(const T * t) {
    const float * p = static_cast<const float *>(t->data);
    return std::vector<float>(p, p + ggml_v1_nelements(t));
}

// Only records the requested thread count. A count of 0 is passed on as it is, for the planner to
// replace with its default.
std::unique_ptr<ggml_v1_cgraph> forward(T * t, int n_threads) {
    auto g = std::make_unique<ggml_v1_cgraph>(ggml_v1_build_forward(t));
    g->n_threads = n_threads;
    return g;
}

// Linux lists one directory for each thread of the process under /proc/self/task; the entries
// starting with a dot are not threads. Where the listing cannot be opened the result is -1 both
// before and after a compute, so the comparison still holds.
int live_threads() {
    int n = 0;
    DIR * d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (dirent * e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// A graph over every multi-task kernel and a spread of single-task ones, with a copy through
// half precision, gathered rows, a transposed copy, a causal mask and rotary positions.
T * mixed_graph(ggml_v1_context * ctx) {
    // K * M = 576 is also 8 * 6 * 12 and 24 * 24, which is what allows the reshapes further down
    // without changing the number of elements. Changing either size means changing those too.
    const int K = 48, M = 12;
    T * x = f32(ctx, K, M, seeded(K * M, 11));
    T * bias = f32(ctx, K, M, seeded(K * M, 12));
    T * h = ggml_v1_gelu(ctx, ggml_v1_add(ctx, x, bias));
    h = ggml_v1_norm(ctx, h);
    h = ggml_v1_scale(ctx, h, ggml_v1_new_f32(ctx, 0.75f));
    T * half = ggml_v1_cpy(ctx, h, ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, K, M));
    // One factor has gone to half precision and back while the other is a full-precision
    // duplicate, so conversions in both directions affect the final bytes.
    h = ggml_v1_mul(ctx, ggml_v1_cpy(ctx, half, ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, K, M)), ggml_v1_dup(ctx, h));
    T * rows = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, M);
    // 5 and 12 share no factor, so the indices 0, 5, 10, 3, 8, 1 and so on visit each of the 12
    // rows once, out of order.
    for (int i = 0; i < M; ++i) ggml_v1_set_i32_1d(rows, i, (i * 5) % M);
    h = ggml_v1_get_rows(ctx, h, rows);                                    // [K, M]
    // The rows become 12 positions of 6 heads with 8 values each. The arguments 2, 8, 0 are the
    // number of past positions, the number of rotated values and the mode.
    T * r = ggml_v1_rope(ctx, ggml_v1_reshape_3d(ctx, h, 8, 6, M), 2, 8, 0);
    h = ggml_v1_reshape_2d(ctx, r, K, M);
    // The transpose only changes how the data is stepped through. Copying it into a new 24 by 24
    // tensor makes the rows contiguous for the operations that follow.
    T * sq = ggml_v1_cpy(ctx, ggml_v1_transpose(ctx, ggml_v1_reshape_2d(ctx, h, 24, 24)),
                         ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 24, 24));
    // Row r keeps columns 0 to r + 1 and the rest become minus infinity. The soft-max that follows
    // turns those into 0, so the output stays finite, as the test checks.
    sq = ggml_v1_diag_mask_inf(ctx, sq, 1);
    sq = ggml_v1_soft_max(ctx, sq);
    // Each of the 24 soft-max rows sums to about 1, so the total is near 24. It is repeated to the
    // full shape, which makes every output element depend on all the rows.
    return ggml_v1_add(ctx, ggml_v1_sqr(ctx, sq), ggml_v1_repeat(ctx, ggml_v1_sum(ctx, sq), sq));
}

// Same bytes on every thread count, and the same as running the nodes one by one through the
// dispatcher on one task; n_threads 0 runs 8 threads and is written back.
TEST(V1Graph, MixedGraphSameBytesOnEveryThreadCount) {
    std::vector<float> reference;
    {
        Ctx ctx(4 << 20);
        T * out = mixed_graph(ctx);
        auto g = forward(out, 1);
        // Walking the list in order is enough, because a node is listed only after the nodes it
        // reads from.
        for (int i = 0; i < g->n_nodes; ++i) run_node(g->nodes[i], 1);
        reference = values(out);
        // Comparing bytes would accept a NaN that appears identically in every run, so the
        // reference is checked for finite values first.
        for (float v : reference) ASSERT_TRUE(std::isfinite(v));
    }
    // Each count gets its own context and a newly built graph, so no run can pass on results left
    // by an earlier one.
    for (int n_threads : {1, 2, 4, 8, 0}) {
        Ctx ctx(4 << 20);
        T * out = mixed_graph(ctx);
        auto g = forward(out, n_threads);
        // Counted just before the compute, so that threads the process already had do not count
        // against the call.
        const int before = live_threads();
        ggml_v1_graph_compute(ctx, g.get());
        // A joined thread can stay listed for a moment while the kernel reaps it; one the call
        // left running stays listed.
        int after = live_threads();
        // Waits at most 2000 steps of a millisecond, about two seconds, and leaves the loop as
        // soon as the count is back where it was. A worker that is still running shows up in the
        // check after the loop.
        for (int wait = 0; wait < 2000 && after != before; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            after = live_threads();
        }
        EXPECT_EQ(after, before) << "a worker outlived the call on " << n_threads;
        EXPECT_EQ(g->n_threads, n_threads == 0 ? 8 : n_threads);
        const std::vector<float> got = values(out);
        ASSERT_EQ(got.size(), reference.size());
        // Comparing bytes is stricter than comparing floats: it also tells 0 from -0. The size
        // check above keeps memcmp inside both vectors.
        EXPECT_EQ(0, memcmp(got.data(), reference.data(), got.size() * sizeof(float))) << n_threads;
        EXPECT_EQ(g->perf_runs, 1);
        for (int i = 0; i < g->n_nodes; ++i) {
            EXPECT_EQ(g->nodes[i]->perf_runs, 1);
            // The run counters advance but the timers stay at zero. The golden listing further
            // down depends on this for its fixed text.
            EXPECT_EQ(g->nodes[i]->perf_cycles, 0);
            EXPECT_EQ(g->nodes[i]->perf_time_us, 0);
        }
        // No operation in this graph needs shared work space, so the planner must not allocate
        // any, whatever the thread count.
        EXPECT_EQ(g->work, nullptr);
    }
}

TEST(V1Graph, PostOrderExpandTwiceAndGradientReset) {
    Ctx ctx(1 << 20);
    T * a = f32(ctx, 4, 1, {1, 2, 3, 4});
    T * b = f32(ctx, 4, 1, {});
    T * c = ggml_v1_add(ctx, a, b);
    T * d = ggml_v1_mul(ctx, c, a);
    auto g = std::make_unique<ggml_v1_cgraph>();
    // Expanding appends to whatever the graph already lists, so the counts have to start at zero.
    memset(g.get(), 0, sizeof *g);
    ggml_v1_build_forward_expand(g.get(), d);
    // The walk goes from d to c and from there to a and b, so the leaves are a, b and the nodes c,
    // d. The second use of a, directly by d, adds nothing.
    ASSERT_EQ(g->n_nodes, 2);
    ASSERT_EQ(g->n_leafs, 2);
    EXPECT_EQ(g->nodes[0], c);
    EXPECT_EQ(g->nodes[1], d);
    EXPECT_EQ(g->leafs[0], a);
    EXPECT_EQ(g->leafs[1], b);
    // Everything reachable from d is already listed, so a second expansion leaves both counts
    // alone.
    ggml_v1_build_forward_expand(g.get(), d);
    EXPECT_EQ(g->n_nodes, 2);
    EXPECT_EQ(g->n_leafs, 2);

    // A data tensor with a gradient is a node; reset zeroes gradients and nothing else.
    T * p = f32(ctx, 4, 1, {5, 5, 5, 5});
    // The gradient must be attached before the expansion, since it decides whether p is listed as
    // a node or as a leaf.
    p->grad = f32(ctx, 4, 1, {3, 3, 3, 3});
    ggml_v1_build_forward_expand(g.get(), p);
    ASSERT_EQ(g->n_nodes, 3);
    // The gradient list runs parallel to the node list: p is node 2, so its gradient is entry 2,
    // and a node without a gradient has a null entry.
    EXPECT_EQ(g->grads[2], p->grad);
    EXPECT_EQ(g->grads[0], nullptr);
    ggml_v1_graph_reset(g.get());
    EXPECT_EQ(values(p->grad), std::vector<float>({0, 0, 0, 0}));
    EXPECT_EQ(values(p), std::vector<float>({5, 5, 5, 5}));
    EXPECT_EQ(values(a), std::vector<float>({1, 2, 3, 4}));
}

TEST(V1GraphDeath, FullListsAndMisplacedOutputs) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ctx ctx(4 << 20);
    T * t = f32(ctx, 1, 1, {1});
    // The loop runs once more than the limit, so the graph of t->src0 has exactly
    // GGML_V1_MAX_NODES nodes and that of t has one too many.
    for (int i = 0; i <= GGML_V1_MAX_NODES; ++i) t = ggml_v1_neg(ctx, t);
    auto g = std::make_unique<ggml_v1_cgraph>();
    memset(g.get(), 0, sizeof *g);
    ggml_v1_build_forward_expand(g.get(), t->src0);
    // Filling the list to its last place is allowed; only the node after that must stop the
    // program.
    EXPECT_EQ(g->n_nodes, GGML_V1_MAX_NODES);
    EXPECT_DEATH(ggml_v1_build_forward_expand(g.get(), t), report("cgraph->n_nodes < GGML_V1_MAX_NODES"));

    // A leaf whose source is a node: the last node added is not the tensor.
    T * a = f32(ctx, 4, 1, {});
    T * leaf = f32(ctx, 4, 1, {});
    // The tensor has neither an operation nor a gradient, so it is listed as a leaf, while its
    // source is added as a node. The last node is then the square and not the tensor asked for.
    leaf->src0 = ggml_v1_sqr(ctx, a);
    auto g2 = std::make_unique<ggml_v1_cgraph>();
    memset(g2.get(), 0, sizeof *g2);
    EXPECT_DEATH(ggml_v1_build_forward_expand(g2.get(), leaf), report("cgraph->nodes[cgraph->n_nodes - 1] == tensor"));

    // The operation count is no operation.
    T * s = ggml_v1_sqr(ctx, a);
    // This value is one past the last real operation, so no kernel belongs to it and the compute
    // has to stop.
    s->op = GGML_V1_OP_COUNT;
    EXPECT_DEATH(ggml_v1_graph_compute(ctx, forward(s, 2).get()), report("false"));
}

// The work tensor holds the largest need plus a cache line per extra thread.
TEST(V1Graph, WorkRule) {
    // k is the row length shared by both factors, n the number of weight rows and m the number of
    // signal rows. need leaves out the cache lines, which the test adds itself.
    struct Case {
        const char * what;
        ggml_v1_type weight;
        int k, n, m, n_threads;
        bool transposed;
        size_t need;
    };
    // Converting weights need the signal in their own format: the q4_0 row takes 20 bytes per 32
    // values, 20 * 4096 / 32 = 2560, and the f16 case takes 2 bytes for each of 64 * 2 values,
    // 256. The transposed case needs a float result of 4 * 2 for each of its 3 threads, 96 bytes.
    for (const Case & c : {Case{"q4_0 vector", GGML_V1_TYPE_Q4_0, 4096, 2, 1, 4, false, 20 * 4096 / 32},
                           Case{"q4_1 matrix", GGML_V1_TYPE_Q4_1, 64, 3, 5, 2, false, 24 * 64 * 5 / 32},
                           Case{"f16", GGML_V1_TYPE_F16, 64, 3, 2, 3, false, 2 * 64 * 2},
                           Case{"f32", GGML_V1_TYPE_F32, 64, 3, 2, 4, false, 0},
                           Case{"transposed f32", GGML_V1_TYPE_F32, 3, 4, 2, 3, true, 4 * 4 * 2 * 3},
                           Case{"default threads", GGML_V1_TYPE_F16, 32, 1, 1, 0, false, 64}}) {
        Ctx ctx(1 << 20);
        // The tensor is made as n by k and then transposed, so the product sees the same k by n
        // shape as in the other cases but with rows that are not contiguous.
        T * w = c.transposed ? ggml_v1_transpose(ctx, ggml_v1_new_tensor_2d(ctx, c.weight, c.n, c.k))
                             : ggml_v1_new_tensor_2d(ctx, c.weight, c.k, c.n);
        T * x = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, c.k, c.m);
        T * product = ggml_v1_mul_mat(ctx, w, x);
        T * out = ggml_v1_sqr(ctx, product);
        auto g = forward(out, c.n_threads);
        lectern::v1::plan_graph(ctx, g.get());
        const int n = c.n_threads == 0 ? 8 : c.n_threads;
        EXPECT_EQ(g->n_threads, n) << c.what;
        // The product is split over all the threads while the element-wise square after it stays a
        // single task.
        EXPECT_EQ(product->n_tasks, n) << c.what;
        EXPECT_EQ(out->n_tasks, 1) << c.what;
        // With no need at all the extra cache lines are not added either, so four threads still
        // leave the work size at 0.
        if (c.need == 0) {
            EXPECT_EQ(g->work, nullptr) << c.what;
            EXPECT_EQ(g->work_size, 0u) << c.what;
            continue;
        }
        // For the f16 case with 3 threads this is 256 + 2 * 64 = 384 bytes; with a single thread
        // nothing would be added.
        const size_t expected = c.need + 64 * (n - 1);
        EXPECT_EQ(g->work_size, expected) << c.what;
        ASSERT_NE(g->work, nullptr) << c.what;
        EXPECT_EQ(g->work->type, GGML_V1_TYPE_I8);
        EXPECT_EQ(ggml_v1_nbytes(g->work), expected) << c.what;
        // A second plan keeps the buffer.
        T * work = g->work;
        lectern::v1::plan_graph(ctx, g.get());
        // Planning again must not allocate again, or each compute of the same graph would take
        // more memory from the context.
        EXPECT_EQ(g->work, work);
    }
    // Spells out the first case as a plain number, so that the rule is also held to a fixed value:
    // 2560 + 192 = 2752.
    EXPECT_EQ(20 * 4096 / 32 + 3 * 64, 2752);
}

// The convolutions' kernel rows and padded signal at a channel stride rounded up to 32, and
// the fused kernels' per-task rows.
TEST(V1Graph, WorkRuleOfConvolutionAndFusedKernels) {
    struct Case {
        const char * what;
        int n_threads;
        size_t need;
        // A plain function pointer is enough because the lambdas capture nothing. Each one builds
        // its tensors in the context that the loop hands it.
        T * (*make)(ggml_v1_context *);
    };
    // In the first case 5 channels become 32 and one padding sample goes on each side of 10: 2 *
    // (384 + 384) = 1536 bytes. In the second, 33 channels become 64 and two samples go on each
    // side of 12: 4 * (640 + 1024) = 6656 bytes.
    const Case cases[] = {
        {"conv 1s f16", 2, 2 * (3 * 32 * 4 + (2 * 1 + 10) * 32),
         [](ggml_v1_context * c) {
             return ggml_v1_conv_1d_1s(c, ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F16, 3, 5, 4),
                                       ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 10, 5));
         }},
        {"conv 2s f32", 3, 4 * (5 * 64 * 2 + (2 * 2 + 12) * 64),
         [](ggml_v1_context * c) {
             return ggml_v1_conv_1d_2s(c, ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F32, 5, 33, 2),
                                       ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 12, 33));
         }},
        {"flash attn", 4, 8 * 8 * 4,
         [](ggml_v1_context * c) {
             return ggml_v1_flash_attn(c, ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F16, 16, 6),
                                       ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F16, 16, 7),
                                       ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F16, 7, 16), true);
         }},
    };
    for (const Case & c : cases) {
        Ctx ctx(1 << 20);
        auto g = forward(c.make(ctx), c.n_threads);
        lectern::v1::plan_graph(ctx, g.get());
        EXPECT_EQ(g->nodes[g->n_nodes - 1]->n_tasks, c.n_threads) << c.what;
        // The cache lines come on top, as for the matrix products: the first case ends at 1536 +
        // 64 = 1600 bytes and the attention case at 256 + 192 = 448.
        EXPECT_EQ(g->work_size, c.need + 64 * (c.n_threads - 1)) << c.what;
    }
}

TEST(V1Graph, WorkTensorComesFromTheScratchBuffer) {
    Ctx ctx(1 << 20);
    std::vector<char> scratch(1 << 16);
    T * w = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, 64, 3);
    T * x = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 64, 2);
    T * y = ggml_v1_mul_mat(ctx, w, x);
    // The scratch buffer is set only after the inputs and the product exist. The work tensor is
    // then the first to take data from it, which is why its data is expected at the very start of
    // the buffer.
    ggml_v1_set_scratch(ctx, {0, scratch.size(), scratch.data()});
    auto g = forward(y, 2);
    lectern::v1::plan_graph(ctx, g.get());
    ASSERT_NE(g->work, nullptr);
    EXPECT_EQ(g->work->data, scratch.data());
    // Two signal rows of 64 halves take 256 bytes, and the second thread adds one cache line of
    // 64.
    EXPECT_EQ(g->work_size, 256u + 64u);
}

TEST(V1GraphDeath, WorkTooSmallOrNotMade) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        Ctx ctx(1 << 20);
        T * w = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, 64, 3);
        T * x = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 64, 2);
        auto g = forward(ggml_v1_mul_mat(ctx, w, x), 2);
        // A work tensor supplied beforehand is kept and not enlarged, so one byte too few has to
        // stop the compute.
        g->work = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I8, 255);
        g->work_size = 255;  // the need is 2 * 128 = 256
        EXPECT_DEATH(ggml_v1_graph_compute(ctx, g.get()), report("false"));
    }
    {
        // A scratch buffer too small for the work buffer: the pool reports on standard output
        // and the compute stops before any kernel runs.
        Ctx ctx(1 << 20);
        // 64 bytes cannot hold the 256 that the product needs. One thread is used, so no cache
        // line is added to that figure.
        std::vector<char> scratch(64);
        T * w = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, 64, 3);
        T * x = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 64, 2);
        auto g = forward(ggml_v1_mul_mat(ctx, w, x), 1);
        ggml_v1_set_scratch(ctx, {0, scratch.size(), scratch.data()});
        EXPECT_DEATH(ggml_v1_graph_compute(ctx, g.get()), report("cgraph->work != NULL"));
    }
}

// Keeps the tensors of the small graph together, so that the golden tests can refer to them by
// pointer.
struct Three {
    T *a, *b, *s, *c, *d, *e;
};

// Builds ((a + b) * 2) squared. s is not linked to any of it and so does not appear in the
// listing; the dot test attaches it later. The factor 2 has no field and is reached as d->src1.
Three three_nodes(ggml_v1_context * ctx) {
    Three t;
    t.a = f32(ctx, 4, 1, {1, 2, 3, 4});
    t.b = f32(ctx, 4, 1, {1, 1, 1, 1});
    t.s = ggml_v1_new_i32(ctx, 2);
    t.c = ggml_v1_add(ctx, t.a, t.b);
    t.d = ggml_v1_scale(ctx, t.c, ggml_v1_new_f32(ctx, 2.0f));
    t.e = ggml_v1_sqr(ctx, t.d);
    return t;
}

TEST(V1Graph, GoldenListing) {
    Ctx ctx(1 << 20);
    Three t = three_nodes(ctx);
    auto g = forward(t.e, 2);
    ggml_v1_graph_compute(ctx, g.get());
    // For the first element, (1 + 1) * 2 = 4 and 4 squared is 16; the last is (4 + 1) * 2 = 10,
    // giving 100.
    EXPECT_EQ(values(t.e), std::vector<float>({16, 36, 64, 100}));
    testing::internal::CaptureStdout();
    ggml_v1_graph_print(g.get());
    const std::string out = testing::internal::GetCapturedStdout();
    const char * line = "cpu =   0.000 /   0.000 ms, wall =   0.000 /   0.000 ms\n";
    // The three leaves are a, b and the scale factor, in the order the walk meets them. The factor
    // is the one with a single element.
    std::string expected = std::string("=== GRAPH ===\n") + "n_nodes = 3\n" +
                           " -   0: [      4,      1,      1]              ADD   (  1) " + line +
                           " -   1: [      4,      1,      1]            SCALE   (  1) " + line +
                           " -   2: [      4,      1,      1]              SQR   (  1) " + line + "n_leafs = 3\n" +
                           " -   0: [      4,      1]     NONE\n" + " -   1: [      4,      1]     NONE\n" +
                           " -   2: [      1,      1]     NONE\n";
    // The order must follow the operation enum, because the totals are compared as one block of
    // text. The array is sized by the enum's count, so an extra label does not compile, while a
    // missing one leaves a null pointer at the end.
    const char * labels[GGML_V1_OP_COUNT] = {
        "NONE", "DUP", "ADD", "SUB", "MUL", "DIV", "SQR", "SQRT", "SUM", "MEAN", "REPEAT",
        "ABS", "SGN", "NEG", "STEP", "RELU", "GELU", "NORM", "MUL_MAT", "SCALE", "CPY", "RESHAPE",
        "VIEW", "PERMUTE", "TRANSPOSE", "GET_ROWS", "DIAG_MASK_INF", "SOFT_MAX", "ROPE", "CONV_1D_1S", "CONV_1D_2S",
        "FLASH_ATTN", "FLASH_FF"};
    for (const char * label : labels) {
        char buf[96];
        snprintf(buf, sizeof buf, "perf_total_per_op_us[%16s] =   0.000 ms\n", label);
        expected += buf;
    }
    expected += "========================================\n";
    EXPECT_EQ(out, expected);
}

// The dump names its nodes by address, so the expected text has to be built at run time with the
// same %p format.
std::string ptr(const void * p) {
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

TEST(V1Graph, GoldenDotAndUnopenableFile) {
    Ctx ctx(1 << 20);
    Three t = three_nodes(ctx);
    // An integer one-element leaf is drawn by its float value.
    T * f = ggml_v1_add(ctx, t.e, ggml_v1_repeat(ctx, t.s, t.e));
    // Both are set before the graph is built: the gradient makes a a node instead of a leaf, and
    // the parameter flag accounts for its yellow fill.
    t.a->is_param = true;
    t.a->grad = f32(ctx, 4, 1, {});
    auto g = forward(f, 1);
    const std::string path = testing::TempDir() + "v1_graph.dot";
    testing::internal::CaptureStdout();
    ggml_v1_graph_dump_dot(g.get(), nullptr, path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_v1_graph_dump_dot: dot -Tpng " + path + " -o " + path + ".png && open " + path + ".png\n");
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    auto node = [&](const void * p, const char * colour, const std::string & label) {
        return "  \"" + ptr(p) + "\" [ style = filled; fillcolor = " + colour + "; shape = record; label=\"" + label +
               "\"; ]\n";
    };
    auto leaf = [&](const void * p, const std::string & label) {
        return "  \"" + ptr(p) + "\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>" + label + "\"; ]\n";
    };
    auto edge = [&](const void * from, const void * to, const char * label) {
        return "  \"" + ptr(from) + "\":x -> \"" + ptr(to) + "\":x [ arrowhead = vee; style = solid; label = \"" +
               label + "\"; ]\n";
    };
    // The nodes are a, c, d, e, the repeat and f. The gradient moves a from the leaves to the
    // front of the nodes, so b becomes leaf 0.
    ASSERT_EQ(g->n_nodes, 6);
    ASSERT_EQ(g->nodes[0], t.a);
    // These two tensors were created inside other calls, so their addresses are fetched through
    // the nodes that use them.
    T * two = t.d->src1;
    T * rep = f->src1;
    // Nodes come first, then leaves, then the edges grouped by the node they lead to, with x for
    // the first source and y for the second. A leaf with one element shows its value, while b with
    // four shows its index and shape.
    const std::string expected =
        std::string("digraph G {\n  newrank = true;\n  rankdir = LR;\n") +
        node(t.a, "yellow", "0 [4, 1] | <x>none | <g>none") + node(t.c, "white", "1 [4, 1] | <x>x+y") +
        node(t.d, "white", "2 [4, 1] | <x>x*v") + node(t.e, "white", "3 [4, 1] | <x>x^2") +
        node(rep, "white", "4 [4, 1] | <x>repeat(x)") + node(f, "white", "5 [4, 1] | <x>x+y") +
        leaf(t.b, "CONST 0 [4, 1]") + leaf(two, "2.0e+00") + leaf(t.s, "2.0e+00") + edge(t.a, t.c, "x") +
        edge(t.b, t.c, "y") + edge(t.c, t.d, "x") + edge(two, t.d, "y") + edge(t.d, t.e, "x") + edge(t.s, rep, "x") +
        edge(t.e, rep, "y") + edge(t.e, f, "x") + edge(rep, f, "y") + "}\n";
    EXPECT_EQ(ss.str(), expected);

    // An unwritable place is reported and the caller goes on.
    testing::internal::CaptureStdout();
    // The directory does not exist, so opening the file fails. The call must print one line and
    // return, since the test carries on in the same process.
    ggml_v1_graph_dump_dot(g.get(), nullptr, "/nonexistent-dir/x.dot");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_v1_graph_dump_dot: failed to open /nonexistent-dir/x.dot\n");
}

}  // namespace
