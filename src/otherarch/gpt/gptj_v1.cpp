// GPT-J on the first tensor library: files of the two oldest layouts. Keys are stored unrotated
// and rotated in the memory itself (only the new positions), values are kept untransposed, and the
// oldest layout multiplies by q, k, v, out_proj and fc_in through transposed views.
#include <cmath>
#include <cstring>

#include "otherarch/gpt/eval_frame.h"
#include "otherarch/gpt/gptj_graph.h"
#include "otherarch/gpt/gptj_load.h"

namespace {

using gptj_detail::need;
using gptj_detail::no_tensor;

// Serves as the policy for both the loader and the pass below. The first library's face has no
// weight-type or record-size rule, so both are supplied here.
struct gen_v1 : gptj_detail::needing<legacy_v1_lib> {
    using model = gptj_v1_model;
    static constexpr const char * loader_name = "legacy_gptj_model_load";
    static constexpr uint64_t object_bytes = 256;
    // The first GPT-J files name their weight type with the library's first four codes.
    static bool weight_type(int32_t f, type & t) { return legacy_v1_gptj_weight_type(f, t); }
    static size_t record_type_size(int32_t t) { return legacy_v1_gptj_record_type_size(t); }
};

}  // namespace

// Only the transposed format changes the load. The caller must give the same file_format to
// legacy_gptj_eval, which compares it with the loaded fc_in.
legacy_load_result legacy_gptj_model_load(const std::string & fname, gptj_v1_model & model, gpt_vocab & vocab,
                                          int file_format) {
    return gptj_detail::load<gen_v1>(fname, model, vocab, file_format == LEGACY_GPTJ_FORMAT_TRANSPOSED);
}

// The later eras' passes use this check too. Token ids index the rows of the embedding matrix, so
// with n_vocab 50400 the accepted ids are 0 to 50399; one bad id refuses the whole batch before
// anything is built.
bool legacy_gptj_tokens_fit(const gptj_hparams & hp, int n_past, const std::vector<int> & tokens) {
    if (!legacy_eval_positions_fit(n_past, tokens.size(), hp.n_ctx)) return false;
    for (int t : tokens) {
        if (t < 0 || t >= hp.n_vocab) return false;
    }
    return true;
}

