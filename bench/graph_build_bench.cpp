// Building one decode graph: the constructors and the expansion a model runtime runs for every
// token (hundreds of nodes, no data). Reported per node beside the reference of the same run:
// creating the same number of plain tensors in the same kind of context, which is the least a
// node can cost, so the ratio shows what the constructors and the expansion add.
#include <benchmark/benchmark.h>

#include <vector>

#include "ggml.h"

namespace {

// Times the making of tensor headers and graph links for one decoder step, without computing
// anything. Weights sets up header-only model tensors before the timed loop; build then chains
// operations over them in a second context and returns the node count. That context sits in one
// buffer allocated ahead of the loop and is set up afresh in each iteration, so the buffer must
// hold a full graph. The reference benchmark runs build once untimed, just to learn how many plain
// tensors to create.
constexpr int kLayers = 32;
constexpr int kEmbd = 4096;
constexpr int kHead = 128;
// kHead is the width of one head, so this gives 4096 / 128 = 32 heads.
constexpr int kHeads = kEmbd / kHead;
constexpr int kCtx = 512;
constexpr int kGraph = 8192;

struct Weights {
    ggml_context * ctx = nullptr;
    struct Layer {
        ggml_tensor *norm, *wq, *wk, *wv, *wo, *ffn_norm, *w1, *w2, *w3, *k_cache, *v_cache;
    };
    std::vector<Layer> layers;
    ggml_tensor *tok_embd, *out_norm, *output, *tokens, *pos, *mask;

    Weights() {
        // Room for headers only, as the last field turns data allocation off: 32 * 11 + 8 = 360,
        // of which 11 per layer and 6 shared ones, 358 in all, are used. A tensor added to Layer
        // needs the 11 raised.
        ctx = ggml_init({ggml_tensor_overhead() * (kLayers * 11 + 8), nullptr, true});
        auto m = [&](int64_t a, int64_t b) { return ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, a, b); };
        for (int l = 0; l < kLayers; ++l) {
            Layer y;
            y.norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kEmbd);
            y.ffn_norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kEmbd);
            y.wq = m(kEmbd, kEmbd), y.wk = m(kEmbd, kEmbd), y.wv = m(kEmbd, kEmbd), y.wo = m(kEmbd, kEmbd);
            y.w1 = m(kEmbd, 11008), y.w3 = m(kEmbd, 11008), y.w2 = m(11008, kEmbd);
            y.k_cache = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, (int64_t) kEmbd * kCtx);
            y.v_cache = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, (int64_t) kEmbd * kCtx);
            layers.push_back(y);
        }
        tok_embd = m(kEmbd, 32000);
        out_norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kEmbd);
        output = m(kEmbd, 32000);
        tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
        pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
        mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kCtx, 1);
    }
    ~Weights() { ggml_free(ctx); }
};

