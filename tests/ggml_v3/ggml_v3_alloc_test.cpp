// The v3 graph allocator: offsets and the peak, the aligned start of a buffer, best fit with its
// tie rule, merging on release, the fixed limits, in-place reuse (ADD over MUL, CONT), views,
// reset, the measuring allocator and the parse sequence with its barriers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ggml_v3-alloc.h"
#include "otherarch/ggml_v3/alloc-impl.h"

namespace {

struct Blocks {
    std::vector<std::pair<size_t, size_t>> v;  // (offset from base, size)
    bool operator==(const Blocks & o) const { return v == o.v; }
};

Blocks blocks_of(const ggml_v3_allocr * a, const void * base) {
    Blocks b;
    for (int i = 0; i < ggml_v3_allocr_n_free_blocks(a); ++i) {
        void * addr;
        size_t size;
        ggml_v3_allocr_free_block(a, i, &addr, &size);
        b.v.push_back({(size_t)(static_cast<char *>(addr) - static_cast<const char *>(base)), size});
    }
    return b;
}

// Tensors without data, for the allocator to place.
struct Graph {
    ggml_v3_context * ctx = ggml_v3_init({1 << 20, nullptr, true});
    ~Graph() { ggml_v3_free(ctx); }
    ggml_v3_tensor * bytes(int64_t n) { return ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I8, n); }
    ggml_v3_tensor * f32(int64_t n) { return ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, n); }
    // A tensor whose data lies outside any allocator, like a weight.
    ggml_v3_tensor * outside(int64_t n) {
        ggml_v3_tensor * t = f32(n);
        storage.emplace_back(n);
        t->data = storage.back().data();
        return t;
    }
    std::vector<std::vector<float>> storage;
};

struct alignas(64) Buffer {
    uint8_t b[4096];
};

size_t off(const ggml_v3_tensor * t, const void * base) {
    return (size_t)(static_cast<const char *>(t->data) - static_cast<const char *>(base));
}

TEST(V3Allocr, OffsetsAreAlignedAndThePeakFollowsTheEnd) {
    static Buffer buf;
    ggml_v3_allocr * a = ggml_v3_allocr_new(buf.b, 1024, 32);
    EXPECT_FALSE(ggml_v3_allocr_is_measure(a));
    Graph g;
    ggml_v3_tensor * t100 = g.bytes(100);
    ggml_v3_tensor * t50 = g.bytes(50);
    ggml_v3_allocr_alloc(a, t100);
    ggml_v3_allocr_alloc(a, t50);
    EXPECT_EQ(off(t100, buf.b), 0u);
    EXPECT_EQ(off(t50, buf.b), 128u);
    EXPECT_EQ(ggml_v3_allocr_max_size(a), 192u);
    EXPECT_EQ(blocks_of(a, buf.b).v, (std::vector<std::pair<size_t, size_t>>{{192, 1024 - 192}}));
    ggml_v3_allocr_reset(a);
    EXPECT_EQ(ggml_v3_allocr_max_size(a), 192u);  // the peak outlives a reset
    EXPECT_EQ(blocks_of(a, buf.b).v, (std::vector<std::pair<size_t, size_t>>{{0, 1024}}));
    ggml_v3_allocr_free(a);
}

TEST(V3Allocr, AMisalignedBufferStartsAtItsFirstAlignedByte) {
    static Buffer buf;
    ggml_v3_allocr * a = ggml_v3_allocr_new(buf.b + 8, 1000, 32);
    EXPECT_EQ(blocks_of(a, buf.b + 8).v, (std::vector<std::pair<size_t, size_t>>{{24, 1000 - 24}}));
    Graph g;
    ggml_v3_tensor * t = g.bytes(10);
    ggml_v3_allocr_alloc(a, t);
    EXPECT_EQ(off(t, buf.b), 32u);
    EXPECT_EQ(ggml_v3_allocr_max_size(a), 24u + 32u);
    ggml_v3_allocr_free(a);
}

