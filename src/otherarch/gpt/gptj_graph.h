// The pieces of the GPT-J graph the three library generations build alike, over a generation
// policy whose constructors either return a tensor or end the build of the pass.
#pragma once

#include <cstring>
#include <vector>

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
    static tensor * norm(context * c, tensor * a) { return need(Lib::norm(c, a)); }
    static tensor * add(context * c, tensor * a, tensor * b) { return need(Lib::add(c, a, b)); }
    static tensor * mul(context * c, tensor * a, tensor * b) { return need(Lib::mul(c, a, b)); }
    static tensor * repeat(context * c, tensor * a, tensor * b) { return need(Lib::repeat(c, a, b)); }
    static tensor * mul_mat(context * c, tensor * a, tensor * b) { return need(Lib::mul_mat(c, a, b)); }
    static tensor * gelu(context * c, tensor * a) { return need(Lib::gelu(c, a)); }
};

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

// The scores of token N - 1: row N - 1 of the [n_vocab, N] logits.
inline void copy_last_row(const void * logits, int n_vocab, int N, std::vector<float> & out) {
    out.resize(size_t(n_vocab));
    memcpy(out.data(), static_cast<const float *>(logits) + size_t(n_vocab) * size_t(N - 1),
           sizeof(float) * size_t(n_vocab));
}

}  // namespace gptj_detail