// Evaluates the batch at positions n_past to n_past + N - 1, relying on the keys and values that
// earlier calls stored for the positions before it. The caller carries mem_per_token from call to
// call: the pool's reservation takes it before the pass and finish_pass receives it afterwards.
bool legacy_gptj_eval(const gptj_v1_model & model, int n_threads, int n_past, const std::vector<int> & embd_inp,
                      std::vector<float> & embd_w, size_t & mem_per_token, int file_format) {
    using G = gen_v1;
    const auto & hp = model.hparams;
    if (!model.ctx || !legacy_gptj_tokens_fit(hp, n_past, embd_inp)) return false;
    const int N = int(embd_inp.size());
    const int n_embd = hp.n_embd, n_layer = hp.n_layer, n_ctx = hp.n_ctx, n_head = hp.n_head;
    const int n_vocab = hp.n_vocab, n_rot = hp.n_rot, d_head = n_embd / n_head;

    // One pool serves every call and every model, so two evaluations must not run at the same
    // time.
    static legacy_eval_pool pool;
    if (!pool.reserve(legacy_growth_rule::v1, mem_per_token, size_t(N), "legacy_gptj_eval")) return false;

    const gptj_detail::pass_context<G> pass(pool);
    G::context * ctx0 = pass.ctx;
    if (!ctx0) return false;
    const auto gf = gptj_detail::new_graph<G>(n_threads);

    const bool transposed = file_format == LEGACY_GPTJ_FORMAT_TRANSPOSED;
    // The layout must be the one the record was loaded with: fc_in's orientation tells, and a
    // product of mismatched extents would stop the process.
    if (model.layers.empty() || model.layers[0].fc_in_weight->ne[0] != (transposed ? 4 * n_embd : n_embd)) return false;
    // A product needs the weight's first extent to equal the input's n_embd. The view turns the
    // oldest layout's fc_in from 4 * n_embd by n_embd into n_embd by 4 * n_embd without copying
    // data.
    auto weight = [&](G::tensor * w) { return transposed ? G::transpose(ctx0, w) : w; };
    const size_t esk = G::element_size(model.memory_k), esv = G::element_size(model.memory_v);

    G::tensor * logits = nullptr;
    try {
        G::tensor * embd = need(G::new_1d(ctx0, G::i32, N));
        memcpy(embd->data, embd_inp.data(), size_t(N) * sizeof(int32_t));
        G::tensor * inpL = G::get_rows(ctx0, model.wte_weight, embd);

        for (int il = 0; il < n_layer; ++il) {
            const auto & layer = model.layers[size_t(il)];
            G::tensor * cur = gptj_detail::norm_affine<G>(ctx0, inpL, layer.ln_1_weight, layer.ln_1_bias);
            G::tensor * inpSA = cur;

            G::tensor * Qcur = G::mul_mat(ctx0, weight(layer.q_proj_weight), cur);
            G::tensor * Kcur = G::mul_mat(ctx0, weight(layer.k_proj_weight), cur);
            G::tensor * Vcur = G::mul_mat(ctx0, weight(layer.v_proj_weight), cur);

            // Keys go in unrotated; they are rotated in the memory below.
            {
                // For layer 2, n_ctx 2048 and n_past 10, pos is 4106. With n_embd 4096 and
                // two-byte elements the view starts at byte 33636352.
                const size_t pos = size_t(il) * size_t(n_ctx) + size_t(n_past);
                G::tensor * k = G::view_1d(ctx0, model.memory_k, N * n_embd, esk * n_embd * pos);
                G::tensor * v = G::view_1d(ctx0, model.memory_v, N * n_embd, esv * n_embd * pos);
                // The copies enter the graph before the reads of the memory below. Those reads use
                // separate views with no link to the copies, so this order alone makes them see
                // the new entries. Evaluating a position again is possible because a fresh
                // unrotated key overwrites the rotated one.
                G::expand(gf.get(), G::cpy(ctx0, Kcur, k));
                G::expand(gf.get(), G::cpy(ctx0, Vcur, v));
            }

            const int T = n_past + N;
            const size_t layer_k = esk * size_t(n_embd) * size_t(il) * size_t(n_ctx);
            const size_t layer_v = esv * size_t(n_embd) * size_t(il) * size_t(n_ctx);
            // The copy splits each query into heads, and the permutation gives d_head, N, n_head,
            // so the product with K runs separately for each head.
            G::tensor * Q = G::permute(
                ctx0,
                need(ggml_v1_rope(ctx0, G::cpy(ctx0, Qcur, need(G::new_3d(ctx0, G::f32, d_head, n_head, N))), n_past,
                                  n_rot, 0)),
                0, 2, 1, 3);
            // Mode 1 rotates the positions from n_past on, in the memory itself.
            G::tensor * K = G::permute(
                ctx0,
                need(ggml_v1_rope(
                    ctx0, G::reshape_3d(ctx0, G::view_1d(ctx0, model.memory_k, T * n_embd, layer_k), d_head, n_head, T),
                    n_past, n_rot, 1)),
                0, 2, 1, 3);

            G::tensor * KQ = G::mul_mat(ctx0, K, Q);
            // The factor is one over the square root of the head width: 4096 / 16 = 256 gives
            // 0.0625.
            G::tensor * KQ_scaled = G::scale(ctx0, KQ, 1.0f / sqrtf(float(n_embd) / float(n_head)));
            // With n_past 10 and N 3 there are 13 columns; the first new token keeps columns 0 to
            // 10 and loses 11 and 12.
            G::tensor * KQ_masked = G::diag_mask_inf(ctx0, KQ_scaled, n_past);
            G::tensor * KQ_soft_max = G::soft_max(ctx0, KQ_masked);

            // The values become T, d_head, n_head, so their first extent matches the T scores of
            // each token in the product below.
            G::tensor * V_trans = G::permute(
                ctx0, G::reshape_3d(ctx0, G::view_1d(ctx0, model.memory_v, T * n_embd, layer_v), d_head, n_head, T), 1,
                2, 0, 3);
            G::tensor * KQV = G::mul_mat(ctx0, V_trans, KQ_soft_max);
            G::tensor * KQV_merged = G::permute(ctx0, KQV, 0, 2, 1, 3);
            // The permuted result is not contiguous; copying it into a new tensor joins the heads
            // into one n_embd vector per token.
            cur = G::cpy(ctx0, KQV_merged, need(G::new_2d(ctx0, G::f32, n_embd, N)));
            cur = G::mul_mat(ctx0, weight(layer.out_proj_weight), cur);
            G::tensor * attn = cur;

            // fc_out goes in without the view because both layouts store it in the same
            // orientation.
            inpL = gptj_detail::feed_forward_residual<G>(ctx0, weight(layer.fc_in_weight), layer.fc_in_bias,
                                                         layer.fc_out_weight, layer.fc_out_bias, inpSA, attn, inpL);
        }

        inpL = gptj_detail::norm_affine<G>(ctx0, inpL, model.ln_f_weight, model.ln_f_bias);
        logits = gptj_detail::linear<G>(ctx0, model.lm_head_weight, model.lm_head_bias, inpL);
    } catch (const no_tensor &) {
        // The graph has only been built so far, so the key/value memory is unchanged.
        return false;
    }

    G::expand(gf.get(), logits);
    ggml_v1_graph_compute(ctx0, gf.get());

    gptj_detail::finish_pass<G>(ctx0, logits, n_vocab, N, embd_w, mem_per_token);
    return true;
}
