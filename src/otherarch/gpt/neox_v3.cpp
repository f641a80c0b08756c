// The GPT-NeoX pass on the third-generation library: the second generation's layer with the
// rotation's frequency settings, positions as a tensor, and the per-layer intermediates in two
// scratch buffers (attention part, feed-forward part) that every layer reuses.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "otherarch/gpt/eval_frame.h"
#include "otherarch/gpt/graph_compute.h"
#include "otherarch/gpt/library_face.h"
#include "otherarch/gpt/neox.h"

namespace {

constexpr auto affine = legacy_affine<legacy_v3_lib>;
constexpr auto linear = legacy_linear<legacy_v3_lib>;
constexpr float norm_eps = legacy_v3_lib::norm_eps;

}  // namespace

ggml_v3_tensor * gpt_neox_ff(const gpt_neox_layer & layer, ggml_v3_context * ctx, ggml_v3_tensor * inp) {
    ggml_v3_tensor * cur = ggml_v3_norm(ctx, inp, norm_eps);
    cur = affine(ctx, cur, layer.post_attention_layernorm_weight, layer.post_attention_layernorm_bias);
    cur = linear(ctx, cur, layer.dense_h_to_4h_weight, layer.dense_h_to_4h_bias);
    cur = ggml_v3_gelu(ctx, cur);
    return linear(ctx, cur, layer.dense_4h_to_h_weight, layer.dense_4h_to_h_bias);
}

