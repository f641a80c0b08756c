// The GPT-NeoX pass on the second-generation library: the evaluation frame plus the NeoX layer
// (head-interleaved fused QKV, rotary mode 2 over n_rot, parallel or sequential residual).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "otherarch/gpt/eval_frame.h"
#include "otherarch/gpt/library_face.h"
#include "otherarch/gpt/neox.h"

namespace {

constexpr auto affine = legacy_affine<legacy_v2_lib>;
constexpr auto linear = legacy_linear<legacy_v2_lib>;

// A node whose operands are all there joins the graph; a missing one shows up in the output.
void expand(ggml_v2_cgraph * gf, ggml_v2_tensor * t, bool & complete) {
    if (t) {
        ggml_v2_build_forward_expand(gf, t);
    } else {
        complete = false;
    }
}

}  // namespace

ggml_v2_tensor * gpt_neox_ff(const gpt_neox_layer_v2 & layer, ggml_v2_context * ctx, ggml_v2_tensor * inp) {
    ggml_v2_tensor * cur = ggml_v2_norm(ctx, inp);
    cur = affine(ctx, cur, layer.post_attention_layernorm_weight, layer.post_attention_layernorm_bias);
    cur = linear(ctx, cur, layer.dense_h_to_4h_weight, layer.dense_h_to_4h_bias);
    cur = ggml_v2_gelu(ctx, cur);
    return linear(ctx, cur, layer.dense_4h_to_h_weight, layer.dense_4h_to_h_bias);
}

