// Backend scheduler: a decoder block through measure and compute on one and on two backends,
// split assignment and input copies, caller assignments, the observation callback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "decoder_graph.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace {

using lectern_test::DecoderWeights;

// Runs graphs through the backend scheduler and checks where nodes land, how the graph is cut into
// splits, which inputs are copied and what values come out. The usual path is to build a graph in
// a throwaway context, measure it so the compute buffers get their size, then build the same graph
// again and compute it. Weights sit in backend buffers that outlive these graph contexts and steer
// the assignment of nodes. Copies made for another backend are recognised by a '#' in their name.
struct GraphCtx {
    ggml_context * ctx;
    GraphCtx() {
        // There is room for the metadata of 4096 tensors and one graph of 4096 nodes without
        // gradients. no_alloc leaves the data pointers empty, so the scheduler can place the
        // results in its own buffers.
        ggml_init_params ip = {ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(4096, false), nullptr, true};
        ctx = ggml_init(ip);
    }
    ~GraphCtx() { ggml_free(ctx); }
};

size_t sum_of_intermediates(const ggml_cgraph * gf) {
    size_t total = 0;
    for (int i = 0; i < gf->n_nodes; ++i) {
        // Views own no memory and are skipped. Other sizes are rounded up to 64 bytes, so a
        // 100-byte result counts as 128. The sum is what the graph would need if no memory were
        // reused.
        if (gf->nodes[i]->view_src == nullptr) total += GGML_PAD(ggml_nbytes(gf->nodes[i]), 64);
    }
    return total;
}

TEST(sched_cpu, decoder_block_matches_direct_compute) {
    const std::vector<float> ref = lectern_test::decoder_reference(2, 42);

    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 3);
    DecoderWeights w(2, 42, cpu);
    // The null second argument selects the backends' default buffer types. The graph size of 4096
    // matches the capacity of GraphCtx.
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 4096);
    ASSERT_NE(sched, nullptr);
    size_t intermediates;
    {
        GraphCtx g;
        ggml_cgraph * gf = w.build(g.ctx);
        intermediates = sum_of_intermediates(gf);
        // Measuring has to come before the first compute: it sizes the compute buffer that the
        // lines below fetch. The measured graph may be freed afterwards, because only the buffer
        // is kept.
        ggml_backend_sched_init_measure(sched, gf);
    }
    ggml_backend_buffer_t compute = ggml_backend_sched_get_buffer(sched, cpu);
    ASSERT_NE(compute, nullptr);
    // The allocator hands the memory of finished results to later nodes, so the buffer must stay
    // below half of what separate storage would take.
    EXPECT_LT(ggml_backend_buffer_get_size(compute), intermediates / 2);

    for (int run = 0; run < 2; ++run) {  // the compute buffer serves every graph
        GraphCtx g;
        ggml_cgraph * gf = w.build(g.ctx);
        ggml_backend_sched_graph_compute(sched, gf);
        EXPECT_EQ(ggml_backend_sched_get_n_splits(sched), 1);
        ggml_tensor * out = gf->nodes[gf->n_nodes - 1];
        EXPECT_EQ(out->buffer, compute);
        std::vector<float> got = lectern_test::read_f32(out);
        ASSERT_EQ(got.size(), ref.size());
        // The weights use the same layer count and seed as the reference, so the outputs must
        // agree bit for bit, not just closely.
        EXPECT_EQ(0, memcmp(got.data(), ref.data(), ref.size() * sizeof(float)));
        // every node ran on the CPU: no input copies
        for (int i = 0; i < gf->n_nodes; ++i) {
            EXPECT_EQ(ggml_backend_sched_get_node_backend(sched, gf->nodes[i]), cpu);
            // Operands fill src from the front, so the first null ends the list.
            for (int j = 0; j < GGML_MAX_SRC && gf->nodes[i]->src[j]; ++j) {
                EXPECT_EQ(strchr(gf->nodes[i]->src[j]->name, '#'), nullptr);
            }
        }
        // The reset drops the node assignments, so it must follow the checks that read them and
        // precede the next run's graph.
        ggml_backend_sched_reset(sched);
    }
    // A second measure must abort, since the allocators have left measure mode. The expected
    // message names that check, not the null graph. The death test runs the call in a child
    // process, so sched can still be freed here.
    EXPECT_DEATH(ggml_backend_sched_init_measure(sched, nullptr), "ggml_tallocr_is_measure\\(sched->tallocs\\[0\\]\\)");
    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
}

