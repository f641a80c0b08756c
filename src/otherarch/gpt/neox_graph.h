// The GPT-NeoX layer both library generations build: the fused, head-interleaved QKV projection,
// the rotation of q and k, the key/value memory (values transposed), the scores and the parallel
// or sequential residual. An era hands in its rotation, how a node joins its graph, and what
// happens between the attention and the feed-forward part.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "otherarch/gpt/library_face.h"
#include "otherarch/gpt/neox.h"

namespace neox_detail {

// The feed-forward block of a layer: norm, h_to_4h, GELU, 4h_to_h.
template <class L, class Layer>
typename L::tensor * feed_forward(const Layer & layer, typename L::context * ctx, typename L::tensor * inp) {
    typename L::tensor * cur = L::norm(ctx, inp);
    cur = legacy_affine<L>(ctx, cur, layer.post_attention_layernorm_weight, layer.post_attention_layernorm_bias);
    cur = legacy_linear<L>(ctx, cur, layer.dense_h_to_4h_weight, layer.dense_h_to_4h_bias);
    cur = L::gelu(ctx, cur);
    return legacy_linear<L>(ctx, cur, layer.dense_4h_to_h_weight, layer.dense_4h_to_h_bias);
}

// One layer over x at positions n_past .. n_past + N - 1. On the second library a node may be
// null (the pool is full); the nulls pass through to the output, which the pass then refuses.
template <class L, class Model, class Layer, class Rope, class Expand, class BeforeFeedForward>
typename L::tensor * layer(typename L::context * ctx0, const Model & model, const Layer & layer, int il,
                           typename L::tensor * x, int n_past, size_t N, Rope rope, Expand expand,
                           BeforeFeedForward before_ff) {
    using T = typename L::tensor;
    const gpt_neox_hparams & hp = model.hparams;
    const int64_t n = hp.n_embd, H = hp.n_head, d = n / H, L_ = hp.n_ctx;
    const size_t ek = L::element_size(model.memory_k), ev = L::element_size(model.memory_v);
    const int64_t T_ = n_past + int64_t(N);

    T * cur = legacy_affine<L>(ctx0, L::norm(ctx0, x), layer.input_layernorm_weight, layer.input_layernorm_bias);
    cur = legacy_linear<L>(ctx0, cur, layer.query_key_value_weight, layer.query_key_value_bias);

    // Each token's 3n values are one group of [q, k, v] (d values each) per head.
    T *q = nullptr, *k = nullptr, *v = nullptr;
    if (cur) {
        const size_t row = L::nb(cur, 1);
        auto part = [&](int64_t i) {
            return L::cont(ctx0, L::view_3d(ctx0, cur, d, H, int64_t(N), row / size_t(H), row,
                                            size_t(i * d) * sizeof(float)));
        };
        q = part(0);
        k = part(1);
        v = part(2);
    }
    if (hp.n_rot > 0) {
        q = rope(q);
        k = rope(k);
    }

    T * k_mem = L::view_1d(ctx0, model.memory_k, int64_t(N) * n, ek * size_t(n * (il * L_ + n_past)));
    T * v_mem = L::view_2d(ctx0, model.memory_v, int64_t(N), n, ev * size_t(L_), ev * size_t(il * L_ * n + n_past));
    expand(L::cpy(ctx0, k, k_mem));
    expand(L::cpy(ctx0, L::transpose(ctx0, L::reshape_2d(ctx0, v, n, int64_t(N))), v_mem));

    T * Q = L::permute(ctx0, q, 0, 2, 1, 3);
    T * K = L::permute(
        ctx0, L::reshape_3d(ctx0, L::view_1d(ctx0, model.memory_k, T_ * n, ek * size_t(il * L_ * n)), d, H, T_), 0,
        2, 1, 3);
    T * KQ = L::mul_mat(ctx0, K, Q);
    KQ = L::scale(ctx0, KQ, 1.0f / sqrtf(float(n) / float(H)));
    KQ = L::diag_mask_inf(ctx0, KQ, n_past);
    KQ = L::soft_max(ctx0, KQ);

    T * V = L::view_3d(ctx0, model.memory_v, T_, d, H, ev * size_t(L_), ev * size_t(L_ * d), ev * size_t(il * L_ * n));
    T * KQV = L::permute(ctx0, L::mul_mat(ctx0, V, KQ), 0, 2, 1, 3);
    cur = L::cpy(ctx0, KQV, L::new_2d(ctx0, L::f32, n, int64_t(N)));
    cur = legacy_linear<L>(ctx0, cur, layer.attention_dense_weight, layer.attention_dense_bias);

    before_ff();
    if (hp.par_res != 0) return L::add(ctx0, L::add(ctx0, feed_forward<L>(layer, ctx0, x), cur), x);
    T * y = L::add(ctx0, cur, x);
    return L::add(ctx0, feed_forward<L>(layer, ctx0, y), y);
}

// The scores of the last token: row N - 1 of the [n_vocab, N] output.
template <class L>
void copy_last_row(const typename L::tensor * out, int64_t n_vocab, size_t N, std::vector<float> & logits) {
    logits.resize(size_t(n_vocab));
    std::memcpy(logits.data(), static_cast<const float *>(L::data(out)) + size_t(n_vocab) * (N - 1),
                sizeof(float) * size_t(n_vocab));
}

}  // namespace neox_detail
