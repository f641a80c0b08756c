// The GPT-NeoX pass on the second-generation library: the evaluation frame plus the NeoX layer
// (head-interleaved fused QKV, rotary mode 2 over n_rot, parallel or sequential residual).
#include <cstdio>
#include <cstring>
#include <memory>

#include "otherarch/gpt/eval_frame.h"
#include "otherarch/gpt/neox.h"
#include "otherarch/gpt/neox_graph.h"

namespace {

using G = legacy_v2_lib;

// A node whose operands are all there joins the graph; a missing one shows up in the output.
void expand(G::graph * gf, G::tensor * t, bool & complete) {
    if (t) {
        G::expand(gf, t);
    } else {
        complete = false;
    }
}

}  // namespace

ggml_v2_tensor * gpt_neox_ff(const gpt_neox_layer_v2 & layer, ggml_v2_context * ctx, ggml_v2_tensor * inp) {
    return neox_detail::feed_forward<G>(layer, ctx, inp);
}

bool gpt_neox_v2_eval(const gpt_neox_v2_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                      std::vector<float> & logits, size_t & mem_per_token) {
    const size_t N = tokens.size();
    const gpt_neox_hparams & hp = model.hparams;
    // The memory holds n_ctx positions per layer; nothing may be written past them.
    if (!model.ctx || !legacy_eval_positions_fit(n_past, N, hp.n_ctx)) return false;

    static legacy_eval_pool pool;
    if (!pool.reserve(legacy_growth_rule::v2_neox, mem_per_token, N, __func__)) return false;

    G::context * ctx0 = G::init(pool.size, pool.buf);
    if (!ctx0) return false;
    // The graph record is large for a stack; one record, zeroed for every pass, serves them all.
    static const std::unique_ptr<G::graph> graph(new G::graph());
    G::graph * gf = graph.get();
    std::memset(gf, 0, sizeof *gf);
    gf->n_threads = n_threads;

    G::tensor * embd = G::new_1d(ctx0, G::i32, int64_t(N));
    if (embd) std::memcpy(embd->data, tokens.data(), N * sizeof(int32_t));
    G::tensor * x = G::get_rows(ctx0, model.embed_in_weight, embd);

    bool complete = true;
    auto rope = [&](G::tensor * t) { return ggml_v2_rope_inplace(ctx0, t, n_past, hp.n_rot, 2); };
    auto join = [&](G::tensor * t) { expand(gf, t, complete); };
    for (int il = 0; il < hp.n_layer; il++) {
        x = neox_detail::layer<G>(ctx0, model, model.layers[size_t(il)], il, x, n_past, N, rope, join, [] {});
    }
    x = legacy_affine<G>(ctx0, G::norm(ctx0, x), model.final_layer_norm_weight, model.final_layer_norm_bias);
    G::tensor * out = G::mul_mat(ctx0, model.embed_out_weight, x);
    if (!out || !complete) {
        // Some node did not fit the pool: nothing is computed from a partial graph.
        fprintf(stderr, "%s: the pass does not fit its %zu-byte pool\n", __func__, pool.size);
        G::free(ctx0);
        return false;
    }
    G::expand(gf, out);
    ggml_v2_graph_compute(ctx0, gf);

    neox_detail::copy_last_row<G>(out, hp.n_vocab, N, logits);
    if (mem_per_token == 0) mem_per_token = G::used_mem(ctx0) / N;
    G::free(ctx0);
    return true;
}