// One token of a llama-style decoder, as its runtime builds it.
int build(ggml_context * ctx, const Weights & w, int n_past) {
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, kGraph, false);
    ggml_tensor * cur = ggml_get_rows(ctx, w.tok_embd, w.tokens);
    const int n_kv = n_past + 1;
    for (const auto & l : w.layers) {
        ggml_tensor * inp = cur;
        cur = ggml_mul(ctx, ggml_rms_norm(ctx, cur, 1e-5f), l.norm);
        ggml_tensor * q = ggml_rope_custom(ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.wq, cur), kHead, kHeads, 1),
                                           w.pos, kHead, 0, 0, 4096, 1e4f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        ggml_tensor * k = ggml_rope_custom(ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.wk, cur), kHead, kHeads, 1),
                                           w.pos, kHead, 0, 0, 4096, 1e4f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        ggml_tensor * v = ggml_mul_mat(ctx, l.wv, cur);
        // Keys take one row of 4096 F16 values per position, so position 100 starts at byte 100 *
        // 4096 * 2 = 819200.
        ggml_tensor * k_dst = ggml_view_1d(ctx, l.k_cache, kEmbd, (size_t) n_past * kEmbd * 2);
        // Values lie transposed: each of the 4096 components has a run of 512 positions, so
        // position 100 starts at byte 200 and steps 1024 bytes per component.
        ggml_tensor * v_dst = ggml_view_2d(ctx, l.v_cache, 1, kEmbd, kCtx * 2, (size_t) n_past * 2);
        // Both copies are expanded before the reads below. Those reads view the cache tensors, not
        // the copy results, so the graph has no link between them: without these calls the copies
        // would be left out, and expanded later they would come after the reads.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, k_dst));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_transpose(ctx, v), v_dst));
        // Covers positions 0 to n_past, 101 rows when n_past is 100, with heads 256 bytes apart; q
        // is permuted to 128 x 1 x 32 to match.
        ggml_tensor * kk = ggml_view_3d(ctx, l.k_cache, kHead, n_kv, kHeads, kEmbd * 2, kHead * 2, 0);
        ggml_tensor * kq = ggml_mul_mat(ctx, kk, ggml_permute(ctx, q, 0, 2, 1, 3));
        kq = ggml_soft_max_ext(ctx, kq, ggml_view_1d(ctx, w.mask, n_kv, 0), 0.088f);
        ggml_tensor * vv = ggml_view_3d(ctx, l.v_cache, n_kv, kHead, kHeads, kCtx * 2, kCtx * 2 * kHead, 0);
        ggml_tensor * kqv = ggml_permute(ctx, ggml_mul_mat(ctx, vv, kq), 0, 2, 1, 3);
        // The permute only swaps strides, so the 32 heads of 128 values are copied into one
        // contiguous row of 4096 before wo is applied.
        cur = ggml_cont_2d(ctx, kqv, kEmbd, 1);
        cur = ggml_add(ctx, ggml_mul_mat(ctx, l.wo, cur), inp);
        ggml_tensor * ffn_inp = cur;
        cur = ggml_mul(ctx, ggml_rms_norm(ctx, cur, 1e-5f), l.ffn_norm);
        ggml_tensor * g = ggml_silu(ctx, ggml_mul_mat(ctx, l.w1, cur));
        cur = ggml_mul_mat(ctx, l.w2, ggml_mul(ctx, g, ggml_mul_mat(ctx, l.w3, cur)));
        cur = ggml_add(ctx, cur, ffn_inp);
    }
    cur = ggml_mul_mat(ctx, w.output, ggml_mul(ctx, ggml_rms_norm(ctx, cur, 1e-5f), w.out_norm));
    ggml_build_forward_expand(gf, cur);
    return gf->n_nodes;
}

size_t ctx_size() { return ggml_tensor_overhead() * kGraph + ggml_graph_overhead_custom(kGraph, false); }

void BM_graph_build_decode(benchmark::State & state) {
    Weights w;
    std::vector<char> mem(ctx_size());
    int nodes = 0;
    for (auto _ : state) {
        ggml_context * ctx = ggml_init({mem.size(), mem.data(), true});
        nodes = build(ctx, w, 100);
        benchmark::DoNotOptimize(nodes);
        ggml_free(ctx);
    }
    state.counters["nodes"] = nodes;
    // Gives seconds per node, as the rate is inverted: 1000 nodes in 100 us yield 1e-7, printed as
    // about 100n.
    state.counters["ns_per_node"] =
        benchmark::Counter((double) nodes * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Reference: as many plain tensors as the graph above has nodes, no constructor, no expansion.
void BM_graph_build_reference_tensors(benchmark::State & state) {
    Weights w;
    std::vector<char> mem(ctx_size());
    int nodes = 0;
    {
        ggml_context * ctx = ggml_init({mem.size(), mem.data(), true});
        // Counted from a real build, so a change to build also changes the size of the reference.
        nodes = build(ctx, w, 100);
        ggml_free(ctx);
    }
    for (auto _ : state) {
        ggml_context * ctx = ggml_init({mem.size(), mem.data(), true});
        for (int i = 0; i < nodes; ++i) {
            benchmark::DoNotOptimize(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kEmbd, 1));
        }
        ggml_free(ctx);
    }
    state.counters["nodes"] = nodes;
    state.counters["ns_per_node"] =
        benchmark::Counter((double) nodes * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_graph_build_decode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_graph_build_reference_tensors)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