bool gpt_neox_v2_eval(const gpt_neox_v2_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                      std::vector<float> & logits, size_t & mem_per_token) {
    const size_t N = tokens.size();
    const gpt_neox_hparams & hp = model.hparams;
    const int64_t n = hp.n_embd, H = hp.n_head, d = n / H, L = hp.n_ctx, n_vocab = hp.n_vocab;
    // The memory holds L positions per layer; nothing may be written past them.
    if (!model.ctx || !legacy_eval_positions_fit(n_past, N, L)) return false;

    static legacy_eval_pool pool;
    if (!pool.reserve(legacy_growth_rule::v2_neox, mem_per_token, N, __func__)) return false;

    ggml_v2_context * ctx0 = ggml_v2_init({pool.size, pool.buf, false});
    if (!ctx0) return false;
    // The graph record is large for a stack; one record, zeroed for every pass, serves them all.
    static const std::unique_ptr<ggml_v2_cgraph> graph(new ggml_v2_cgraph());
    ggml_v2_cgraph * gf = graph.get();
    std::memset(gf, 0, sizeof *gf);
    gf->n_threads = n_threads;

    ggml_v2_tensor * embd = ggml_v2_new_tensor_1d(ctx0, GGML_V2_TYPE_I32, int64_t(N));
    if (embd) std::memcpy(embd->data, tokens.data(), N * sizeof(int32_t));
    ggml_v2_tensor * x = ggml_v2_get_rows(ctx0, model.embed_in_weight, embd);

    const size_t ek = ggml_v2_element_size(model.memory_k), ev = ggml_v2_element_size(model.memory_v);
    const int64_t T = n_past + int64_t(N);
    bool complete = true;
    for (int il = 0; il < hp.n_layer; il++) {
        const gpt_neox_layer_v2 & layer = model.layers[size_t(il)];
        ggml_v2_tensor * cur = affine(ctx0, ggml_v2_norm(ctx0, x), layer.input_layernorm_weight,
                                      layer.input_layernorm_bias);
        cur = linear(ctx0, cur, layer.query_key_value_weight, layer.query_key_value_bias);

        // Each token's 3n values are one group of [q, k, v] (d values each) per head.
        ggml_v2_tensor *q = nullptr, *k = nullptr, *v = nullptr;
        if (cur) {
            const size_t row = cur->nb[1];
            auto part = [&](int64_t i) {
                return ggml_v2_cont(ctx0, ggml_v2_view_3d(ctx0, cur, d, H, int64_t(N), row / size_t(H), row,
                                                          size_t(i * d) * sizeof(float)));
            };
            q = part(0);
            k = part(1);
            v = part(2);
        }
        if (hp.n_rot > 0) {
            q = ggml_v2_rope_inplace(ctx0, q, n_past, hp.n_rot, 2);
            k = ggml_v2_rope_inplace(ctx0, k, n_past, hp.n_rot, 2);
        }

        ggml_v2_tensor * k_mem = ggml_v2_view_1d(ctx0, model.memory_k, int64_t(N) * n, ek * size_t(n * (il * L + n_past)));
        ggml_v2_tensor * v_mem = ggml_v2_view_2d(ctx0, model.memory_v, int64_t(N), n, ev * size_t(L),
                                                 ev * size_t(il * L * n + n_past));
        expand(gf, ggml_v2_cpy(ctx0, k, k_mem), complete);
        expand(gf, ggml_v2_cpy(ctx0, ggml_v2_transpose(ctx0, ggml_v2_reshape_2d(ctx0, v, n, int64_t(N))), v_mem), complete);

        ggml_v2_tensor * Q = ggml_v2_permute(ctx0, q, 0, 2, 1, 3);
        ggml_v2_tensor * K = ggml_v2_permute(
            ctx0,
            ggml_v2_reshape_3d(ctx0, ggml_v2_view_1d(ctx0, model.memory_k, T * n, ek * size_t(il * L * n)), d, H, T),
            0, 2, 1, 3);
        ggml_v2_tensor * KQ = ggml_v2_mul_mat(ctx0, K, Q);
        KQ = ggml_v2_scale_inplace(ctx0, KQ, ggml_v2_new_f32(ctx0, 1.0f / sqrtf(float(n) / float(H))));
        KQ = ggml_v2_diag_mask_inf_inplace(ctx0, KQ, n_past);
        KQ = ggml_v2_soft_max_inplace(ctx0, KQ);

        ggml_v2_tensor * V = ggml_v2_view_3d(ctx0, model.memory_v, T, d, H, ev * size_t(L), ev * size_t(L * d),
                                             ev * size_t(il * L * n));
        ggml_v2_tensor * KQV = ggml_v2_permute(ctx0, ggml_v2_mul_mat(ctx0, V, KQ), 0, 2, 1, 3);
        ggml_v2_tensor * merged = ggml_v2_new_tensor_2d(ctx0, GGML_V2_TYPE_F32, n, int64_t(N));
        cur = ggml_v2_cpy(ctx0, KQV, merged);
        cur = linear(ctx0, cur, layer.attention_dense_weight, layer.attention_dense_bias);

        if (hp.par_res != 0) {
            x = ggml_v2_add(ctx0, ggml_v2_add(ctx0, gpt_neox_ff(layer, ctx0, x), cur), x);
        } else {
            ggml_v2_tensor * y = ggml_v2_add(ctx0, cur, x);
            x = ggml_v2_add(ctx0, gpt_neox_ff(layer, ctx0, y), y);
        }
    }
    x = affine(ctx0, ggml_v2_norm(ctx0, x), model.final_layer_norm_weight, model.final_layer_norm_bias);
    ggml_v2_tensor * out = ggml_v2_mul_mat(ctx0, model.embed_out_weight, x);
    if (!out || !complete) {
        // Some node did not fit the pool: nothing is computed from a partial graph.
        fprintf(stderr, "%s: the pass does not fit its %zu-byte pool\n", __func__, pool.size);
        ggml_v2_free(ctx0);
        return false;
    }
    ggml_v2_build_forward_expand(gf, out);
    ggml_v2_graph_compute(ctx0, gf);

    logits.resize(size_t(n_vocab));
    std::memcpy(logits.data(), static_cast<const float *>(out->data) + size_t(n_vocab) * (N - 1),
                sizeof(float) * size_t(n_vocab));
    if (mem_per_token == 0) mem_per_token = ggml_v2_used_mem(ctx0) / N;
    ggml_v2_free(ctx0);
    return true;
}
