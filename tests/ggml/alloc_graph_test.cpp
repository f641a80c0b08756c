// Graph allocator: in-place reuse rules, release after the last reader, parse sequences, and a
// randomized check that no two live tensors share memory and results equal a direct compute.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace {

// Leaves in a CPU buffer of their own; graphs built in a no-alloc context.
struct Graphs {
    // Holds the leaves only, so that placing this context's tensors in wbuf leaves the graph nodes
    // alone.
    ggml_context * wctx = nullptr;
    // Holds the operation nodes and the graph objects. With no_alloc set, the nodes have no data
    // until a test runs an allocator over them.
    ggml_context * gctx = nullptr;
    ggml_backend_buffer_t wbuf = nullptr;
    std::vector<ggml_tensor *> leaves;

    explicit Graphs(int n_leaves, int64_t ne0 = 16, int64_t ne1 = 1) {
        ggml_init_params ip = {1 << 20, nullptr, true};
        wctx = ggml_init(ip);
        gctx = ggml_init(ip);
        for (int i = 0; i < n_leaves; ++i) {
            ggml_tensor * t = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, ne0, ne1);
            ggml_format_name(t, "leaf%d", i);
            leaves.push_back(t);
        }
        wbuf = ggml_backend_alloc_ctx_tensors_from_buft(wctx, ggml_backend_cpu_buffer_type());
        for (int i = 0; i < n_leaves; ++i) {
            std::vector<float> v(ne0 * ne1);
            // The values depend only on k and i, so two Graphs of the same shape start from equal
            // inputs. They are multiples of 0.25 from -1.0 to 1.5: k = 2 in leaf 1 gives (14 + 3)
            // % 11 = 6, so 0.5.
            for (size_t k = 0; k < v.size(); ++k) v[k] = 0.25f * (float) ((k * 7 + i * 3) % 11) - 1.0f;
            ggml_backend_tensor_set(leaves[i], v.data(), 0, v.size() * sizeof(float));
        }
    }
    // The contexts hold only tensor descriptions, so the leaves' memory has to be released
    // separately.
    ~Graphs() {
        ggml_backend_buffer_free(wbuf);
        ggml_free(wctx);
        ggml_free(gctx);
    }
    ggml_cgraph * graph(ggml_tensor * out) {
        // Room for 256 nodes and no gradients. The graph lives in gctx and goes away with it.
        ggml_cgraph * gf = ggml_new_graph_custom(gctx, 256, false);
        ggml_build_forward_expand(gf, out);
        return gf;
    }
};

// Follows one 64-byte block through four nodes: c is placed, d takes it over in place, f has to go
// elsewhere because it reads d, and h gets the block back. Both reductions lack an in-place form,
// so h cannot simply sit on f.
TEST(alloc_gallocr, result_overwrites_its_only_reader_source) {
    Graphs g(3);
    ggml_tensor *a = g.leaves[0], *b = g.leaves[1], *e = g.leaves[2];
    ggml_tensor * c = ggml_add(g.gctx, a, b);
    ggml_tensor * d = ggml_mul(g.gctx, c, e);
    ggml_tensor * f = ggml_sum_rows(g.gctx, d);  // d's reader; no in-place form
    ggml_tensor * h = ggml_sum_rows(g.gctx, f);
    ggml_cgraph * gf = g.graph(h);

    // A measuring allocator hands out addresses with no memory behind them. That is enough here,
    // since the test compares pointers and computes nothing.
    ggml_tallocr_t talloc = ggml_tallocr_new_measure(64);
    ggml_gallocr_t galloc = ggml_gallocr_new();
    ggml_gallocr_alloc_graph(galloc, talloc, gf);
    // Reuse is recorded as a view: d's view_src becomes c, although ggml_mul created d as a tensor
    // of its own.
    EXPECT_EQ(d->view_src, c);
    EXPECT_EQ(d->data, c->data);
    // c's memory is still d's while d's reader is placed ...
    EXPECT_NE(f->data, c->data);
    // ... and free again for the node after it
    EXPECT_EQ(h->data, c->data);
    // weights were never placed or released here
    EXPECT_EQ(a->buffer, g.wbuf);
    ggml_gallocr_free(galloc);
    ggml_tallocr_free(talloc);
}