// Layers 0 and 1 have their weights on the test backend, layers 2 and 3 on the CPU.
TEST(sched_two_backends, splits_copies_and_results) {
    const std::vector<float> ref = lectern_test::decoder_reference(4, 7);

    lectern_test::TestBackend tb;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    // Order is priority: the test backend comes first and the CPU last, as the fallback.
    ggml_backend_t backends[2] = {&tb.backend, cpu};

    // the same seeded tensors, placed in two buffers: weights of the first half on the test backend
    DecoderWeights on_test(4, 7, &tb.backend, true);
    DecoderWeights on_cpu(4, 7, cpu, true);
    DecoderWeights mixed(4, 7, cpu, false);  // its x and pos: a CPU buffer of any usage
    // Layers 0 and 1 come from the first set, 2 and 3 from the second. All sets use seed 7, so the
    // mixed model must still give the reference result.
    for (int l = 0; l < 4; ++l) mixed.layers[l] = l < 2 ? on_test.layers[l] : on_cpu.layers[l];

    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 2, 4096);
    {
        GraphCtx g;
        ggml_backend_sched_init_measure(sched, mixed.build(g.ctx));
    }
    ASSERT_NE(ggml_backend_sched_get_buffer(sched, &tb.backend), nullptr);
    ASSERT_NE(ggml_backend_sched_get_buffer(sched, cpu), nullptr);
    EXPECT_EQ(ggml_backend_buffer_get_type(ggml_backend_sched_get_buffer(sched, &tb.backend)), &tb.type.buft);

    GraphCtx g;
    ggml_cgraph * gf = mixed.build(g.ctx);
    // Cleared after measuring, so the count checked below comes from the compute call alone.
    tb.nodes_computed = 0;
    ggml_backend_sched_graph_compute(sched, gf);

    // x, pos live in a CPU buffer; layers 0-1 run on the test backend, 2-3 on the CPU
    EXPECT_EQ(ggml_backend_sched_get_n_splits(sched), 2);
    int on_tb = 0, on_cpu_n = 0, copies = 0;
    bool seen_cpu = false;
    for (int i = 0; i < gf->n_nodes; ++i) {
        ggml_tensor * n = gf->nodes[i];
        ggml_backend_t b = ggml_backend_sched_get_node_backend(sched, n);
        // These operations only reinterpret existing memory, so they are left out of the node
        // counts and the order check.
        if (n->op == GGML_OP_RESHAPE || n->op == GGML_OP_PERMUTE || n->op == GGML_OP_VIEW ||
            n->op == GGML_OP_TRANSPOSE) {
            continue;
        }
        if (b == cpu) {
            seen_cpu = true;
            ++on_cpu_n;
        } else {
            EXPECT_EQ(b, &tb.backend);
            // With two splits the order must be a run of test-backend nodes followed by a run of
            // CPU nodes, so none may return to the test backend once the CPU has started.
            EXPECT_FALSE(seen_cpu) << "test-backend node after the CPU split: " << n->name;
            ++on_tb;
        }
        for (int j = 0; j < GGML_MAX_SRC && n->src[j]; ++j) {
            const char * hash = strchr(n->src[j]->name, '#');
            if (!hash) continue;
            ++copies;
            // A copy is named after the backend that reads it, then '#', then the original tensor:
            // "CPU#node_0" splits into "CPU" and "node_0". Its src[0] must lead back to the tensor
            // of that second name.
            const std::string prefix(n->src[j]->name, (size_t) (hash - n->src[j]->name));
            EXPECT_EQ(prefix, ggml_backend_name(b));
            EXPECT_EQ(n->src[j]->src[0] ? std::string(n->src[j]->src[0]->name) : std::string(), std::string(hash + 1));
        }
    }
    EXPECT_GT(on_tb, 0);
    EXPECT_GT(on_cpu_n, 0);
    EXPECT_GT(copies, 0);
    EXPECT_GT(tb.nodes_computed, 0);

    std::vector<float> got = lectern_test::read_f32(gf->nodes[gf->n_nodes - 1]);
    ASSERT_EQ(got.size(), ref.size());
    // Equality of bits across the split also requires that the copies lose nothing and that both
    // backends compute the same arithmetic.
    EXPECT_EQ(0, memcmp(got.data(), ref.data(), ref.size() * sizeof(float)));

    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
}

