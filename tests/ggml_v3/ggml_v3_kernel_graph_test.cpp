// A llama-style layer computed by the v3 executor and by the current one, on the same weights:
// token rows gathered from q4_0, RMS norms, products over q4_K and q8_0 weights, rotary embedding
// in the normal and NeoX layouts, causal mask, soft-max, SiLU gate, residual adds. Both
// generations give the same bytes on 1 and 4 threads (the one order they differ in, the RMS-norm
// sum, gives the same sums on these rows: see the kernel test for a row where it does not); and
// the kernels reached through the graph's node table (ARGSORT's order among them).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "ggml.h"
#include "ggml_v3.h"

namespace {

constexpr int64_t kEmbd = 256, kHead = 4, kHeadDim = kEmbd / kHead, kTokens = 5, kVocab = 32, kFF = 512;

// The constructors of one generation under one name.
struct CurOps {
    using context = ggml_context;
    using tensor = ggml_tensor;
    using graph = ggml_cgraph;
#define W(fn)                \
    template <typename... A> \
    static auto fn(A... a) { return ggml_##fn(a...); }
    W(get_rows) W(rms_norm) W(mul) W(mul_mat) W(reshape_2d) W(reshape_3d) W(rope) W(permute) W(scale) W(cont)
    W(diag_mask_inf) W(soft_max) W(silu) W(add) W(new_graph) W(build_forward_expand) W(graph_compute_with_ctx)
    W(nbytes) W(free) W(argsort)
#undef W
    static context * init(size_t mem) { return ggml_init({mem, nullptr, false}); }
    static tensor * new_2d(context * c, int type, int64_t a, int64_t b) {
        return ggml_new_tensor_2d(c, (ggml_type)type, a, b);
    }
    static tensor * new_1d(context * c, int type, int64_t a) { return ggml_new_tensor_1d(c, (ggml_type)type, a); }
    static constexpr int F32 = GGML_TYPE_F32, I32 = GGML_TYPE_I32, Q4_0 = GGML_TYPE_Q4_0, Q4_K = GGML_TYPE_Q4_K,
                         Q8_0 = GGML_TYPE_Q8_0;
    static constexpr int ASC = GGML_SORT_ASC, DESC = GGML_SORT_DESC;
};

struct V3Ops {
    using context = ggml_v3_context;
    using tensor = ggml_v3_tensor;
    using graph = ggml_v3_cgraph;
#define W(fn)                \
    template <typename... A> \
    static auto fn(A... a) { return ggml_v3_##fn(a...); }
    W(get_rows) W(rms_norm) W(mul) W(mul_mat) W(reshape_2d) W(reshape_3d) W(rope) W(permute) W(scale) W(cont)
    W(diag_mask_inf) W(soft_max) W(silu) W(add) W(new_graph) W(build_forward_expand) W(graph_compute_with_ctx)
    W(nbytes) W(free) W(argsort)
#undef W
    static context * init(size_t mem) { return ggml_v3_init({mem, nullptr, false}); }
    static tensor * new_2d(context * c, int type, int64_t a, int64_t b) {
        return ggml_v3_new_tensor_2d(c, (ggml_v3_type)type, a, b);
    }
    static tensor * new_1d(context * c, int type, int64_t a) { return ggml_v3_new_tensor_1d(c, (ggml_v3_type)type, a); }
    static constexpr int F32 = GGML_V3_TYPE_F32, I32 = GGML_V3_TYPE_I32, Q4_0 = GGML_V3_TYPE_Q4_0,
                         Q4_K = GGML_V3_TYPE_Q4_K, Q8_0 = GGML_V3_TYPE_Q8_0;
    static constexpr int ASC = GGML_V3_SORT_ASC, DESC = GGML_V3_SORT_DESC;
};

// The bytes of the i-th tensor made, the same for both generations: floats, or floats quantized
// by the current library's quantizer (the formats have the same bytes in v3).
struct Store {
    std::vector<std::vector<uint8_t>> bufs;
    size_t next = 0;

    void fill(void * data, int type, int64_t n0, int64_t n1, size_t bytes) {
        if (next == bufs.size()) {
            std::mt19937 rng(static_cast<uint32_t>(100 + next));
            std::uniform_real_distribution<float> d(-1.0f, 1.0f);
            std::vector<float> v(static_cast<size_t>(n0 * n1));
            for (auto & x : v) x = d(rng);
            std::vector<uint8_t> b(bytes);
            ggml_quantize_chunk((ggml_type)type, v.data(), b.data(), 0, (int)n1, (int)n0, nullptr, nullptr);
            bufs.push_back(std::move(b));
        }
        std::memcpy(data, bufs[next++].data(), bytes);
    }
};

template <typename O>
struct Layer {
    typename O::context * ctx;
    typename O::tensor * out;
    typename O::graph * gf;