// Each variant builds c = a + b and then a node that might take over c's memory. The variants
// differ in one condition at a time, so a changed result points at the rule that moved.
TEST(alloc_gallocr, in_place_reuse_rules) {
    struct Case {
        const char * what;
        int variant;
        bool in_place;
    } cases[] = {
        {"only reader", 0, true},
        {"two readers", 1, false},
        {"view at offset 0 of a dead tensor", 2, true},
        {"view at a non-zero offset", 3, false},
        {"different layout", 4, false},
        {"op without an in-place form", 5, false},
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.what);
        Graphs g(2, 32);
        ggml_tensor *a = g.leaves[0], *b = g.leaves[1];
        ggml_tensor * c = ggml_add(g.gctx, a, b);
        ggml_tensor * src = c;
        ggml_tensor * node = nullptr;
        ggml_tensor * out = nullptr;
        switch (k.variant) {
            case 0: node = ggml_sqr(g.gctx, c); out = node; break;
            // The final add reads c after node is written, so writing node over c would destroy an
            // operand that is still needed.
            case 1: node = ggml_sqr(g.gctx, c); out = ggml_add(g.gctx, node, c); break;
            // The view is c's only reader and starts at c's first byte, so reuse passes through
            // it, and node's view_src must be c itself and not the view.
            case 2: src = ggml_view_1d(g.gctx, c, 32, 0); node = ggml_sqr(g.gctx, src); out = node; break;
            // Elements 16 to 31: the offset of 64 bytes is 16 floats, so the data node reads does
            // not begin where c begins.
            case 3: src = ggml_view_1d(g.gctx, c, 16, 64); node = ggml_sqr(g.gctx, src); out = node; break;
            // The transposed source is 2 x 16 with a stride of 64 bytes between neighbours in a
            // row, while the new node is packed with 4. Writing packed over the strided source
            // would overwrite elements not yet read.
            case 4: src = ggml_reshape_2d(g.gctx, c, 16, 2); node = ggml_sqr(g.gctx, ggml_transpose(g.gctx, src)); out = node; break;
            case 5: node = ggml_cont(g.gctx, c); out = node; break;
        }
        ggml_cgraph * gf = g.graph(out);
        ggml_tallocr_t talloc = ggml_tallocr_new_measure(32);
        ggml_gallocr_t galloc = ggml_gallocr_new();
        ggml_gallocr_alloc_graph(galloc, talloc, gf);
        // Both the view link and the address are checked. Where reuse is refused, c is still live
        // while node is placed, so the addresses must differ too.
        EXPECT_EQ(node->view_src == c, k.in_place);
        EXPECT_EQ(node->data == c->data, k.in_place);
        ggml_gallocr_free(galloc);
        ggml_tallocr_free(talloc);
    }
}

// In a parse sequence the numbers are node indices and -1 is a barrier. The nodes are copies
// without an in-place form, so a shared address can only come from memory that was released and
// handed out again.
TEST(alloc_gallocr, parse_sequence_releases_only_at_barriers) {
    for (int barrier_first : {1, 0}) {
        Graphs g(1);
        ggml_tensor * n0 = ggml_cont(g.gctx, g.leaves[0]);
        ggml_tensor * n1 = ggml_cont(g.gctx, n0);
        ggml_tensor * n2 = ggml_cont(g.gctx, n1);
        ggml_cgraph * gf = g.graph(n2);
        ggml_tallocr_t talloc = ggml_tallocr_new_measure(64);
        ggml_gallocr_t galloc = ggml_gallocr_new();
        // The barrier stands before node 2, so n0 is already released when n2 is placed, and n2
        // gets its block.
        const int seq_a[] = {0, 1, -1, 2};
        // The same nodes with the barrier last: n0 is still held when n2 is placed.
        const int seq_b[] = {0, 1, 2, -1};
        // Has to be set before the graph is allocated. The length of 4 counts the barrier as well
        // as the three nodes.
        ggml_gallocr_set_parse_seq(galloc, barrier_first ? seq_a : seq_b, 4);
        ggml_gallocr_alloc_graph(galloc, talloc, gf);
        EXPECT_NE(n1->data, n0->data);
        // at the barrier n0 (read only by n1) returns to the free list
        EXPECT_EQ(n2->data == n0->data, barrier_first == 1) << barrier_first;
        ggml_gallocr_free(galloc);
        ggml_tallocr_free(talloc);
    }
}

// Random graphs of same-shape element-wise operations, views and reductions.
struct RandomGraph {
    std::vector<ggml_tensor *> nodes_made;
    ggml_tensor * out = nullptr;

