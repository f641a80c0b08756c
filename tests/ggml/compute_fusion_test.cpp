// A single token's attention built by hand, run fused and unfused: more heads than a claim mask
// holds, grouped keys, a query made by a parallel node, and results laid by hand over the query
// the way an allocator may lay them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "compute_util.h"
#include "ggml.h"
#include "ggml/compute.h"
#include "ggml/masked_scores.h"

namespace {

struct attention_case {
    const char * what;
    int64_t n_heads, n_kv_heads, n_kv;
    ggml_type cache;
    // kqv's result placed over the query's memory, one head further on (0: its own memory).
    bool kqv_over_query;
    bool fuses;  // whether the heads share one round
    // The scores marked for the soft-max's mask, which hides the first quarter of the positions
    // (cells dropped from the cache) and the last 100 (room past the sequence): hidden scores may
    // be left at 0, so only the soft-max and what follows it are compared.
    bool marked = false;
    // Beyond the hidden positions: a NaN at one position of the mask, or every position hidden.
    enum { none, a_nan, all_hidden } special = none;
};

struct attention_run {
    std::vector<uint8_t> bytes;
    int64_t fused_rounds = 0;
};

attention_run run_attention(const attention_case & c, int n_threads, bool fuse, bool chain = true) {
    constexpr int64_t D = 64;
    ct::Ctx ctx;
    // The query comes from a rotation over all heads (with many heads, more elements than a node
    // run inline has: a parallel node of its own right before the scores).
    ggml_tensor * q_in = ct::t4(ctx, GGML_TYPE_F32, D, c.n_heads, 1);
    ct::fill_uniform(q_in, 3);
    ggml_tensor * pos = ct::t4(ctx, GGML_TYPE_I32, 1);
    static_cast<int32_t *>(pos->data)[0] = 5;
    ggml_tensor * q_rot = ggml_rope(ctx, q_in, pos, static_cast<int>(D), 0, 0);
    // For a result laid on the query one head off, the query lives in room for one head more, so
    // that the last head's result stays inside it.
    ggml_tensor * room = c.kqv_over_query ? ct::t4(ctx, GGML_TYPE_F32, D, c.n_heads + 1, 1) : nullptr;
    if (room != nullptr) q_rot->data = room->data;
    ggml_tensor * q = ggml_permute(ctx, q_rot, 0, 2, 1, 3);

    auto cache = [&](int64_t a, int64_t b, uint32_t seed) {
        ggml_tensor * f = ct::t4(ctx, GGML_TYPE_F32, a, b, c.n_kv_heads);
        ct::fill_uniform(f, seed);
        if (c.cache == GGML_TYPE_F32) return f;
        ggml_tensor * h = ct::t4(ctx, c.cache, a, b, c.n_kv_heads);
        const float * src = static_cast<const float *>(f->data);
        for (int64_t i = 0; i < ggml_nelements(f); ++i) static_cast<ggml_fp16_t *>(h->data)[i] = ggml_fp32_to_fp16(src[i]);
        return h;
    };
    ggml_tensor * k = cache(D, c.n_kv, 11);
    ggml_tensor * v = cache(c.n_kv, D, 12);
    ggml_tensor * mask = ct::t4(ctx, GGML_TYPE_F32, c.n_kv, 1);
    for (int64_t i = 0; i < c.n_kv; ++i) {
        const bool hidden = i % 7 == 3 || (c.marked && (i < c.n_kv / 4 || i >= c.n_kv - 100)) ||
                            c.special == attention_case::all_hidden;
        static_cast<float *>(mask->data)[i] = hidden ? -INFINITY : 0.0f;
    }
    if (c.special == attention_case::a_nan) static_cast<float *>(mask->data)[c.n_kv / 3] = NAN;

    ggml_tensor * kq = ggml_mul_mat(ctx, k, q);
    if (c.marked) ggml_mul_mat_skip_masked(kq, mask, 0.125f);
    ggml_tensor * sm = ggml_soft_max_ext(ctx, kq, mask, 0.125f);
    ggml_tensor * kqv = ggml_mul_mat(ctx, v, sm);
    if (c.kqv_over_query) {
        // The query is dead once the scores are computed: an allocator may lay kqv on it. One head
        // off, head h's result lands on the query of head h + 1.
        kqv->data = static_cast<char *>(q_rot->data) + D * sizeof(float);
    }
    ggml_tensor * merged = ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));
    ggml_tensor * out = ggml_scale(ctx, merged, 1.0f);

    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    const bool prev = ggml_compute_set_fusion(fuse);
    const bool prev_chain = ggml_compute_set_chaining(chain);
    ggml_compute_counters c0, c1;
    ggml_compute_counters_get(&c0);
    ggml_graph_compute_with_ctx(ctx, gf, n_threads);
    ggml_compute_counters_get(&c1);
    ggml_compute_set_fusion(prev);
    ggml_compute_set_chaining(prev_chain);

    attention_run r;
    r.fused_rounds = c1.fused_rounds - c0.fused_rounds;
    for (const ggml_tensor * t : {c.marked ? nullptr : kq, sm, out}) {
        if (t == nullptr) continue;
        const uint8_t * p = static_cast<const uint8_t *>(t->data);
        r.bytes.insert(r.bytes.end(), p, p + ggml_nbytes(t));
    }
    return r;
}