    explicit Layer(Store & store) {
        store.next = 0;
        ctx = O::init(size_t(32) << 20);
        auto weight = [&](int type, int64_t n0, int64_t n1) {
            auto * t = O::new_2d(ctx, type, n0, n1);
            store.fill(t->data, type, n0, n1, O::nbytes(t));
            return t;
        };
        auto * tok_embd = weight(O::Q4_0, kEmbd, kVocab);
        auto * attn_norm = weight(O::F32, kEmbd, 1);
        auto * wq = weight(O::Q4_K, kEmbd, kEmbd);
        auto * wk = weight(O::Q8_0, kEmbd, kEmbd);
        auto * wv = weight(O::Q4_K, kEmbd, kEmbd);
        auto * wo = weight(O::Q8_0, kEmbd, kEmbd);
        auto * ffn_norm = weight(O::F32, kEmbd, 1);
        auto * w1 = weight(O::Q4_K, kEmbd, kFF);
        auto * w3 = weight(O::Q8_0, kEmbd, kFF);
        auto * w2 = weight(O::Q8_0, kFF, kEmbd);
        auto * ids = O::new_1d(ctx, O::I32, kTokens);
        auto * pos = O::new_1d(ctx, O::I32, kTokens);
        for (int i = 0; i < kTokens; ++i) {
            static_cast<int32_t *>(ids->data)[i] = (7 * i + 3) % kVocab;
            static_cast<int32_t *>(pos->data)[i] = i;
        }

        auto * x = O::get_rows(ctx, tok_embd, ids);
        auto * cur = O::mul(ctx, O::rms_norm(ctx, x, 1e-5f), attn_norm);
        auto * q = O::rope(ctx, O::reshape_3d(ctx, O::mul_mat(ctx, wq, cur), kHeadDim, kHead, kTokens), pos,
                           (int)kHeadDim, 0, 0);
        auto * k = O::rope(ctx, O::reshape_3d(ctx, O::mul_mat(ctx, wk, cur), kHeadDim, kHead, kTokens), pos,
                           (int)kHeadDim, 2, 0);
        auto * v = O::reshape_3d(ctx, O::mul_mat(ctx, wv, cur), kHeadDim, kHead, kTokens);
        auto * kq = O::mul_mat(ctx, O::permute(ctx, k, 0, 2, 1, 3), O::permute(ctx, q, 0, 2, 1, 3));
        kq = O::soft_max(ctx, O::diag_mask_inf(ctx, O::scale(ctx, kq, 0.125f), 0));
        auto * vt = O::cont(ctx, O::permute(ctx, v, 1, 2, 0, 3));
        auto * kqv = O::permute(ctx, O::mul_mat(ctx, vt, kq), 0, 2, 1, 3);
        auto * merged = O::reshape_2d(ctx, O::cont(ctx, kqv), kEmbd, kTokens);
        auto * sa = O::add(ctx, O::mul_mat(ctx, wo, merged), x);
        auto * y = O::mul(ctx, O::rms_norm(ctx, sa, 1e-5f), ffn_norm);
        auto * h = O::mul(ctx, O::silu(ctx, O::mul_mat(ctx, w1, y)), O::mul_mat(ctx, w3, y));
        out = O::add(ctx, O::mul_mat(ctx, w2, h), sa);
        gf = O::new_graph(ctx);
        O::build_forward_expand(gf, out);
    }
    ~Layer() { O::free(ctx); }

