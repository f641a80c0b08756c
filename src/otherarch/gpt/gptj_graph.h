// The pieces of the GPT-J graph the three library generations build alike, over a generation
// policy whose constructors either return a tensor or end the build of the pass.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "otherarch/gpt/eval_frame.h"

namespace gptj_detail {

// On the first two libraries a constructor that yields no tensor (the pass's pool is full) ends
// the build of the pass.
struct no_tensor {};
template <class T>
T * need(T * t) {
    if (!t) throw no_tensor();
    return t;
}

// The first two libraries' constructors as the GPT-J passes call them: each through need().
template <class Lib>
struct needing : Lib {
    using tensor = typename Lib::tensor;
    using context = typename Lib::context;
    static tensor * get_rows(context * c, tensor * a, tensor * b) { return need(Lib::get_rows(c, a, b)); }
    static tensor * norm(context * c, tensor * a) { return need(Lib::norm(c, a)); }
    static tensor * add(context * c, tensor * a, tensor * b) { return need(Lib::add(c, a, b)); }
    static tensor * mul(context * c, tensor * a, tensor * b) { return need(Lib::mul(c, a, b)); }
    static tensor * repeat(context * c, tensor * a, tensor * b) { return need(Lib::repeat(c, a, b)); }
    static tensor * mul_mat(context * c, tensor * a, tensor * b) { return need(Lib::mul_mat(c, a, b)); }
    static tensor * transpose(context * c, tensor * a) { return need(Lib::transpose(c, a)); }
    static tensor * gelu(context * c, tensor * a) { return need(Lib::gelu(c, a)); }
    static tensor * cpy(context * c, tensor * a, tensor * b) { return need(Lib::cpy(c, a, b)); }
    static tensor * permute(context * c, tensor * a, int p0, int p1, int p2, int p3) {
        return need(Lib::permute(c, a, p0, p1, p2, p3));
    }
    static tensor * reshape_2d(context * c, tensor * a, int64_t a0, int64_t a1) {
        return need(Lib::reshape_2d(c, a, a0, a1));
    }
    static tensor * reshape_3d(context * c, tensor * a, int64_t a0, int64_t a1, int64_t a2) {
        return need(Lib::reshape_3d(c, a, a0, a1, a2));
    }
    static tensor * view_1d(context * c, tensor * a, int64_t n, size_t off) { return need(Lib::view_1d(c, a, n, off)); }
    static tensor * view_2d(context * c, tensor * a, int64_t n0, int64_t n1, size_t nb1, size_t off) {
        return need(Lib::view_2d(c, a, n0, n1, nb1, off));
    }
    static tensor * view_3d(context * c, tensor * a, int64_t n0, int64_t n1, int64_t n2, size_t nb1, size_t nb2,
                            size_t off) {
        return need(Lib::view_3d(c, a, n0, n1, n2, nb1, nb2, off));
    }
    static tensor * scale(context * c, tensor * a, float s) { return need(Lib::scale(c, a, s)); }
    static tensor * diag_mask_inf(context * c, tensor * a, int n_past) {
        return need(Lib::diag_mask_inf(c, a, n_past));
    }
    static tensor * soft_max(context * c, tensor * a) { return need(Lib::soft_max(c, a)); }
};

// A pass's context over its pool, freed however the pass ends.
template <class Ops>
struct pass_context {
    typename Ops::context * ctx;
    explicit pass_context(const legacy_eval_pool & pool) : ctx(Ops::init(pool.size, pool.buf)) {}
    ~pass_context() {
        if (ctx) Ops::free(ctx);
    }
    pass_context(const pass_context &) = delete;
    pass_context & operator=(const pass_context &) = delete;
};

// The first two libraries' graph record, zeroed like the stack record it stands for; too large
// for the stack of a caller's thread.
template <class Ops>
std::unique_ptr<typename Ops::graph> new_graph(int n_threads) {
    std::unique_ptr<typename Ops::graph> gf(new typename Ops::graph());
    gf->n_threads = n_threads;
    return gf;
}

// norm(x) scaled by w and shifted by b, both broadcast over the tokens.
template <class Ops>
typename Ops::tensor * norm_affine(typename Ops::context * ctx, typename Ops::tensor * x, typename Ops::tensor * w,
                                   typename Ops::tensor * b) {
    x = Ops::norm(ctx, x);
    return Ops::add(ctx, Ops::mul(ctx, Ops::repeat(ctx, w, x), x), Ops::repeat(ctx, b, x));
}

// w x + b with the bias broadcast over the tokens, the bias first as the passes add it.
template <class Ops>
typename Ops::tensor * linear(typename Ops::context * ctx, typename Ops::tensor * w, typename Ops::tensor * b,
                              typename Ops::tensor * x) {
    typename Ops::tensor * y = Ops::mul_mat(ctx, w, x);
    return Ops::add(ctx, Ops::repeat(ctx, b, y), y);
}

// The feed-forward branch, which reads the same normalised input as the attention, and the
// residual sum of the layer: (ff + attn) + x.
template <class Ops>
typename Ops::tensor * feed_forward_residual(typename Ops::context * ctx, typename Ops::tensor * fc_in,
                                             typename Ops::tensor * fc_in_b, typename Ops::tensor * fc_out,
                                             typename Ops::tensor * fc_out_b, typename Ops::tensor * normed,
                                             typename Ops::tensor * attn, typename Ops::tensor * x) {
    typename Ops::tensor * ff = Ops::gelu(ctx, linear<Ops>(ctx, fc_in, fc_in_b, normed));
    ff = linear<Ops>(ctx, fc_out, fc_out_b, ff);
    return Ops::add(ctx, Ops::add(ctx, ff, attn), x);
}

// The attention of a layer on the later two libraries: q and k rotated (rope takes a
// [d_head, n_head, N] projection) before the keys are stored, the values stored transposed
// (element e of position p lies n_ctx * e + p into the layer), the scores scaled, masked and
// normalised, and the heads merged through the output projection.
template <class Ops, class Model, class Layer, class Rope>
typename Ops::tensor * rotated_attention(typename Ops::context * ctx0, typename Ops::graph * gf, const Model & model,
                                         const Layer & layer, int il, typename Ops::tensor * cur, int n_past, int N,
                                         Rope rope) {
    using T = typename Ops::tensor;
    const auto & hp = model.hparams;
    const int n_embd = hp.n_embd, n_ctx = hp.n_ctx, n_head = hp.n_head, d_head = n_embd / n_head;
    const size_t esk = Ops::element_size(model.memory_k), esv = Ops::element_size(model.memory_v);

    T * Qcur = rope(Ops::reshape_3d(ctx0, Ops::mul_mat(ctx0, layer.q_proj_weight, cur), d_head, n_head, N));
    T * Kcur = rope(Ops::reshape_3d(ctx0, Ops::mul_mat(ctx0, layer.k_proj_weight, cur), d_head, n_head, N));
    T * Vcur = Ops::transpose(ctx0, Ops::reshape_2d(ctx0, Ops::mul_mat(ctx0, layer.v_proj_weight, cur), n_embd, N));

    const size_t layer_pos = size_t(il) * size_t(n_ctx);
    {
        T * k = Ops::view_1d(ctx0, model.memory_k, int64_t(N) * n_embd, esk * n_embd * (layer_pos + size_t(n_past)));
        T * v = Ops::view_2d(ctx0, model.memory_v, N, n_embd, size_t(n_ctx) * esv,
                             layer_pos * esv * n_embd + size_t(n_past) * esv);
        Ops::expand(gf, Ops::cpy(ctx0, Kcur, k));
        Ops::expand(gf, Ops::cpy(ctx0, Vcur, v));
    }

    const int T_ = n_past + N;
    T * Q = Ops::permute(ctx0, Qcur, 0, 2, 1, 3);
    T * K = Ops::permute(
        ctx0,
        Ops::reshape_3d(ctx0, Ops::view_1d(ctx0, model.memory_k, int64_t(T_) * n_embd, esk * n_embd * layer_pos),
                        d_head, n_head, T_),
        0, 2, 1, 3);
    T * KQ = Ops::mul_mat(ctx0, K, Q);
    T * KQ_scaled = Ops::scale(ctx0, KQ, 1.0f / sqrtf(float(n_embd) / float(n_head)));
    T * KQ_masked = Ops::diag_mask_inf(ctx0, KQ_scaled, n_past);
    T * KQ_soft_max = Ops::soft_max(ctx0, KQ_masked);

    T * V = Ops::view_3d(ctx0, model.memory_v, T_, d_head, n_head, size_t(n_ctx) * esv,
                         size_t(n_ctx) * esv * size_t(d_head), layer_pos * esv * n_embd);
    T * KQV = Ops::mul_mat(ctx0, V, KQ_soft_max);
    T * KQV_merged = Ops::permute(ctx0, KQV, 0, 2, 1, 3);
    cur = Ops::cpy(ctx0, KQV_merged, need(Ops::new_2d(ctx0, Ops::f32, n_embd, N)));
    return Ops::mul_mat(ctx0, layer.out_proj_weight, cur);
}

// The end of every pass: the scores of token N - 1 (row N - 1 of the [n_vocab, N] logits) and,
// on the first pass, the pool's cost per token.
template <class Ops>
void finish_pass(const typename Ops::context * ctx0, const typename Ops::tensor * logits, int n_vocab, int N,
                 std::vector<float> & out, size_t & mem_per_token) {
    out.resize(size_t(n_vocab));
    memcpy(out.data(), static_cast<const float *>(Ops::data(logits)) + size_t(n_vocab) * size_t(N - 1),
           sizeof(float) * size_t(n_vocab));
    if (mem_per_token == 0) mem_per_token = Ops::used_mem(ctx0) / size_t(N);
}

}  // namespace gptj_detail