// Free ranges of 64 bytes at 0 and 256 and the open end at 512.
struct Holes {
    Buffer buf;
    ggml_v3_allocr * a = ggml_v3_allocr_new(buf.b, 1024, 32);
    Graph g;
    ggml_v3_tensor * t[4] = {g.bytes(64), g.bytes(192), g.bytes(64), g.bytes(192)};
    Holes() {
        for (ggml_v3_tensor * x : t) ggml_v3_allocr_alloc(a, x);
        ggml_v3_allocr_free_tensor(a, t[0]);
        ggml_v3_allocr_free_tensor(a, t[2]);
    }
    ~Holes() { ggml_v3_allocr_free(a); }
};

TEST(V3Allocr, BestFitTakesTheLaterOfEqualBlocksAndTheEndLast) {
    Holes h;
    EXPECT_EQ(blocks_of(h.a, h.buf.b).v, (std::vector<std::pair<size_t, size_t>>{{0, 64}, {256, 64}, {512, 512}}));
    const size_t want[] = {256, 0, 512, 576};
    for (size_t w : want) {
        ggml_v3_tensor * t = h.g.bytes(64);
        ggml_v3_allocr_alloc(h.a, t);
        EXPECT_EQ(off(t, h.buf.b), w);
    }
    // a request no hole holds goes to the end
    Holes h2;
    ggml_v3_tensor * big = h2.g.bytes(100);
    ggml_v3_allocr_alloc(h2.a, big);
    EXPECT_EQ(off(big, h2.buf.b), 512u);
}

TEST(V3Allocr, ReleasingMergesWithTheFreeNeighbours) {
    struct Case {
        int release;  // tensor released into the holes
        std::vector<std::pair<size_t, size_t>> after;
    };
    const Case cases[] = {
        {1, {{0, 320}, {512, 512}}},   // between the two holes: three blocks become one
        {3, {{0, 64}, {256, 768}}},    // before the end: joins the hole and the end
    };
    for (const Case & c : cases) {
        Holes h;
        ggml_v3_allocr_free_tensor(h.a, h.t[c.release]);
        EXPECT_EQ(blocks_of(h.a, h.buf.b).v, c.after) << "released " << c.release;
    }
    // a tensor outside the buffer is not the allocator's to release
    Holes h;
    Graph g;
    ggml_v3_tensor * w = g.outside(8);
    ggml_v3_allocr_free_tensor(h.a, w);
    EXPECT_EQ(ggml_v3_allocr_n_free_blocks(h.a), 3);
}

TEST(V3AllocrDeath, FixedLimitsStopWithTheV3Assertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string site = "GGML_V3_ASSERT: otherarch/ggml_v3.c:[0-9]+: ";
    EXPECT_DEATH(
        {
            static Buffer buf;
            ggml_v3_allocr * a = ggml_v3_allocr_new(buf.b, 256, 32);
            Graph g;
            ggml_v3_allocr_alloc(a, g.bytes(300));
        },
        "ggml_v3_allocr_alloc: not enough space in the buffer \\(needed 320, largest block available 256\\)\n" + site +
            "!\"not enough space in the buffer\"");
    EXPECT_DEATH(
        {
            std::vector<uint8_t> mem(600 * 32);
            ggml_v3_allocr * a = ggml_v3_allocr_new(mem.data(), mem.size(), 32);
            Graph g;
            std::vector<ggml_v3_tensor *> ts;
            for (int i = 0; i < 520; ++i) {
                ts.push_back(g.bytes(32));
                ggml_v3_allocr_alloc(a, ts.back());
            }
            for (int i = 0; i < 520; i += 2) ggml_v3_allocr_free_tensor(a, ts[i]);
        },
        site + "alloc->n_free_block_v3s < MAX_FREE_BLOCKS && \"out of free blocks\"");
    EXPECT_DEATH(
        {
            ggml_v3_allocr * a = ggml_v3_allocr_new_measure(32);
            std::vector<int> seq(16385, -1);
            ggml_v3_allocr_set_parse_seq(a, seq.data(), (int)seq.size());
        },
        site + "n >= 0 && n <= 16384");
}