bool gpt_neox_eval(const gpt_neox_model & model, int n_threads, int n_past, const std::vector<int> & tokens,
                   std::vector<float> & logits, size_t & mem_per_token, bool use_scratch) {
    const size_t N = tokens.size();
    const gpt_neox_hparams & hp = model.hparams;
    const int64_t n = hp.n_embd, H = hp.n_head, d = n / H, L = hp.n_ctx, n_vocab = hp.n_vocab;
    if (!model.ctx || !legacy_eval_positions_fit(n_past, N, L)) return false;

    static legacy_eval_pool pool;
    static legacy_eval_scratch scratch;
    // A model wider or longer than the one the buffers were first sized for gets larger ones.
    if (!scratch.reserve(legacy_eval_scratch_sizes(legacy_scratch_family::neox, L, n), __func__)) {
        return false;
    }
    if (!pool.reserve(legacy_growth_rule::v3_neox, mem_per_token, N, __func__)) return false;

    ggml_v3_context * ctx0 = ggml_v3_init({pool.size, pool.buf, false});
    if (!ctx0) return false;
    ggml_v3_cgraph * gf = ggml_v3_new_graph_custom(ctx0, 8192, false);
    auto use = [&](void * buf, size_t size) {
        if (use_scratch) ggml_v3_set_scratch(ctx0, {0, size, buf});
    };

    ggml_v3_tensor * embd = ggml_v3_new_tensor_1d(ctx0, GGML_V3_TYPE_I32, int64_t(N));
    std::memcpy(embd->data, tokens.data(), N * sizeof(int32_t));
    ggml_v3_tensor * x = ggml_v3_get_rows(ctx0, model.embed_in_weight, embd);

    // Positions are filled while the graph is built, so they live in the pool, not in a scratch
    // buffer that the computation of an earlier layer overwrites.
    ggml_v3_tensor * pos = ggml_v3_new_tensor_1d(ctx0, GGML_V3_TYPE_I32, int64_t(N));
    for (size_t i = 0; i < N; i++) static_cast<int32_t *>(pos->data)[i] = n_past + int32_t(i);

    const size_t ek = ggml_v3_element_size(model.memory_k), ev = ggml_v3_element_size(model.memory_v);
    const int64_t T = n_past + int64_t(N);
    for (int il = 0; il < hp.n_layer; il++) {
        const gpt_neox_layer & layer = model.layers[size_t(il)];
        use(scratch.scr0, scratch.scr0_size);
        ggml_v3_tensor * cur = affine(ctx0, ggml_v3_norm(ctx0, x, norm_eps), layer.input_layernorm_weight,
                                      layer.input_layernorm_bias);
        cur = linear(ctx0, cur, layer.query_key_value_weight, layer.query_key_value_bias);

        // Each token's 3n values are one group of [q, k, v] (d values each) per head.
        const size_t row = cur->nb[1];
        auto part = [&](int64_t i) {
            return ggml_v3_cont(ctx0, ggml_v3_view_3d(ctx0, cur, d, H, int64_t(N), row / size_t(H), row,
                                                      size_t(i * d) * sizeof(float)));
        };
        ggml_v3_tensor * q = part(0);
        ggml_v3_tensor * k = part(1);
        ggml_v3_tensor * v = part(2);
        if (hp.n_rot > 0) {
            q = ggml_v3_rope_custom_inplace(ctx0, q, pos, hp.n_rot, 2, int(L), 0, hp.rope_freq_base,
                                            hp.rope_freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
            k = ggml_v3_rope_custom_inplace(ctx0, k, pos, hp.n_rot, 2, int(L), 0, hp.rope_freq_base,
                                            hp.rope_freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
        }

        ggml_v3_tensor * k_mem = ggml_v3_view_1d(ctx0, model.memory_k, int64_t(N) * n, ek * size_t(n * (il * L + n_past)));
        ggml_v3_tensor * v_mem = ggml_v3_view_2d(ctx0, model.memory_v, int64_t(N), n, ev * size_t(L),
                                                 ev * size_t(il * L * n + n_past));
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx0, k, k_mem));
        ggml_v3_build_forward_expand(
            gf, ggml_v3_cpy(ctx0, ggml_v3_transpose(ctx0, ggml_v3_reshape_2d(ctx0, v, n, int64_t(N))), v_mem));

        ggml_v3_tensor * Q = ggml_v3_permute(ctx0, q, 0, 2, 1, 3);
        ggml_v3_tensor * K = ggml_v3_permute(
            ctx0,
            ggml_v3_reshape_3d(ctx0, ggml_v3_view_1d(ctx0, model.memory_k, T * n, ek * size_t(il * L * n)), d, H, T),
            0, 2, 1, 3);
        ggml_v3_tensor * KQ = ggml_v3_mul_mat(ctx0, K, Q);
        KQ = ggml_v3_scale_inplace(ctx0, KQ, 1.0f / sqrtf(float(n) / float(H)));
        KQ = ggml_v3_diag_mask_inf_inplace(ctx0, KQ, n_past);
        KQ = ggml_v3_soft_max_inplace(ctx0, KQ);

        ggml_v3_tensor * V = ggml_v3_view_3d(ctx0, model.memory_v, T, d, H, ev * size_t(L), ev * size_t(L * d),
                                             ev * size_t(il * L * n));
        ggml_v3_tensor * KQV = ggml_v3_permute(ctx0, ggml_v3_mul_mat(ctx0, V, KQ), 0, 2, 1, 3);
        cur = ggml_v3_cpy(ctx0, KQV, ggml_v3_new_tensor_2d(ctx0, GGML_V3_TYPE_F32, n, int64_t(N)));
        cur = linear(ctx0, cur, layer.attention_dense_weight, layer.attention_dense_bias);

        use(scratch.scr1, scratch.scr1_size);
        if (hp.par_res != 0) {
            x = ggml_v3_add(ctx0, ggml_v3_add(ctx0, gpt_neox_ff(layer, ctx0, x), cur), x);
        } else {
            ggml_v3_tensor * y = ggml_v3_add(ctx0, cur, x);
            x = ggml_v3_add(ctx0, gpt_neox_ff(layer, ctx0, y), y);
        }
    }
    use(scratch.scr0, scratch.scr0_size);
    x = affine(ctx0, ggml_v3_norm(ctx0, x, norm_eps), model.final_layer_norm_weight, model.final_layer_norm_bias);
    use(nullptr, 0);
    ggml_v3_tensor * out = ggml_v3_mul_mat(ctx0, model.embed_out_weight, x);
    ggml_v3_build_forward_expand(gf, out);
    qmth_graph_compute_helper(gf, n_threads);

    logits.resize(size_t(n_vocab));
    std::memcpy(logits.data(), static_cast<const float *>(out->data) + size_t(n_vocab) * (N - 1),
                sizeof(float) * size_t(n_vocab));
    if (mem_per_token == 0) mem_per_token = ggml_v3_used_mem(ctx0) / N;
    ggml_v3_free(ctx0);
    return true;
}