// Small hand-made graphs over weights in both backends' buffers.
struct sched_small_graphs : testing::Test {
    lectern_test::TestBackend tb;
    ggml_backend_t cpu = nullptr;
    ggml_context * wctx = nullptr;
    ggml_backend_buffer_t tb_buf = nullptr, cpu_buf = nullptr;
    ggml_tensor *a_tb = nullptr, *b_cpu = nullptr, *x = nullptr;
    ggml_backend_sched_t sched = nullptr;

    void SetUp() override {
        cpu = ggml_backend_cpu_init();
        ggml_init_params ip = {1 << 20, nullptr, true};
        wctx = ggml_init(ip);
        // ggml_backend_alloc_ctx_tensors places a whole context in one backend's buffer, so
        // tensors meant for different buffers need separate contexts.
        ggml_context * c2 = ggml_init(ip);
        a_tb = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, 16);
        ggml_set_name(a_tb, "a");
        tb_buf = ggml_backend_alloc_ctx_tensors(wctx, &tb.backend);
        // The weights mark makes the scheduler prefer this buffer's backend for nodes that read
        // the tensor. The buffer of x is left unmarked, so x does not pull its readers to the CPU.
        ggml_backend_buffer_set_usage(tb_buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        b_cpu = ggml_new_tensor_1d(c2, GGML_TYPE_F32, 16);
        ggml_set_name(b_cpu, "b");
        cpu_buf = ggml_backend_alloc_ctx_tensors(c2, cpu);
        ggml_backend_buffer_set_usage(cpu_buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        ctx2 = c2;
        ctx3 = ggml_init(ip);
        x = ggml_new_tensor_1d(ctx3, GGML_TYPE_F32, 16);  // an input: not weights
        ggml_set_name(x, "x");
        x_buf = ggml_backend_alloc_ctx_tensors(ctx3, cpu);
        std::vector<float> v(16);
        for (int i = 0; i < 16; ++i) v[i] = (float) i;
        // 64 bytes are 16 floats of 4 bytes. After SetUp a holds 0 to 15, b holds 2 and x holds 1
        // throughout.
        ggml_backend_tensor_set(a_tb, v.data(), 0, 64);
        for (int i = 0; i < 16; ++i) v[i] = 2.0f;
        ggml_backend_tensor_set(b_cpu, v.data(), 0, 64);
        for (int i = 0; i < 16; ++i) v[i] = 1.0f;
        ggml_backend_tensor_set(x, v.data(), 0, 64);
        ggml_backend_t backends[2] = {&tb.backend, cpu};
        sched = ggml_backend_sched_new(backends, nullptr, 2, 1024);
    }
    void TearDown() override {
        // The scheduler goes first because it refers to the backends, and the CPU backend goes
        // last, after the buffers that were allocated from it.
        ggml_backend_sched_free(sched);
        ggml_backend_buffer_free(tb_buf);
        ggml_backend_buffer_free(cpu_buf);
        ggml_free(wctx);
        ggml_free(ctx2);
        ggml_backend_buffer_free(x_buf);
        ggml_free(ctx3);
        ggml_backend_free(cpu);
    }
    ggml_context * ctx2 = nullptr;
    ggml_context * ctx3 = nullptr;
    ggml_backend_buffer_t x_buf = nullptr;

    // x*a on the test backend, *b on the CPU, +a back on the test backend, *b on the CPU
    ggml_cgraph * alternating(ggml_context * g) {
        ggml_cgraph * gf = ggml_new_graph_custom(g, 64, false);
        ggml_tensor * t = ggml_mul(g, x, a_tb);
        t = ggml_mul(g, t, b_cpu);
        t = ggml_add(g, t, a_tb);
        t = ggml_mul(g, t, b_cpu);
        // Expanding the graph names the unnamed results node_0 to node_3 in order of computation.
        // The copy names and the callback log checked in the tests depend on this.
        ggml_build_forward_expand(gf, t);
        return gf;
    }
};

TEST_F(sched_small_graphs, alternating_splits_share_one_copy_per_backend) {
    {
        GraphCtx g;
        ggml_backend_sched_init_measure(sched, alternating(g.ctx));
    }
    GraphCtx g;
    ggml_cgraph * gf = alternating(g.ctx);
    ggml_backend_sched_graph_compute(sched, gf);
    ASSERT_EQ(gf->n_nodes, 4);
    // Neighbouring nodes read weights from different backends, so each of the four nodes forms its
    // own split.
    EXPECT_EQ(ggml_backend_sched_get_n_splits(sched), 4);
    // node 0 reads x from a CPU buffer through a copy named after the test backend
    EXPECT_STREQ(gf->nodes[0]->src[0]->name, "TESTB#x");
    // nodes 1 and 3 read the previous result through copies to the CPU
    EXPECT_STREQ(gf->nodes[1]->src[0]->name, "CPU#node_0");
    EXPECT_EQ(gf->nodes[1]->src[1], b_cpu);
    EXPECT_EQ(gf->nodes[2]->src[1], a_tb);  // no copy: the weights are the test backend's
    EXPECT_STREQ(gf->nodes[3]->src[0]->name, "CPU#node_2");
    std::vector<float> got = lectern_test::read_f32(gf->nodes[3]);
    // For i = 5 the steps give 5, 10, 15 and 30. The values are small whole numbers, so exact
    // float comparison is sound.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], ((float) i * 1.0f * 2.0f + (float) i) * 2.0f);
}

// A node its backend cannot run goes to the next backend that can, and its operands follow it.
TEST_F(sched_small_graphs, a_node_its_backend_refuses_runs_on_the_next_backend) {
    // The replacement must be in place before measuring, so that both passes assign nodes alike.
    // It changes only this fixture's backend object, and gtest builds a new fixture for each test.
    tb.backend.iface.supports_op = [](ggml_backend_t, const ggml_tensor * op) { return op->op != GGML_OP_ADD; };
    {
        GraphCtx g;
        ggml_backend_sched_init_measure(sched, alternating(g.ctx));
    }
    GraphCtx g;
    ggml_cgraph * gf = alternating(g.ctx);
    ggml_backend_sched_graph_compute(sched, gf);
    ASSERT_EQ(gf->n_nodes, 4);
    EXPECT_EQ(ggml_backend_sched_get_node_backend(sched, gf->nodes[0]), &tb.backend);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(ggml_backend_sched_get_node_backend(sched, gf->nodes[i]), cpu) << i;
    // Node 2 is the ADD that was refused. Once it moves to the CPU, nodes 1 to 3 form one unbroken
    // CPU split after node 0.
    EXPECT_EQ(ggml_backend_sched_get_n_splits(sched), 2);
    EXPECT_STREQ(gf->nodes[2]->src[1]->name, "CPU#a");  // the weight comes over to the CPU
    std::vector<float> got = lectern_test::read_f32(gf->nodes[3]);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], ((float) i * 1.0f * 2.0f + (float) i) * 2.0f);
}