TEST(V3Allocr, AnAddTakesOverTheProductItAloneReads) {
    static Buffer buf;
    ggml_v3_allocr * a = ggml_v3_allocr_new(buf.b, 1024, 32);
    Graph g;
    ggml_v3_tensor * x = ggml_v3_mul(g.ctx, g.outside(8), g.outside(8));
    ggml_v3_tensor * y = ggml_v3_add(g.ctx, x, g.outside(8));
    ggml_v3_tensor * z = ggml_v3_scale(g.ctx, y, 2.0f);
    ggml_v3_tensor * u = ggml_v3_add(g.ctx, z, z);  // z read twice: u needs memory of its own
    ggml_v3_cgraph * gr = ggml_v3_new_graph(g.ctx);
    ggml_v3_build_forward_expand(gr, u);
    EXPECT_EQ(ggml_v3_allocr_alloc_graph(a, gr), 64u);
    EXPECT_EQ(off(x, buf.b), 0u);
    EXPECT_EQ(y->data, x->data);
    EXPECT_EQ(z->data, x->data);
    EXPECT_EQ(off(u, buf.b), 32u);
    // x, y and z share one range; it goes back only once u, which reads z twice, is placed
    EXPECT_EQ(blocks_of(a, buf.b).v, (std::vector<std::pair<size_t, size_t>>{{0, 32}, {64, 1024 - 64}}));
    ggml_v3_allocr_free(a);
}

TEST(V3Allocr, ContRunsInPlaceAndViewsTakeTheirSourcesAddress) {
    static Buffer buf;
    ggml_v3_allocr * a = ggml_v3_allocr_new(buf.b, 1024, 32);
    Graph g;
    ggml_v3_tensor * x = ggml_v3_scale(g.ctx, g.outside(16), 0.5f);
    ggml_v3_tensor * c = ggml_v3_cont(g.ctx, x);
    ggml_v3_tensor * v = ggml_v3_view_1d(g.ctx, c, 4, 8 * sizeof(float));
    ggml_v3_tensor * s = ggml_v3_sqr(g.ctx, ggml_v3_cont(g.ctx, ggml_v3_transpose(g.ctx, ggml_v3_reshape_2d(g.ctx, v, 2, 2))));
    ggml_v3_cgraph * gr = ggml_v3_new_graph(g.ctx);
    ggml_v3_build_forward_expand(gr, s);
    ggml_v3_allocr_alloc_graph(a, gr);
    EXPECT_EQ(off(x, buf.b), 0u);
    EXPECT_EQ(c->data, x->data);
    EXPECT_EQ(v->data, static_cast<char *>(c->data) + 32);
    EXPECT_EQ(s->src[0]->op, GGML_V3_OP_CONT);
    // the transposed copy has another layout than its view source, so it needs a block of its own
    EXPECT_EQ(off(s->src[0], buf.b), 64u);
    EXPECT_EQ(s->data, s->src[0]->data);
    EXPECT_EQ(ggml_v3_allocr_max_size(a), 96u);
    ggml_v3_allocr_free(a);
}

// A chain of products whose placement does not depend on where the buffer lies: measured in the
// reserved range and placed in a real buffer, every tensor gets the same offset.
struct Chain {
    Graph g;
    std::vector<ggml_v3_tensor *> nodes;
    ggml_v3_cgraph * gr = nullptr;
    Chain() {
        ggml_v3_tensor * w = g.outside(64 * 64);
        w->ne[0] = 64;
        w->ne[1] = 64;
        w->nb[1] = 64 * sizeof(float);
        w->nb[2] = w->nb[3] = 64 * 64 * sizeof(float);
        ggml_v3_tensor * x = g.outside(64);
        for (int i = 0; i < 6; ++i) {
            x = ggml_v3_mul_mat(g.ctx, w, x);
            x = ggml_v3_add(g.ctx, ggml_v3_scale(g.ctx, x, 0.1f), x);
            nodes.push_back(x);
        }
        gr = ggml_v3_new_graph(g.ctx);
        ggml_v3_build_forward_expand(gr, x);
    }
};

