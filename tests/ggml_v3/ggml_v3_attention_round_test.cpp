// One token's attention run as one round of whole heads gives the bytes of the plain node-by-node
// run, for every node of the attention, at any thread count: the layout the llama runtime builds
// (the token's values copied into the cache first and a node on the query in between, or the
// keys rotated and copied into their cache before that and the query rotated, keys and values as
// views of the caches, the scores scaled, masked and soft-maxed in place, the heads
// merged by a copy), with and without grouped heads, one position and several hundred.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <vector>

#include "ggml_v3.h"
#include "core/exec/plan_rules.h"
#include "otherarch/ggml_v3/attention_round.h"
#include "otherarch/ggml_v3/ggml_v3-impl.h"
#include "otherarch/ggml_v3/op_table.h"
#include "otherarch/ggml_v3/policy.h"

namespace {

struct Shape {
    int n_head, n_head_kv, n_pos;
    ggml_v3_type cache;
    // The token's keys rotated and copied into the cache, and the query rotated, as the runtime
    // does (otherwise the keys are in the cache already and the query is scaled).
    bool rotations = false;
};

void PrintTo(const Shape & s, std::ostream * os) {
    *os << s.n_head << " heads over " << s.n_head_kv << ", " << s.n_pos << " positions, "
        << (s.cache == GGML_V3_TYPE_F16 ? "f16" : "f32") << " cache" << (s.rotations ? ", rotations" : "");
}

struct Built {
    ggml_v3_context * ctx = nullptr;
    ggml_v3_cgraph * gf = nullptr;
    std::vector<ggml_v3_tensor *> results;  // every node the attention computes
    int kq_node = -1, vcpy_node = -1, krope_node = -1;
    ~Built() { ggml_v3_free(ctx); }
};

constexpr int kHeadDim = 64;
constexpr int kCtx = 512;

void fill(ggml_v3_tensor * t, std::mt19937 & rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int64_t n = ggml_v3_nelements(t);
    for (int64_t i = 0; i < n; ++i) {
        if (t->type == GGML_V3_TYPE_F16) {
            static_cast<ggml_v3_fp16_t *>(t->data)[i] = ggml_v3_fp32_to_fp16(u(rng));
        } else {
            static_cast<float *>(t->data)[i] = u(rng);
        }
    }
}

// The attention of one token at position n_pos - 1, as the llama runtime lays it out.
void build(const Shape & s, Built * b) {
    b->ctx = ggml_v3_init({64 << 20, nullptr, false});
    ggml_v3_context * ctx = b->ctx;
    std::mt19937 rng(11 + s.n_head * 7 + s.n_pos);
    const int n_embd_gqa = kHeadDim * s.n_head_kv;
    ggml_v3_tensor * k_cache = ggml_v3_new_tensor_1d(ctx, s.cache, (int64_t)kCtx * n_embd_gqa);
    ggml_v3_tensor * v_cache = ggml_v3_new_tensor_1d(ctx, s.cache, (int64_t)kCtx * n_embd_gqa);
    fill(k_cache, rng);
    fill(v_cache, rng);
    ggml_v3_tensor * qcur = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, kHeadDim, s.n_head, 1);
    fill(qcur, rng);
    const size_t e = ggml_v3_element_size(k_cache);
    b->gf = ggml_v3_new_graph(ctx);
    ggml_v3_tensor * pos = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, 1);
    static_cast<int32_t *>(pos->data)[0] = s.n_pos - 1;
    ggml_v3_tensor * tmpk = nullptr;
    ggml_v3_tensor * krope = nullptr;
    if (s.rotations) {
        // The token's keys, rotated in place, into the cache's row n_pos - 1.
        tmpk = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, n_embd_gqa);
        fill(tmpk, rng);
        krope = ggml_v3_rope_custom_inplace(ctx, ggml_v3_reshape_3d(ctx, tmpk, kHeadDim, s.n_head_kv, 1), pos,
                                            kHeadDim, 0, 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        ggml_v3_tensor * kdst = ggml_v3_view_1d(ctx, k_cache, n_embd_gqa, e * n_embd_gqa * (s.n_pos - 1));
        ggml_v3_build_forward_expand(b->gf, ggml_v3_cpy(ctx, krope, kdst));
    }
    // The token's values into the cache's column n_pos - 1, one element per cache row.
    ggml_v3_tensor * tmpv = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, n_embd_gqa, 1);
    fill(tmpv, rng);
    ggml_v3_tensor * vcur = ggml_v3_transpose(ctx, ggml_v3_reshape_2d(ctx, tmpv, n_embd_gqa, 1));
    ggml_v3_tensor * vdst = ggml_v3_view_2d(ctx, v_cache, 1, n_embd_gqa, e * kCtx, e * (s.n_pos - 1));
    ggml_v3_tensor * vcpy = ggml_v3_cpy(ctx, vcur, vdst);
    ggml_v3_build_forward_expand(b->gf, vcpy);
    // A node of one task on the query between the copy and the scores: its rotation, or a scaling.
    ggml_v3_tensor * qnode = s.rotations ? ggml_v3_rope_custom_inplace(ctx, qcur, pos, kHeadDim, 0, 0, 0, 10000.0f,
                                                                       1.0f, 0.0f, 1.0f, 32.0f, 1.0f)
                                         : ggml_v3_scale_inplace(ctx, qcur, 0.5f);
    ggml_v3_tensor * q = ggml_v3_permute(ctx, qnode, 0, 2, 1, 3);
    ggml_v3_tensor * k = ggml_v3_view_3d(ctx, k_cache, kHeadDim, s.n_pos, s.n_head_kv, e * n_embd_gqa, e * kHeadDim, 0);
    ggml_v3_tensor * kq = ggml_v3_mul_mat(ctx, k, q);
    ggml_v3_tensor * scaled = ggml_v3_scale_inplace(ctx, kq, 0.125f);
    ggml_v3_tensor * masked = ggml_v3_diag_mask_inf_inplace(ctx, scaled, s.n_pos - 1);
    ggml_v3_tensor * sm = ggml_v3_soft_max_inplace(ctx, masked);
    ggml_v3_tensor * v = ggml_v3_view_3d(ctx, v_cache, s.n_pos, kHeadDim, s.n_head_kv, e * kCtx, e * kCtx * kHeadDim, 0);
    ggml_v3_tensor * kqv = ggml_v3_mul_mat(ctx, v, sm);
    ggml_v3_tensor * merged = ggml_v3_permute(ctx, kqv, 0, 2, 1, 3);
    ggml_v3_tensor * out = ggml_v3_cpy(ctx, merged, ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, kHeadDim * s.n_head, 1));
    ggml_v3_build_forward_expand(b->gf, out);
    // The scores are overwritten in place by the soft-max: its bytes stand for all four.
    b->results = {sm, kqv, out, v_cache, qcur, k_cache};
    if (tmpk != nullptr) b->results.push_back(tmpk);
    for (int i = 0; i < b->gf->n_nodes; ++i) {
        if (b->gf->nodes[i] == krope) b->krope_node = i;
        if (b->gf->nodes[i] == kq) b->kq_node = i;
        if (b->gf->nodes[i] == vcpy) b->vcpy_node = i;
    }
}

