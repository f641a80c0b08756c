// The GPT-NeoX pass on the third-generation library: the second generation's layer with the
// rotation's frequency settings, positions as a tensor, and the per-layer intermediates in two
// scratch buffers (attention part, feed-forward part) that every layer reuses.
#include <cstdio>
#include <cstring>

#include "otherarch/gpt/eval_frame.h"
#include "otherarch/gpt/graph_compute.h"
#include "otherarch/gpt/neox.h"
#include "otherarch/gpt/neox_graph.h"

namespace {

using G = legacy_v3_lib;

}  // namespace

ggml_v3_tensor * gpt_neox_ff(const gpt_neox_layer & layer, ggml_v3_context * ctx, ggml_v3_tensor * inp) {
    return neox_detail::feed_forward<G>(layer, ctx, inp);
}

bool gpt_neox_eval(const gpt_neox_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                   std::vector<float> & logits, size_t & mem_per_token, bool use_scratch) {
    const size_t N = tokens.size();
    const gpt_neox_hparams & hp = model.hparams;
    const int64_t n = hp.n_embd, L = hp.n_ctx;
    if (!model.ctx || !legacy_eval_positions_fit(n_past, N, L)) return false;

    static legacy_eval_pool pool;
    static legacy_eval_scratch scratch;
    // A model wider or longer than the one the buffers were first sized for gets larger ones.
    if (!scratch.reserve(legacy_eval_scratch_sizes(legacy_scratch_family::neox, L, n), __func__)) {
        return false;
    }
    if (!pool.reserve(legacy_growth_rule::v3_neox, mem_per_token, N, __func__)) return false;

    G::context * ctx0 = G::init(pool.size, pool.buf);
    if (!ctx0) return false;
    G::graph * gf = ggml_v3_new_graph_custom(ctx0, 8192, false);
    auto use = [&](void * buf, size_t size) {
        if (use_scratch) ggml_v3_set_scratch(ctx0, {0, size, buf});
    };

    G::tensor * embd = G::new_1d(ctx0, G::i32, int64_t(N));
    std::memcpy(embd->data, tokens.data(), N * sizeof(int32_t));
    G::tensor * x = G::get_rows(ctx0, model.embed_in_weight, embd);

    // Positions are filled while the graph is built, so they live in the pool, not in a scratch
    // buffer that the computation of an earlier layer overwrites.
    G::tensor * pos = G::new_1d(ctx0, G::i32, int64_t(N));
    for (size_t i = 0; i < N; i++) static_cast<int32_t *>(pos->data)[i] = n_past + int32_t(i);

    auto rope = [&](G::tensor * t) {
        return ggml_v3_rope_custom_inplace(ctx0, t, pos, hp.n_rot, 2, int(L), 0, hp.rope_freq_base, hp.rope_freq_scale,
                                           0.0f, 1.0f, 32.0f, 1.0f);
    };
    auto join = [&](G::tensor * t) { G::expand(gf, t); };
    // The attention part in the first scratch buffer, the feed-forward part in the second.
    auto to_second = [&] { use(scratch.scr1, scratch.scr1_size); };
    for (int il = 0; il < hp.n_layer; il++) {
        use(scratch.scr0, scratch.scr0_size);
        x = neox_detail::layer<G>(ctx0, model, model.layers[size_t(il)], il, x, n_past, N, rope, join, to_second);
    }
    use(scratch.scr0, scratch.scr0_size);
    x = legacy_affine<G>(ctx0, G::norm(ctx0, x), model.final_layer_norm_weight, model.final_layer_norm_bias);
    use(nullptr, 0);
    G::tensor * out = G::mul_mat(ctx0, model.embed_out_weight, x);
    G::expand(gf, out);
    qmth_graph_compute_helper(gf, n_threads);

    neox_detail::copy_last_row<G>(out, hp.n_vocab, N, logits);
    if (mem_per_token == 0) mem_per_token = G::used_mem(ctx0) / N;
    G::free(ctx0);
    return true;
}