    // The seed fixes the whole graph, so building twice with the same seed gives the same
    // operations over different leaves. The random test relies on this to compare two runs.
    RandomGraph(ggml_context * ctx, const std::vector<ggml_tensor *> & leaves, uint64_t seed, int n_ops) {
        std::mt19937_64 rng(seed);
        std::vector<ggml_tensor *> pool = leaves;  // shape [16, 4]
        // Picks a leaf or any earlier result, with repeats allowed. That yields tensors with
        // several readers and operations that read the same tensor twice.
        auto pick = [&]() { return pool[rng() % pool.size()]; };
        for (int i = 0; i < n_ops; ++i) {
            ggml_tensor * t = nullptr;
            switch (rng() % 9) {
                case 0: t = ggml_add(ctx, pick(), pick()); break;
                case 1: t = ggml_mul(ctx, pick(), pick()); break;
                case 2: t = ggml_sub(ctx, pick(), pick()); break;
                case 3: t = ggml_sqr(ctx, pick()); break;
                case 4: t = ggml_scale(ctx, pick(), 0.5f); break;
                case 5: t = ggml_silu(ctx, pick()); break;
                case 6: t = ggml_soft_max(ctx, pick()); break;
                // Transposing twice with a copy after each brings the shape back to [16, 4], which
                // the pool needs, and adds views and extra nodes on the way.
                case 7: t = ggml_cont(ctx, ggml_transpose(ctx, ggml_cont(ctx, ggml_transpose(ctx, pick())))); break;
                case 8: {
                    // a reshaped view read by an in-place-capable node
                    ggml_tensor * r = ggml_reshape_2d(ctx, pick(), 32, 2);
                    // Back to 16 x 4 for the pool. What enters the pool is a view, so later nodes
                    // reach the norm's memory indirectly.
                    t = ggml_reshape_2d(ctx, ggml_rms_norm(ctx, r, 1e-5f), 16, 4);
                    break;
                }
            }
            pool.push_back(t);
            nodes_made.push_back(t);
        }
        // the result reads a few late tensors so that several stay live to the end
        out = pool.back();
        // Draws from the last six pool entries. With 4 leaves and 30 operations these are indices
        // 28 to 33, so all are operation results.
        for (int i = 0; i < 3; ++i) out = ggml_add(ctx, out, pool[pool.size() - 1 - (rng() % 6)]);
    }
};

// The tensor that owns the memory. One step is enough because view_src names the owner, also for a
// node placed in place through a view.
ggml_tensor * root(ggml_tensor * t) { return t->view_src ? t->view_src : t; }

// The ranges are half-open, so blocks that merely touch do not overlap: for [0, 64) and [64, 128)
// the second test, 64 < 64, fails.
bool overlap(const ggml_tensor * x, const ggml_tensor * y) {
    const char * xb = (const char *) x->data;
    const char * yb = (const char *) y->data;
    return xb < yb + ggml_nbytes(y) && yb < xb + ggml_nbytes(x);
}