TEST(ComputeFusion, SingleTokenAttentionKeepsItsBytes) {
    const attention_case cases[] = {
        {"40 heads over 8 groups, f16 cache", 40, 8, 80, GGML_TYPE_F16, false, true},
        {"4 heads, f16 cache", 4, 4, 33, GGML_TYPE_F16, false, true},
        {"32 heads over 4 groups, f32 cache", 32, 4, 48, GGML_TYPE_F32, false, true},
        // Groups of seven heads: on 15 threads, tasks of three and two heads of one group.
        {"35 heads over 5 groups, f16 cache", 35, 5, 300, GGML_TYPE_F16, false, true},
        {"32 heads over 4 groups, f16 cache, long rows", 32, 4, 260, GGML_TYPE_F16, false, true},
        // 72 heads: the rotation of the query is a parallel round of its own before the scores; a
        // query converted before the round must not be the first stage's result.
        {"72 heads, f16 cache", 72, 8, 40, GGML_TYPE_F16, false, true},
        {"72 heads, f32 cache", 72, 8, 40, GGML_TYPE_F32, false, true},
        // The query is converted for an f16 cache before the round starts: kqv may lie on it.
        {"kqv over the query, f16 cache", 8, 2, 40, GGML_TYPE_F16, true, true},
        // An f32 cache reads the query itself while other heads write kqv over it: not fused.
        {"kqv over the query, f32 cache", 8, 2, 40, GGML_TYPE_F32, true, false},
        // Long contexts go in phases: scores over spans of positions for every head, a soft-max
        // per head, the values by rows of one group. Spans and value rows that do not divide the
        // positions and rows, groups of one head, groups of eight.
        {"32 heads over 4 groups, f16 cache, 4000 positions", 32, 4, 4000, GGML_TYPE_F16, false, true},
        {"32 heads over 8 groups, f32 cache, 1000 positions", 32, 8, 1000, GGML_TYPE_F32, false, true},
        {"12 heads, f16 cache, 777 positions", 12, 12, 777, GGML_TYPE_F16, false, true},
        {"35 heads over 5 groups, f16 cache, 513 positions", 35, 5, 513, GGML_TYPE_F16, false, true},
        {"kqv over the query, f16 cache, 600 positions", 8, 2, 600, GGML_TYPE_F16, true, true},
        {"32 heads over 4 groups, f16 cache, marked scores, 2000 positions", 32, 4, 2000, GGML_TYPE_F16, false, true,
         true},
        {"16 heads over 4 groups, f16 cache, marked scores, 300 positions", 16, 4, 300, GGML_TYPE_F16, false, true, true},
        // Rows of the soft-max that take its special rules: a NaN among a row's values, a row with
        // every position hidden.
        {"32 heads over 4 groups, f16 cache, a NaN in the mask, 1500 positions", 32, 4, 1500, GGML_TYPE_F16, false, true,
         false, attention_case::a_nan},
        {"16 heads over 4 groups, f32 cache, a NaN in the mask, 700 positions", 16, 4, 700, GGML_TYPE_F32, false, true,
         false, attention_case::a_nan},
        {"16 heads over 4 groups, f16 cache, every position hidden, 700 positions", 16, 4, 700, GGML_TYPE_F16, false,
         true, false, attention_case::all_hidden},
    };
    for (const attention_case & c : cases) {
        const attention_run plain = run_attention(c, 1, false);
        ASSERT_FALSE(plain.bytes.empty());
        // The thread counts give tasks of one, two, three, four, five, eight and nine heads, and
        // (15) tasks of unequal sizes within a group; at long contexts, phases of four to 32 score tasks.
        // Fusion 2: fused, each round on its own rather than chained with the rounds around it.
        for (int threads : {2, 3, 4, 8, 15, 16}) {
            for (int fuse = 0; fuse < 3; ++fuse) {
                const attention_run r = run_attention(c, threads, fuse > 0, fuse == 1);
                EXPECT_EQ(r.bytes, plain.bytes) << c.what << ", " << threads << " threads, fusion " << fuse;
                EXPECT_EQ(r.fused_rounds, fuse > 0 && c.fuses ? 1 : 0) << c.what << ", " << threads << " threads";
            }
        }
        // A worker that comes late to every round: the others take its share of the phases.
        const bool backoff = ggml_compute_set_backoff(false);
        for (int late : {0, 2}) {
            ggml_compute_set_stall(late, 300 * 1000);
            EXPECT_EQ(run_attention(c, 4, true).bytes, plain.bytes) << c.what << ", worker " << late << " late";
            ggml_compute_set_stall(-1, 0);
        }
        ggml_compute_set_backoff(backoff);
    }
}

}  // namespace