TEST_F(sched_small_graphs, a_foreign_tensor_read_by_two_splits_is_copied_once) {
    GraphCtx g;
    // x (CPU) is read by two test-backend splits separated by a CPU split
    auto build = [&](ggml_context * c) {
        ggml_cgraph * gf = ggml_new_graph_custom(c, 64, false);
        ggml_tensor * t = ggml_mul(c, x, a_tb);  // test backend
        t = ggml_mul(c, t, b_cpu);               // CPU
        t = ggml_add(c, a_tb, t);                // test backend
        t = ggml_add(c, t, x);                   // still the test backend: x again
        ggml_build_forward_expand(gf, t);
        return gf;
    };
    {
        GraphCtx m;
        ggml_backend_sched_init_measure(sched, build(m.ctx));
    }
    ggml_cgraph * gf = build(g.ctx);
    ggml_backend_sched_graph_compute(sched, gf);
    // The splits are node 0, node 1, and nodes 2 and 3 together.
    EXPECT_EQ(ggml_backend_sched_get_n_splits(sched), 3);
    EXPECT_STREQ(gf->nodes[0]->src[0]->name, "TESTB#x");
    // The pointers are compared, not the names, so a second copy with the same name would fail.
    EXPECT_EQ(gf->nodes[3]->src[1], gf->nodes[0]->src[0]);  // the same copy
    std::vector<float> got = lectern_test::read_f32(gf->nodes[3]);
    // For i = 5 the steps are 5, 10, 15 and finally 16.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], (float) i + (float) i * 2.0f + 1.0f);
}