TEST(alloc_gallocr, random_graphs_never_overlap_live_tensors) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        // reference: the same graph computed in an allocating context
        std::vector<float> ref;
        {
            // Here no_alloc is false, so a new non-view tensor gets memory of its own and nothing
            // is reused. This makes the result a reference for the allocator.
            ggml_init_params ip = {4 << 20, nullptr, false};
            ggml_context * ctx = ggml_init(ip);
            Graphs src(4, 16, 4);
            std::vector<ggml_tensor *> leaves;
            for (ggml_tensor * l : src.leaves) {
                // Duplicates type and shape only; the values are fetched from the leaf on the next
                // line.
                ggml_tensor * c = ggml_dup_tensor(ctx, l);
                ggml_backend_tensor_get(l, c->data, 0, ggml_nbytes(l));
                leaves.push_back(c);
            }
            RandomGraph rg(ctx, leaves, seed, 30);
            ggml_cgraph * gf = ggml_new_graph_custom(ctx, 1024, false);
            ggml_build_forward_expand(gf, rg.out);
            ggml_graph_compute_with_ctx(ctx, gf, 2);
            // Copied out because the data goes away with the context.
            ref.assign((float *) rg.out->data, (float *) rg.out->data + ggml_nelements(rg.out));
            ggml_free(ctx);
        }

        Graphs g(4, 16, 4);
        RandomGraph rg(g.gctx, g.leaves, seed, 30);
        ggml_cgraph * gf = ggml_new_graph_custom(g.gctx, 1024, false);
        ggml_build_forward_expand(gf, rg.out);
        // Real memory this time, since the graph is computed after it has been placed.
        ggml_tallocr_t talloc = ggml_tallocr_new_from_backend(cpu, 1 << 20);
        ggml_gallocr_t galloc = ggml_gallocr_new();
        const size_t used = ggml_gallocr_alloc_graph(galloc, talloc, gf);
        EXPECT_GT(used, 0u);

        // last reader of every tensor
        std::vector<int> last_read(gf->n_nodes, -1);
        // Gives -1 for leaves, which are not among the graph's nodes and so are left out of the
        // lifetime check.
        auto index_of = [&](ggml_tensor * t) {
            for (int i = 0; i < gf->n_nodes; ++i) {
                if (gf->nodes[i] == t) return i;
            }
            return -1;
        };
        for (int i = 0; i < gf->n_nodes; ++i) {
            for (int j = 0; j < GGML_MAX_SRC && gf->nodes[i]->src[j]; ++j) {
                int k = index_of(gf->nodes[i]->src[j]);
                // Readers are visited in ascending order, so the last write leaves the highest
                // index.
                if (k >= 0) last_read[k] = i;
            }
        }
        // The output is the last node and has no reader. An index one past the end counts as read
        // later for all nodes.
        last_read[gf->n_nodes - 1] = gf->n_nodes;  // the output stays
        for (int i = 0; i < gf->n_nodes; ++i) {
            ggml_tensor * n = gf->nodes[i];
            ASSERT_NE(n->data, nullptr);
            const bool writes = !(n->op == GGML_OP_RESHAPE || n->op == GGML_OP_VIEW || n->op == GGML_OP_PERMUTE ||
                                  n->op == GGML_OP_TRANSPOSE);
            // These operations only describe memory of another tensor. They are skipped as writers
            // but still count as t below, so a live view protects the memory it looks into.
            if (!writes) continue;
            for (int k = 0; k < i; ++k) {
                ggml_tensor * t = gf->nodes[k];
                if (last_read[k] < i) continue;  // dead before n is written
                if (last_read[k] > i) {
                    // still read later: never the memory n writes
                    EXPECT_NE(root(t), root(n)) << n->name << " writes over " << t->name << ", read later";
                }
                if (root(t) == root(n)) continue;  // n written in place over its last reader t
                // Reached when t is live and has another owner. This includes t whose last reader
                // is n: unless n took over the memory entirely, its output must stay clear of what
                // it is reading.
                EXPECT_FALSE(overlap(root(n), root(t))) << n->name << " overlaps live " << t->name;
            }
        }

        ggml_cplan plan = ggml_graph_plan(gf, 3);
        // The caller provides the scratch memory, and it has to live until the compute returns.
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        ggml_graph_compute(gf, &plan);
        std::vector<float> got((float *) rg.out->data, (float *) rg.out->data + ggml_nelements(rg.out));
        ASSERT_EQ(got.size(), ref.size());
        // Compares bytes, so the result must match exactly although the reference ran with 2
        // threads and this run with 3.
        EXPECT_EQ(0, memcmp(got.data(), ref.data(), ref.size() * sizeof(float)));

        ggml_gallocr_free(galloc);
        ggml_tallocr_free(talloc);
    }
    ggml_backend_free(cpu);
}

// The older interface works in two passes: a measuring allocator reports the size needed, then a
// second one places an equal graph in memory of that size.
TEST(alloc_allocr, legacy_pair_measures_then_places) {
    Graphs g(2);
    ggml_tensor * c = ggml_add(g.gctx, g.leaves[0], g.leaves[1]);
    ggml_tensor * d = ggml_sum_rows(g.gctx, c);
    ggml_cgraph * gf = g.graph(d);
    ggml_allocr_t m = ggml_allocr_new_measure(32);
    EXPECT_TRUE(ggml_allocr_is_measure(m));
    const size_t need = ggml_allocr_alloc_graph(m, gf);
    // c takes 64 bytes, and d's 4 bytes round up to 32 while c is still live. A tenth in integer
    // division adds 9, which makes 105.
    EXPECT_EQ(need, 64u + 32u + (96u / 10u));
    ggml_allocr_free(m);

    // The vector may start at an unaligned address, and the extra 32 bytes cover what is lost in
    // rounding up.
    std::vector<uint8_t> mem(need + 32);
    // A fresh graph, so that the second pass starts from tensors that have not been placed yet.
    Graphs g2(2);
    ggml_tensor * c2 = ggml_add(g2.gctx, g2.leaves[0], g2.leaves[1]);
    ggml_tensor * d2 = ggml_sum_rows(g2.gctx, c2);
    ggml_cgraph * gf2 = g2.graph(d2);
    ggml_allocr_t a = ggml_allocr_new(mem.data(), mem.size(), 32);
    ggml_allocr_alloc_graph(a, gf2);
    EXPECT_GE((uint8_t *) c2->data, mem.data());
    EXPECT_LE((uint8_t *) d2->data + 4, mem.data() + mem.size());
    // The allocator's buffer wraps the caller's memory and reports its unrounded start.
    EXPECT_EQ(ggml_backend_buffer_get_base(ggml_allocr_get_buffer(a)), mem.data());
    ggml_allocr_free(a);
}

}  // namespace
