// Graphs computed through the CPU backend, graph copies onto another backend, and the
// node-by-node comparison of two backends.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "backend_fixture.h"
#include "decoder_graph.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "ggml/backend/backend-impl.h"

namespace {

using lectern_test::DecoderWeights;

// The decoder block with weights and intermediates in CPU backend buffers.
struct PlacedDecoder {
    // Borrowed from the caller: the destructor leaves it alone.
    ggml_backend_t cpu;
    // A member of its own, so it is destroyed after the destructor body: the weights outlive the
    // graph context whose tensors refer to them.
    DecoderWeights w;
    ggml_context * gctx;
    ggml_cgraph * gf;
    ggml_tallocr_t talloc;
    ggml_gallocr_t galloc;

    explicit PlacedDecoder(ggml_backend_t backend, int layers = 1)
        : cpu(backend), w(layers, 11, backend) {
        // The context is created with no_alloc, so it holds only tensor records and the graph.
        // Tensor data comes from the allocator's backend buffer, and the size covers 4096 tensors
        // and a 4096-node graph without gradients.
        ggml_init_params ip = {ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(4096, false), nullptr, true};
        gctx = ggml_init(ip);
        gf = w.build(gctx);
        talloc = ggml_tallocr_new_from_backend(cpu, 4 << 20);
        galloc = ggml_gallocr_new();
        // Needs the finished graph, since it gives the nodes their addresses in the 4 MiB buffer
        // of talloc. Before this call the graph can't be computed.
        ggml_gallocr_alloc_graph(galloc, talloc, gf);
    }
    ~PlacedDecoder() {
        ggml_gallocr_free(galloc);
        ggml_tallocr_free(talloc);
        ggml_free(gctx);
    }
    // The last node is the result, and no later node can overwrite its memory, so it can be read
    // after the run.
    ggml_tensor * out() const { return gf->nodes[gf->n_nodes - 1]; }
};

// The arguments 1 and 11 match the layer count and second value that PlacedDecoder hands to
// DecoderWeights, so both sides compute from the same weights.
TEST(backend_cpu, graph_compute_equals_direct_compute) {
    const std::vector<float> ref = lectern_test::decoder_reference(1, 11);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    for (int threads : {1, 4}) {
        ggml_backend_cpu_set_n_threads(cpu, threads);
        // A new block in each round and for each path, so the output of an earlier run can't pass
        // for the result of this one.
        PlacedDecoder d(cpu);
        ASSERT_TRUE(ggml_backend_graph_compute(cpu, d.gf));
        std::vector<float> got = lectern_test::read_f32(d.out());
        // Compares bytes, not values within a tolerance: the number of threads must not change
        // even the last bit.
        EXPECT_EQ(0, memcmp(got.data(), ref.data(), ref.size() * sizeof(float))) << threads << " threads";

        // the plan path gives the same bytes
        PlacedDecoder d2(cpu);
        ggml_backend_graph_plan_t plan = ggml_backend_graph_plan_create(cpu, d2.gf);
        ggml_backend_graph_plan_compute(cpu, plan);
        ggml_backend_graph_plan_free(cpu, plan);
        got = lectern_test::read_f32(d2.out());
        EXPECT_EQ(0, memcmp(got.data(), ref.data(), ref.size() * sizeof(float))) << threads << " threads, plan";
    }
    ggml_backend_free(cpu);
}

// The expected size is the largest need seen so far. With needs of 100, 400, 200 and 800 bytes,
// for example, the buffer would measure 100, 400, 400 and 800.
TEST(backend_cpu, work_buffer_grows_only_when_needed) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    PlacedDecoder d(cpu);
    // Nothing is reserved until the first graph is computed.
    EXPECT_EQ(lectern_backend_cpu_work_size(cpu), 0u);
    size_t prev = 0;
    for (int threads : {1, 4, 2, 8}) {
        ggml_backend_cpu_set_n_threads(cpu, threads);
        // Planning only works out the size and allocates no work memory, so it gives the expected
        // value without touching the backend's buffer.
        const size_t need = ggml_graph_plan(d.gf, threads).work_size;
        ggml_backend_graph_compute(cpu, d.gf);
        const size_t now = lectern_backend_cpu_work_size(cpu);
        EXPECT_EQ(now, need > prev ? need : prev) << threads;
        prev = now;
    }
    // If no run needed work memory, the checks in the loop would hold with zeros and prove
    // nothing.
    EXPECT_GT(prev, 0u);
    ggml_backend_free(cpu);
}