TEST(V3Allocr, MeasuringGivesThePeakAndTheOffsetsOfARealBuffer) {
    ggml_v3_allocr * m = ggml_v3_allocr_new_measure(32);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(ggml_v3_allocr_is_measure(m));
    Chain c1;
    const size_t peak = ggml_v3_allocr_alloc_graph(m, c1.gr);
    EXPECT_EQ(peak, ggml_v3_allocr_max_size(m));
    EXPECT_GT(peak, 0u);
    EXPECT_LE(peak, 3u * 64 * sizeof(float));  // at most three rows live at a time

    std::vector<uint8_t> mem(peak + 32);
    ggml_v3_allocr * r = ggml_v3_allocr_new(mem.data(), mem.size(), 32);
    Chain c2;
    EXPECT_EQ(ggml_v3_allocr_alloc_graph(r, c2.gr), peak + (32 - (uintptr_t)mem.data() % 32) % 32);
    const char * base1 = static_cast<const char *>(c1.gr->nodes[0]->data);
    const char * base2 = static_cast<const char *>(c2.gr->nodes[0]->data);
    for (int i = 0; i < c1.gr->n_nodes; ++i) {
        EXPECT_EQ(static_cast<const char *>(c1.gr->nodes[i]->data) - base1,
                  static_cast<const char *>(c2.gr->nodes[i]->data) - base2)
            << i;
    }
    ggml_v3_allocr_free(r);
    ggml_v3_allocr_free(m);
}

// The chain computed in a buffer placed by a measured allocator gives the bytes of the same chain
// computed in pool memory.
TEST(V3Allocr, AMeasuredBufferComputesWhatThePoolComputes) {
    std::vector<float> w(64 * 64), x0(64);
    for (size_t i = 0; i < w.size(); ++i) w[i] = (float)((i * 37) % 101) / 101.0f - 0.5f;
    for (size_t i = 0; i < x0.size(); ++i) x0[i] = (float)i / 64.0f;
    auto chain = [&](ggml_v3_context * ctx) {
        ggml_v3_tensor * wt = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 64);
        ggml_v3_tensor * x = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 64);
        wt->data = w.data();
        x->data = x0.data();
        for (int i = 0; i < 6; ++i) {
            x = ggml_v3_mul_mat(ctx, wt, x);
            x = ggml_v3_add(ctx, ggml_v3_scale(ctx, x, 0.1f), ggml_v3_soft_max(ctx, x));
        }
        ggml_v3_cgraph * g = ggml_v3_new_graph(ctx);
        ggml_v3_build_forward_expand(g, x);
        return g;
    };

    // in pool memory: every tensor of its own
    ggml_v3_context * pool = ggml_v3_init({1 << 20, nullptr, false});
    ggml_v3_tensor * w_pool = ggml_v3_new_tensor_2d(pool, GGML_V3_TYPE_F32, 64, 64);
    ggml_v3_tensor * x_pool = ggml_v3_new_tensor_1d(pool, GGML_V3_TYPE_F32, 64);
    std::memcpy(w_pool->data, w.data(), w.size() * sizeof(float));
    std::memcpy(x_pool->data, x0.data(), x0.size() * sizeof(float));
    ggml_v3_tensor * xp = x_pool;
    for (int i = 0; i < 6; ++i) {
        xp = ggml_v3_mul_mat(pool, w_pool, xp);
        xp = ggml_v3_add(pool, ggml_v3_scale(pool, xp, 0.1f), ggml_v3_soft_max(pool, xp));
    }
    ggml_v3_cgraph * gp = ggml_v3_new_graph(pool);
    ggml_v3_build_forward_expand(gp, xp);
    ggml_v3_graph_compute_with_ctx(pool, gp, 2);

    Graph m;
    ggml_v3_allocr * measure = ggml_v3_allocr_new_measure(32);
    const size_t need = ggml_v3_allocr_alloc_graph(measure, chain(m.ctx));
    ggml_v3_allocr_free(measure);
    EXPECT_LT(need, 13u * 256u);  // reuse keeps it below one range per node

    Graph r;
    std::vector<uint8_t> mem(need + 32);
    ggml_v3_allocr * real = ggml_v3_allocr_new(mem.data(), mem.size(), 32);
    ggml_v3_cgraph * gr = chain(r.ctx);
    ggml_v3_allocr_alloc_graph(real, gr);
    ggml_v3_context * work = ggml_v3_init({1 << 20, nullptr, false});
    ggml_v3_graph_compute_with_ctx(work, gr, 2);
    const ggml_v3_tensor * out = gr->nodes[gr->n_nodes - 1];
    ASSERT_EQ(ggml_v3_nbytes(out), ggml_v3_nbytes(xp));
    EXPECT_EQ(std::memcmp(out->data, xp->data, ggml_v3_nbytes(out)), 0);
    ggml_v3_free(work);
    ggml_v3_allocr_free(real);
    ggml_v3_free(pool);
}