    std::vector<uint8_t> compute(int n_threads) {
        O::graph_compute_with_ctx(ctx, gf, n_threads);
        const uint8_t * b = static_cast<const uint8_t *>(out->data);
        return std::vector<uint8_t>(b, b + O::nbytes(out));
    }
};

TEST(V3KernelsGraph, LlamaLayerEqualInBothGenerations) {
    Store store;
    Layer<CurOps> cur(store);
    Layer<V3Ops> v3(store);
    const std::vector<uint8_t> want = cur.compute(1);
    for (int nth : {1, 4}) {
        EXPECT_EQ(cur.compute(nth), want) << "current, " << nth << " threads";
        EXPECT_EQ(v3.compute(nth), want) << "v3, " << nth << " threads";
    }
    // Finite and not all zero: the layer really computed something.
    const float * o = reinterpret_cast<const float *>(want.data());
    float mag = 0.0f;
    for (int64_t i = 0; i < kEmbd * kTokens; ++i) {
        ASSERT_TRUE(std::isfinite(o[i])) << i;
        mag += std::fabs(o[i]);
    }
    EXPECT_GT(mag, 1.0f);
}

std::atomic<int> g_reports{0};
void count_report(const ggml_v3_tensor *, const ggml_v3_tensor *) { g_reports.fetch_add(1); }

// Through the executor too, joined products included, every product of the layer is reported
// once: seven over weights and two over the attention scores.
TEST(V3KernelsGraph, EveryProductOfTheLayerReportsOnce) {
    Store store;
    Layer<V3Ops> v3(store);
    ggml_v3_set_imatrix_collection(count_report);
    for (int nth : {1, 4}) {
        g_reports.store(0);
        v3.compute(nth);
        EXPECT_EQ(g_reports.load(), 9) << nth << " threads";
    }
    ggml_v3_set_imatrix_collection(nullptr);
}

// A product whose input is long enough for its conversion to be shared out among the tasks, as a
// round before the product's own: the same bytes as one task converting it, and one report.
TEST(V3KernelsGraph, SharedConversionGivesTheSameProduct) {
    Store store;
    auto build = [&](auto ops, auto * ctx) {
        using O = decltype(ops);
        store.next = 0;
        auto * w = O::new_2d(ctx, O::Q4_K, 1024, 48);
        store.fill(w->data, O::Q4_K, 1024, 48, O::nbytes(w));
        auto * x = O::new_2d(ctx, O::F32, 1024, 64);
        store.fill(x->data, O::F32, 1024, 64, O::nbytes(x));
        auto * gf = O::new_graph(ctx);
        auto * y = O::mul_mat(ctx, w, x);
        O::build_forward_expand(gf, y);
        return std::make_pair(gf, y);
    };
    ggml_context * cctx = CurOps::init(size_t(4) << 20);
    auto [cg, cy] = build(CurOps{}, cctx);
    CurOps::graph_compute_with_ctx(cctx, cg, 1);
    ggml_v3_context * vctx = V3Ops::init(size_t(4) << 20);
    auto [vg, vy] = build(V3Ops{}, vctx);
    ggml_v3_set_imatrix_collection(count_report);
    for (int nth : {1, 4}) {
        g_reports.store(0);
        V3Ops::graph_compute_with_ctx(vctx, vg, nth);
        EXPECT_EQ(std::memcmp(vy->data, cy->data, ggml_nbytes(cy)), 0) << nth << " threads";
        EXPECT_EQ(g_reports.load(), 1) << nth << " threads";
    }
    ggml_v3_set_imatrix_collection(nullptr);
    CurOps::free(cctx);
    V3Ops::free(vctx);
}

// The exchange sort of the indices: [0.5, 2, -1, 2] descending gives [1, 3, 0, 2] and ascending
// [2, 0, 1, 3]; a second row with ties against a model of the same exchanges.
TEST(V3KernelsGraph, ArgsortOrder) {
    ggml_v3_context * ctx = ggml_v3_init({size_t(1) << 20, nullptr, false});
    ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 4, 2);
    const float v[8] = {0.5f, 2.0f, -1.0f, 2.0f, 1.0f, 1.0f, 3.0f, 1.0f};
    std::memcpy(a->data, v, sizeof v);
    ggml_v3_tensor * asc = ggml_v3_argsort(ctx, a, GGML_V3_SORT_ASC);
    ggml_v3_tensor * desc = ggml_v3_argsort(ctx, a, GGML_V3_SORT_DESC);
    ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx);
    ggml_v3_build_forward_expand(gf, asc);
    ggml_v3_build_forward_expand(gf, desc);
    ggml_v3_graph_compute_with_ctx(ctx, gf, 2);
    auto model = [&](int row, bool ascending) {
        std::vector<int32_t> d = {0, 1, 2, 3};
        const float * x = v + 4 * row;
        for (int j = 0; j < 3; ++j)
            for (int k = j + 1; k < 4; ++k)
                if (ascending ? x[d[j]] > x[d[k]] : x[d[j]] < x[d[k]]) std::swap(d[j], d[k]);
        return d;
    };
    const int32_t * ra = static_cast<int32_t *>(asc->data);
    const int32_t * rd = static_cast<int32_t *>(desc->data);
    EXPECT_EQ(std::vector<int32_t>(ra, ra + 4), (std::vector<int32_t>{2, 0, 1, 3}));
    EXPECT_EQ(std::vector<int32_t>(rd, rd + 4), (std::vector<int32_t>{1, 3, 0, 2}));
    EXPECT_EQ(std::vector<int32_t>(ra + 4, ra + 8), model(1, true));
    EXPECT_EQ(std::vector<int32_t>(rd + 4, rd + 8), model(1, false));
    ggml_v3_free(ctx);
}

}  // namespace