TEST(backend_graph_copy, copies_are_independent_and_equal) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    PlacedDecoder d(cpu);
    // Computed first, so that the nodes hold real results for the copies to be compared with.
    ggml_backend_graph_compute(cpu, d.gf);

    // The keyword struct is required: the function of the same name hides the type.
    struct ggml_backend_graph_copy c1 = ggml_backend_graph_copy(cpu, d.gf);
    struct ggml_backend_graph_copy c2 = ggml_backend_graph_copy(cpu, d.gf);
    ASSERT_NE(c1.buffer, nullptr);
    ASSERT_NE(c2.buffer, nullptr);
    EXPECT_NE(c1.buffer, c2.buffer);
    // Must hold before the loop, which pairs the nodes of the three graphs by index.
    ASSERT_EQ(c1.graph->n_nodes, d.gf->n_nodes);
    for (int i = 0; i < d.gf->n_nodes; ++i) {
        ggml_tensor *s = d.gf->nodes[i], *x = c1.graph->nodes[i], *y = c2.graph->nodes[i];
        EXPECT_STREQ(x->name, s->name);
        EXPECT_STREQ(y->name, s->name);
        EXPECT_EQ(x->op, s->op);
        EXPECT_TRUE(lectern_same_layout(x, s));
        EXPECT_NE(x->data, y->data);
        // The data can be read directly because source and copy both lie in CPU buffers.
        EXPECT_EQ(0, memcmp(x->data, s->data, ggml_nbytes(s))) << s->name;
        EXPECT_EQ(0, memcmp(x->data, y->data, ggml_nbytes(s)));
        if (s->view_src) {
            // a view of the copied source at the same offset, without memory of its own
            ASSERT_NE(x->view_src, nullptr);
            EXPECT_EQ(x->view_offs, s->view_offs);
            EXPECT_EQ(x->data, (char *) x->view_src->data + x->view_offs);
            EXPECT_STREQ(x->view_src->name, s->view_src->name);
        }
        // a tensor reached through several nodes has one copy
        for (int j = 0; j < GGML_MAX_SRC && s->src[j]; ++j) {
            // Only earlier nodes are searched, since a graph lists inputs before their users. A
            // source that is a leaf, such as a weight, matches none of them and is skipped here.
            for (int k = 0; k < i; ++k) {
                if (d.gf->nodes[k] == s->src[j]) {
                    EXPECT_EQ(x->src[j], c1.graph->nodes[k]);
                }
            }
        }
    }
    // the weights were copied once even though several nodes read them
    ggml_tensor * wq = d.w.layers[0].wq;
    int readers = 0;
    ggml_tensor * copy = nullptr;
    for (int i = 0; i < d.gf->n_nodes; ++i) {
        for (int j = 0; j < GGML_MAX_SRC && d.gf->nodes[i]->src[j]; ++j) {
            if (d.gf->nodes[i]->src[j] == wq) {
                ++readers;
                // The first reader only records its copy. Each later one is compared with the
                // reader before it, which ties them all to a single tensor.
                if (copy) {
                    EXPECT_EQ(c1.graph->nodes[i]->src[j], copy);
                }
                copy = c1.graph->nodes[i]->src[j];
            }
        }
    }
    // Without a match the loop above would pass without having checked anything.
    EXPECT_GE(readers, 1);
    ggml_backend_graph_copy_free(c1);
    ggml_backend_graph_copy_free(c2);
    ggml_backend_free(cpu);
}

struct CompareLog {
    std::vector<int> indices;
    // Node indices start at 0, so -1 matches none and the comparison runs to the end.
    int stop_at = -1;
    bool equal = true;
};