TEST_F(sched_small_graphs, caller_assignment_survives_into_the_split_pass) {
    {
        // measured with the same assignment, so the compute buffers fit it
        GraphCtx m;
        ggml_cgraph * gm = alternating(m.ctx);
        ggml_backend_sched_set_node_backend(sched, gm->nodes[1], &tb.backend);
        ggml_backend_sched_init_measure(sched, gm);
    }
    GraphCtx g;
    ggml_cgraph * gf = alternating(g.ctx);
    // The reset clears what measuring left behind. It must come before the assignment, which it
    // would otherwise erase.
    ggml_backend_sched_reset(sched);
    ggml_backend_sched_set_node_backend(sched, gf->nodes[1], &tb.backend);
    EXPECT_EQ(ggml_backend_sched_get_node_backend(sched, gf->nodes[1]), &tb.backend);
    ggml_backend_sched_graph_compute(sched, gf);
    EXPECT_EQ(ggml_backend_sched_get_node_backend(sched, gf->nodes[1]), &tb.backend);
    EXPECT_STREQ(gf->nodes[1]->src[1]->name, "TESTB#b");
    // Node 1 would normally follow b to the CPU. Pinned to the test backend, it joins nodes 0 and
    // 2 in one split, and only node 3 stays on the CPU.
    EXPECT_EQ(ggml_backend_sched_get_n_splits(sched), 2);
    std::vector<float> got = lectern_test::read_f32(gf->nodes[3]);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], ((float) i * 2.0f + (float) i) * 2.0f);

    // This is a working CPU backend, but not one the scheduler was created with. Backends are
    // looked up by identity, so being of the same kind is not enough.
    ggml_backend_t stranger = ggml_backend_cpu_init();
    EXPECT_DEATH(ggml_backend_sched_set_node_backend(sched, gf->nodes[0], stranger),
                 "backend_index >= 0 && backend_index < sched->n_backends");
    ggml_backend_free(stranger);
}

struct EvalLog {
    std::vector<std::string> asked, shown;
    int stop_after = -1;  // answer false after this many shown nodes
};

// The scheduler calls this with ask true before a node is computed, to learn whether its result is
// wanted, and with ask false once the result is ready. Answering true to the first call requests
// every node; answering false to the second stops the computation.
bool eval_cb(ggml_tensor * t, bool ask, void * ud) {
    EvalLog * log = static_cast<EvalLog *>(ud);
    if (ask) {
        log->asked.push_back(t->name);
        return true;
    }
    log->shown.push_back(t->name);
    // The current node is already in the list when the sizes are compared. With stop_after = 3 the
    // answers are true, true, false, so the third node is the last one shown.
    return log->stop_after < 0 || (int) log->shown.size() < log->stop_after;
}

TEST_F(sched_small_graphs, observation_callback_sees_and_stops_splits) {
    {
        GraphCtx m;
        ggml_backend_sched_init_measure(sched, alternating(m.ctx));
    }
    {
        GraphCtx g;
        ggml_cgraph * gf = alternating(g.ctx);
        EvalLog log;
        // The scheduler keeps the address of log, so log must stay alive for as long as a compute
        // can call back.
        ggml_backend_sched_set_eval_callback(sched, eval_cb, &log);
        ggml_backend_sched_graph_compute(sched, gf);
        EXPECT_EQ(log.shown, (std::vector<std::string>{"node_0", "node_1", "node_2", "node_3"}));
        std::vector<float> got = lectern_test::read_f32(gf->nodes[3]);
        EXPECT_EQ(got[5], (5.0f * 2.0f + 5.0f) * 2.0f);
    }
    {
        // one split of four nodes on the CPU: stop after the third
        GraphCtx g;
        ggml_cgraph * gf = ggml_new_graph_custom(g.ctx, 64, false);
        ggml_tensor * t = x;
        // Starting from 1, the four products are 2, 4, 8 and 16. They all read b, so they share
        // one CPU split.
        for (int i = 0; i < 4; ++i) t = ggml_mul(g.ctx, t, b_cpu);
        ggml_build_forward_expand(gf, t);
        EvalLog log;
        log.stop_after = 3;
        ggml_backend_sched_set_eval_callback(sched, eval_cb, &log);
        // Clears the assignments of the previous block's graph before a different graph is
        // computed.
        ggml_backend_sched_reset(sched);
        ggml_backend_sched_graph_compute(sched, gf);
        EXPECT_EQ(ggml_backend_sched_get_n_splits(sched), 1);
        EXPECT_EQ(log.shown.size(), 3u);
        // Node 2 still holds 8, which shows that its result was finished before the stop. Had node
        // 3 run, it could have reused that memory.
        EXPECT_EQ(lectern_test::read_f32(gf->nodes[2])[0], 8.0f);
    }
    // Both logs have gone out of scope, so the callback and its data pointer are removed before
    // the scheduler is used again.
    ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
}