// The executor's rule: nodes of one task, and the small nodes it runs alone between rounds.
bool alone(ggml_v3_tensor * node, int n_threads) {
    return ggml_v3_get_n_tasks(node, n_threads) == 1 ||
           lectern::exec::runs_inline<lectern::v3::policy>(lectern::v3::op_table[node->op].inlined, node);
}

// found: the attention makes one round; folded: starting at the copy into the value cache (or
// the rotation of the keys before it, which the round then takes with the query's), where every
// task takes whole groups of heads.
std::vector<uint8_t> run(const Shape & s, int n_threads, bool rounds, bool * found = nullptr,
                         bool * folded = nullptr) {
    Built b;
    build(s, &b);
    if (found != nullptr) {
        lectern::v3::attention_round att;
        *found = lectern::v3::find_attention_round(b.gf, b.kq_node, n_threads, &att) && att.cpy >= 0;
        const bool whole_groups = att.heads_per_task == s.n_head / s.n_head_kv;
        const int first = s.rotations ? b.krope_node : b.vcpy_node;
        *folded = lectern::v3::find_attention_round(b.gf, first, n_threads, &att, alone) &&
                  lectern::v3::round_first(att) == first && att.vcpy == b.vcpy_node && att.kq == b.kq_node &&
                  (att.qrope >= 0) == s.rotations && (att.kcpy >= 0) == s.rotations;
        EXPECT_EQ(*folded, whole_groups) << n_threads << " threads, " << att.heads_per_task << " heads a task";
    }
    const bool was = lectern::v3::set_attention_rounds(rounds);
    ggml_v3_cplan plan = ggml_v3_graph_plan(b.gf, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    EXPECT_EQ(ggml_v3_graph_compute(b.gf, &plan), GGML_V3_EXIT_SUCCESS);
    lectern::v3::set_attention_rounds(was);
    std::vector<uint8_t> bytes;
    for (const ggml_v3_tensor * t : b.results) {
        const uint8_t * p = static_cast<const uint8_t *>(t->data);
        bytes.insert(bytes.end(), p, p + ggml_v3_nbytes(t));
    }
    for (int i = 0; i < b.gf->n_nodes; ++i) EXPECT_EQ(b.gf->nodes[i]->perf_runs, 1) << "node " << i;
    return bytes;
}

class V3AttentionRound : public ::testing::TestWithParam<Shape> {};

TEST_P(V3AttentionRound, SameBytesAsThePlainRunAtAnyThreadCount) {
    const Shape s = GetParam();
    const std::vector<uint8_t> plain = run(s, 1, false);
    EXPECT_TRUE(run(s, 4, false) == plain) << "the plain run depends on the thread count";
    for (int n_threads : {2, 4, 7, 15}) {
        bool found = false, folded = false;
        const std::vector<uint8_t> fused = run(s, n_threads, true, &found, &folded);
        EXPECT_TRUE(found) << n_threads << " threads: the attention is not run as one round";
        EXPECT_TRUE(fused == plain) << n_threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(HeadsPositionsCaches, V3AttentionRound,
                         ::testing::Values(Shape{12, 12, 1, GGML_V3_TYPE_F16}, Shape{12, 12, 17, GGML_V3_TYPE_F16},
                                           Shape{12, 12, 300, GGML_V3_TYPE_F16}, Shape{12, 12, 511, GGML_V3_TYPE_F32},
                                           Shape{32, 8, 1, GGML_V3_TYPE_F16}, Shape{32, 8, 384, GGML_V3_TYPE_F16},
                                           Shape{32, 4, 257, GGML_V3_TYPE_F32}, Shape{8, 1, 130, GGML_V3_TYPE_F16},
                                           Shape{12, 12, 1, GGML_V3_TYPE_F16, true},
                                           Shape{12, 12, 300, GGML_V3_TYPE_F16, true},
                                           Shape{12, 12, 77, GGML_V3_TYPE_F32, true},
                                           Shape{32, 8, 384, GGML_V3_TYPE_F16, true},
                                           Shape{8, 1, 130, GGML_V3_TYPE_F32, true}));

// Results lying on what the heads read would be overwritten by one head while another still
// reads them: such a graph runs node by node.
TEST(V3AttentionRoundPlan, DeclinesResultsOnTheKeys) {
    Built b;
    build({12, 12, 40, GGML_V3_TYPE_F32}, &b);
    lectern::v3::attention_round att;
    ASSERT_TRUE(lectern::v3::find_attention_round(b.gf, b.kq_node, 4, &att));
    EXPECT_EQ(att.n_tasks() * att.heads_per_task, 12);
    ggml_v3_tensor * kq = b.gf->nodes[b.kq_node];
    void * const own = kq->data;
    // The scores (and the in-place nodes over them) placed on the keys.
    for (int i = b.kq_node; i <= att.sm; ++i) b.gf->nodes[i]->data = kq->src[0]->data;
    EXPECT_FALSE(lectern::v3::find_attention_round(b.gf, b.kq_node, 4, &att));
    for (int i = b.kq_node; i <= att.sm; ++i) b.gf->nodes[i]->data = own;
    EXPECT_FALSE(lectern::v3::find_attention_round(b.gf, b.kq_node, 1, &att)) << "one thread has no round to share";

    // The copy into the value cache starts the round only while nothing in between touches it.
    ASSERT_TRUE(lectern::v3::find_attention_round(b.gf, b.vcpy_node, 4, &att, alone));
    EXPECT_FALSE(lectern::v3::find_attention_round(b.gf, b.vcpy_node, 4, &att)) << "no rule for the nodes between";
    ggml_v3_tensor * between = nullptr;
    for (int i = b.vcpy_node + 1; i < b.kq_node; ++i) {
        if (b.gf->nodes[i]->op == GGML_V3_OP_SCALE) between = b.gf->nodes[i];
    }
    ASSERT_NE(between, nullptr);
    void * const q_data = between->data;
    between->data = b.gf->nodes[b.vcpy_node]->src[0]->data;  // writes what the copy reads
    EXPECT_FALSE(lectern::v3::find_attention_round(b.gf, b.vcpy_node, 4, &att, alone));
    between->data = q_data;
}

// The keys' rotation and copy join the round only while their rows and the cache's new column
// lie apart from everything the other tasks read and write.
TEST(V3AttentionRoundPlan, DeclinesKeyRowsOnTheQuery) {
    Built b;
    build({12, 12, 40, GGML_V3_TYPE_F16, true}, &b);
    lectern::v3::attention_round att;
    ASSERT_TRUE(lectern::v3::find_attention_round(b.gf, b.krope_node, 4, &att, alone));
    EXPECT_EQ(att.krope, b.krope_node);
    EXPECT_GE(att.qrope, 0);
    EXPECT_FALSE(lectern::v3::find_attention_round(b.gf, b.krope_node, 4, &att)) << "no rule for the nodes between";
    ggml_v3_tensor * krope = b.gf->nodes[b.krope_node];
    ggml_v3_tensor * rows = krope->src[0];
    void * const own = krope->data;
    // The keys rotated on the queries' rows: one task's rotation would overwrite another's query.
    krope->data = rows->data = b.gf->nodes[att.qrope]->data;
    EXPECT_FALSE(lectern::v3::find_attention_round(b.gf, b.krope_node, 4, &att, alone));
    krope->data = rows->data = own;
    EXPECT_TRUE(lectern::v3::find_attention_round(b.gf, b.krope_node, 4, &att, alone));
}

}  // namespace