TEST(V3Allocr, AParseSequenceReleasesAtBarriersOnly) {
    static Buffer buf;
    ggml_v3_allocr * a = ggml_v3_allocr_new(buf.b, 1024, 32);
    Graph g;
    ggml_v3_tensor * p = g.outside(8);
    ggml_v3_tensor * q = g.outside(8);
    ggml_v3_tensor * r = g.outside(8);
    ggml_v3_tensor * t0 = ggml_v3_mul(g.ctx, p, q);
    ggml_v3_tensor * t1 = ggml_v3_mul(g.ctx, p, r);
    ggml_v3_tensor * t3 = ggml_v3_add(g.ctx, t0, t1);
    ggml_v3_tensor * t2 = ggml_v3_mul(g.ctx, q, r);
    ggml_v3_tensor * t4 = ggml_v3_sqr(g.ctx, t2);
    ggml_v3_tensor * t5 = ggml_v3_add(g.ctx, t3, t4);
    ggml_v3_cgraph * gr = ggml_v3_new_graph(g.ctx);
    ggml_v3_build_forward_expand(gr, t5);
    ASSERT_EQ(gr->n_nodes, 6);
    ASSERT_EQ(gr->nodes[3], t2);
    ASSERT_EQ(gr->nodes[4], t4);
    ASSERT_EQ(gr->nodes[5], t5);

    const int seq[] = {3, 4, -1, 5};
    ggml_v3_allocr_set_parse_seq(a, seq, 4);
    ggml_v3_allocr_alloc_graph(a, gr);
    EXPECT_EQ(off(t2, buf.b), 0u);
    EXPECT_EQ(t4->data, t2->data);  // t2's only reader squares it in place
    EXPECT_EQ(t0->data, nullptr);   // nodes 0 and 1 are not in the sequence
    EXPECT_EQ(t1->data, nullptr);
    EXPECT_EQ(off(t3, buf.b), 32u);  // placed as a source of node 5
    EXPECT_EQ(t5->data, t3->data);
    // node 5's sources are never released: t4's range stays taken
    EXPECT_EQ(blocks_of(a, buf.b).v, (std::vector<std::pair<size_t, size_t>>{{64, 1024 - 64}}));

    // without the barrier nothing is released either
    static Buffer buf2;
    ggml_v3_allocr * b = ggml_v3_allocr_new(buf2.b, 1024, 32);
    Graph g2;
    ggml_v3_tensor * x = ggml_v3_scale(g2.ctx, g2.outside(8), 2.0f);
    ggml_v3_tensor * y = ggml_v3_mul(g2.ctx, x, g2.outside(8));
    ggml_v3_tensor * z = ggml_v3_mul(g2.ctx, x, y);
    ggml_v3_cgraph * gr2 = ggml_v3_new_graph(g2.ctx);
    ggml_v3_build_forward_expand(gr2, z);
    const int seq2[] = {0, 1, 2};
    ggml_v3_allocr_set_parse_seq(b, seq2, 3);
    ggml_v3_allocr_alloc_graph(b, gr2);
    EXPECT_EQ(off(x, buf2.b), 0u);
    EXPECT_EQ(off(y, buf2.b), 32u);
    EXPECT_EQ(z->data, y->data);  // y's only reader
    EXPECT_EQ(blocks_of(b, buf2.b).v, (std::vector<std::pair<size_t, size_t>>{{64, 1024 - 64}}));
    ggml_v3_allocr_free(b);
    ggml_v3_allocr_free(a);
}

}  // namespace