TEST(sched_cpu, graph_of_views_only_runs_on_the_lowest_backend) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    lectern_test::TestBackend tb;
    ggml_backend_t backends[2] = {&tb.backend, cpu};
    ggml_init_params ip = {1 << 16, nullptr, true};
    ggml_context * wctx = ggml_init(ip);
    ggml_tensor * a = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, 4, 4);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(wctx, cpu);
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 2, 256);
    GraphCtx g;
    ggml_cgraph * gf = ggml_new_graph_custom(g.ctx, 16, false);
    // The reshape turns 4x4 into 8x2 and the transpose gives 2x8. Both are views of the same 16
    // values, so no node needs memory or computation.
    ggml_build_forward_expand(gf, ggml_transpose(g.ctx, ggml_reshape_2d(g.ctx, a, 8, 2)));
    ggml_backend_sched_init_measure(sched, gf);
    GraphCtx g2;
    ggml_cgraph * gf2 = ggml_new_graph_custom(g2.ctx, 16, false);
    ggml_build_forward_expand(gf2, ggml_transpose(g2.ctx, ggml_reshape_2d(g2.ctx, a, 8, 2)));
    ggml_backend_sched_graph_compute(sched, gf2);
    EXPECT_EQ(ggml_backend_sched_get_n_splits(sched), 1);
    // The final view must point at the original data, which shows that nothing was copied or given
    // new storage.
    EXPECT_EQ(gf2->nodes[1]->data, a->data);
    ggml_backend_sched_free(sched);
    ggml_backend_buffer_free(buf);
    ggml_free(wctx);
    ggml_backend_free(cpu);
}

TEST(sched_cpu, failed_compute_buffer_is_reported) {
    lectern_test::TestBackend tb;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_t backends[2] = {&tb.backend, cpu};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 2, 256);
    ASSERT_NE(sched, nullptr);
    // Set after the scheduler is created, so the refusal hits the buffer request made while
    // measuring.
    tb.type.allow_allocs = 0;  // the measured buffer can't be had
    ggml_init_params ip = {1 << 16, nullptr, true};
    ggml_context * wctx = ggml_init(ip);
    ggml_tensor * a = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, 4);
    // The operand lives on the CPU, so the test backend's refusal does not affect it.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(wctx, cpu);
    GraphCtx g;
    ggml_cgraph * gf = ggml_new_graph_custom(g.ctx, 16, false);
    ggml_build_forward_expand(gf, ggml_sqr(g.ctx, a));
    // Only the measuring call is captured, so the text searched below cannot come from the setup.
    testing::internal::CaptureStderr();
    ggml_backend_sched_init_measure(sched, gf);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("failed to allocate a TESTB compute buffer"), std::string::npos) << err;
    EXPECT_EQ(ggml_backend_sched_get_buffer(sched, &tb.backend), nullptr);
    // One backend's failed allocation must not stop the other from getting its buffer. The failed
    // one is reported as null, so callers have to check the buffer before they compute.
    EXPECT_NE(ggml_backend_sched_get_buffer(sched, cpu), nullptr);
    ggml_backend_sched_free(sched);
    ggml_backend_buffer_free(buf);
    ggml_free(wctx);
    ggml_backend_free(cpu);
}

}  // namespace