// Returning false ends the comparison. Once a node differs, equal stays false for the rest of the
// run. Reading both data pointers works because both backends keep tensors in host memory.
bool compare_cb(int i, ggml_tensor * t1, ggml_tensor * t2, void * ud) {
    CompareLog * log = static_cast<CompareLog *>(ud);
    log->indices.push_back(i);
    log->equal = log->equal && memcmp(t1->data, t2->data, ggml_nbytes(t1)) == 0;
    return i != log->stop_at;
}

TEST(backend_graph_copy, compare_skips_views_and_stops_on_request) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    lectern_test::TestBackend tb;
    ggml_init_params ip = {1 << 20, nullptr, true};
    ggml_context * wctx = ggml_init(ip);
    ggml_tensor * a = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, 32);
    ggml_tensor * b = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, 32);
    // Gives a and b their memory in one CPU buffer, which has to happen before the values are set.
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, cpu);
    std::vector<float> v(32);
    for (int i = 0; i < 32; ++i) v[i] = 0.1f * (float) i - 1.0f;
    ggml_backend_tensor_set(a, v.data(), 0, 128);
    ggml_backend_tensor_set(b, v.data(), 0, 128);

    ggml_context * gctx = ggml_init(ip);
    ggml_tensor * n0 = ggml_mul(gctx, a, b);
    ggml_tensor * n1 = ggml_reshape_2d(gctx, n0, 8, 4);
    ggml_tensor * n2 = ggml_soft_max(gctx, n1);
    ggml_cgraph * gf = ggml_new_graph_custom(gctx, 16, false);
    ggml_build_forward_expand(gf, n2);
    // Fixes the indices the log is checked against: 0 is the product, 1 the reshape and 2 the
    // softmax.
    ASSERT_EQ(gf->n_nodes, 3);
    ggml_tallocr_t talloc = ggml_tallocr_new_from_backend(cpu, 1 << 16);
    ggml_gallocr_t galloc = ggml_gallocr_new();
    ggml_gallocr_alloc_graph(galloc, talloc, gf);

    CompareLog log;
    EXPECT_TRUE(ggml_backend_compare_graph_backend(cpu, &tb.backend, gf, compare_cb, &log));
    // Index 1 is missing because the reshape is a view of node 0 and has no data of its own to
    // compare.
    EXPECT_EQ(log.indices, (std::vector<int>{0, 2}));
    EXPECT_TRUE(log.equal);
    EXPECT_EQ(tb.type.live, 0);  // the copy was freed

    CompareLog stop;
    stop.stop_at = 0;
    // Still true: a stop asked for by the callback is not a failure.
    EXPECT_TRUE(ggml_backend_compare_graph_backend(cpu, &tb.backend, gf, compare_cb, &stop));
    EXPECT_EQ(stop.indices, (std::vector<int>{0}));

    // a backend that can't give a buffer: no comparison at all
    tb.type.allow_allocs = 0;
    CompareLog none;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ggml_backend_compare_graph_backend(cpu, &tb.backend, gf, compare_cb, &none));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to allocate buffer for graph copy"), std::string::npos);
    EXPECT_TRUE(none.indices.empty());

    // an unplaced graph is a programming error
    ggml_context * uctx = ggml_init(ip);
    ggml_cgraph * ug = ggml_new_graph_custom(uctx, 16, false);
    ggml_build_forward_expand(ug, ggml_sqr(uctx, ggml_new_tensor_1d(uctx, GGML_TYPE_F32, 4)));
    // The death check runs the call in a child process, so the test goes on to its cleanup. The
    // tensors of ug never went through an allocator and have no buffer.
    EXPECT_DEATH(ggml_backend_graph_copy(cpu, ug), "graph must be allocated");

    ggml_free(uctx);
    ggml_gallocr_free(galloc);
    ggml_tallocr_free(talloc);
    ggml_free(gctx);
    ggml_backend_buffer_free(wbuf);
    ggml_free(wctx);
    ggml_backend_free(cpu);
}

}  // namespace
