// One pre-norm decoder block as a graph: embedding rows from a q4_0 table, RMS norm, q/k/v
// products over q4_0 and f16 weights, rotary embedding, permutes and copies, scaled masked
// soft-max, the attention product, output projection and a SiLU-gated feed-forward. Computed on
// 1 and on many threads (identical bytes) and against a plain double-precision forward pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/fp16.h"
#include "ggml.h"

namespace {

// kHead * kHeadDim must equal kEmbd (4 * 16 = 64), since the graph reshapes each embedding into
// heads and later merges them back. Row lengths of q4_0 weights, kEmbd here, must be multiples of
// its 32-value block.
constexpr int kEmbd = 64, kHead = 4, kHeadDim = 16, kFF = 96, kVocab = 50, kTokens = 7;
constexpr float kEps = 1e-5f;

struct Weights {
    std::vector<float> tok, wq, wk, wv, wo, w1, w2, w3, attn_norm, ffn_norm;  // values as stored
};

std::vector<float> randv(size_t n, std::mt19937 & rng, float scale) {
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> v(n);
    for (float & x : v) x = d(rng);
    return v;
}

// A weight tensor of `type` holding `src` ([ne0, ne1] row-major); `src` is replaced by the values the
// tensor actually stores (dequantized or half-rounded), which the reference then uses.
ggml_tensor * weight(ggml_context * ctx, ggml_type type, int64_t ne0, int64_t ne1, std::vector<float> & src) {
    ggml_tensor * t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
    const ggml_type_traits_t tr = ggml_internal_get_type_traits(type);
    if (type == GGML_TYPE_F32) {
        std::memcpy(t->data, src.data(), src.size() * 4);
    } else {
        // Encoding goes row by row at the tensor's own stride nb[1], which for q4_0 is smaller
        // than ne0 floats. Decoding then overwrites the same row of src, so the source values are
        // gone afterwards.
        for (int64_t r = 0; r < ne1; ++r) {
            char * row = static_cast<char *>(t->data) + r * t->nb[1];
            tr.from_float_reference(src.data() + r * ne0, row, (int)ne0);
            tr.to_float(row, src.data() + r * ne0, (int)ne0);
        }
    }
    return t;
}

// Builds and computes the whole block in a fresh context. The weights are copied first because
// weight() overwrites its input; each run therefore quantizes the same originals, and runs differ
// only in n_threads. When stored is not null it receives the values the tensors really hold.
std::vector<float> run_block(const Weights & w0, const std::vector<int32_t> & tokens, int n_threads,
                             Weights * stored) {
    ggml_init_params ip{};
    // This one pool has to hold the weights, every intermediate result, the graph and the work
    // buffer that ggml_graph_compute_with_ctx takes from the context. Raise it when enlarging the
    // model.
    ip.mem_size = 32u << 20;
    ggml_context * ctx = ggml_init(ip);
    Weights w = w0;
    ggml_tensor * tok = weight(ctx, GGML_TYPE_Q4_0, kEmbd, kVocab, w.tok);
    ggml_tensor * wq = weight(ctx, GGML_TYPE_Q4_0, kEmbd, kEmbd, w.wq);
    ggml_tensor * wk = weight(ctx, GGML_TYPE_F16, kEmbd, kEmbd, w.wk);
    ggml_tensor * wv = weight(ctx, GGML_TYPE_Q4_0, kEmbd, kEmbd, w.wv);
    ggml_tensor * wo = weight(ctx, GGML_TYPE_F16, kEmbd, kEmbd, w.wo);
    ggml_tensor * w1 = weight(ctx, GGML_TYPE_Q4_0, kEmbd, kFF, w.w1);
    ggml_tensor * w3 = weight(ctx, GGML_TYPE_Q4_0, kEmbd, kFF, w.w3);
    ggml_tensor * w2 = weight(ctx, GGML_TYPE_F16, kFF, kEmbd, w.w2);
    ggml_tensor * an = weight(ctx, GGML_TYPE_F32, kEmbd, 1, w.attn_norm);
    ggml_tensor * fn = weight(ctx, GGML_TYPE_F32, kEmbd, 1, w.ffn_norm);
    // Has to follow the last weight() call, or some vectors would still hold unrounded values.
    if (stored) *stored = w;

    ggml_tensor * ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, kTokens);
    std::memcpy(ids->data, tokens.data(), kTokens * 4);
    ggml_tensor * pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, kTokens);
    for (int i = 0; i < kTokens; ++i) static_cast<int32_t *>(pos->data)[i] = i;
    // Causal mask: row r is the querying token and column c the attended one. Row 1 reads 0, 0,
    // -inf, -inf and so on, and the infinities become zero weights in the soft-max.
    ggml_tensor * mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kTokens, kTokens);
    for (int r = 0; r < kTokens; ++r)
        for (int c = 0; c < kTokens; ++c) static_cast<float *>(mask->data)[r * kTokens + c] = c > r ? -INFINITY : 0.0f;

    ggml_tensor * inp = ggml_get_rows(ctx, tok, ids);
    ggml_tensor * cur = ggml_mul(ctx, ggml_rms_norm(ctx, inp, kEps), an);
    // Splits each 64-value row into 4 heads of 16, giving [16, 4, 7]. The rotary step needs this
    // layout, with positions along dimension 2, so the permutes come after it.
    ggml_tensor * q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, wq, cur), kHeadDim, kHead, kTokens);
    ggml_tensor * k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, wk, cur), kHeadDim, kHead, kTokens);
    ggml_tensor * v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, wv, cur), kHeadDim, kHead, kTokens);
    q = ggml_rope(ctx, q, pos, kHeadDim, 0, 0);
    k = ggml_rope(ctx, k, pos, kHeadDim, 0, 0);
    ggml_tensor * Q = ggml_permute(ctx, q, 0, 2, 1, 3);                    // [d, tok, head]
    ggml_tensor * K = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));    // [d, kv, head]
    // Axis 0 moves to 1, 1 to 2 and 2 to 0, turning [16, 4, 7] into [7, 16, 4]. Token positions
    // then lie along the rows, which is the dimension the attention product sums over.
    ggml_tensor * Vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));   // [kv, d, head]
    ggml_tensor * kq = ggml_mul_mat(ctx, K, Q);                            // [kv, tok, head]
    // The scale is 1 / sqrt(16) = 0.25, applied to the scores before the mask is added.
    kq = ggml_soft_max_ext(ctx, kq, mask, 1.0f / std::sqrt((float)kHeadDim));
    ggml_tensor * kqv = ggml_mul_mat(ctx, Vt, kq);                         // [d, tok, head]
    ggml_tensor * merged = ggml_permute(ctx, kqv, 0, 2, 1, 3);             // [d, head, tok]
    // merged is only a permuted view of [16, 4, 7]. Copying its elements in row-major order into
    // [64, 7] puts the four heads of a token side by side in one row.
    cur = ggml_cpy(ctx, merged, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kEmbd, kTokens));
    ggml_tensor * sa = ggml_add(ctx, ggml_mul_mat(ctx, wo, cur), inp);
    cur = ggml_mul(ctx, ggml_rms_norm(ctx, sa, kEps), fn);
    ggml_tensor * h = ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, w1, cur)), ggml_mul_mat(ctx, w3, cur));
    ggml_tensor * out = ggml_add(ctx, ggml_mul_mat(ctx, w2, h), sa);

    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    ggml_graph_compute_with_ctx(ctx, gf, n_threads);
    // Copies the result out before ggml_free releases the memory behind out->data.
    std::vector<float> res(static_cast<float *>(out->data), static_cast<float *>(out->data) + kEmbd * kTokens);
    ggml_free(ctx);
    return res;
}

// y = W x for W stored [in, out] (row o holds the weights of output o).
std::vector<double> matvec(const std::vector<float> & W, int in, int outn, const std::vector<double> & x) {
    std::vector<double> y(outn);
    for (int o = 0; o < outn; ++o) {
        double s = 0;
        for (int i = 0; i < in; ++i) s += (double)W[o * in + i] * x[i];
        y[o] = s;
    }
    return y;
}

// Divides by the root of the mean square, with kEps inside the root, then applies the gain g. For
// x = {3, 4} the mean square is 12.5, so the values become about 0.849 and 1.131 before the gain.
std::vector<double> rmsnorm(const std::vector<double> & x, const std::vector<float> & g) {
    double ss = 0;
    for (double v : x) ss += v * v;
    const double s = 1.0 / std::sqrt(ss / x.size() + kEps);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * s * g[i];
    return y;
}

// Rotates neighbouring pairs (2k, 2k + 1) of each head by p * 10000^(-2k / 16). At p = 2 the pair
// k = 0 turns by 2 radians and k = 4 by 0.02; position 0 leaves x unchanged.
void rope(std::vector<double> & x, int p) {
    for (int h = 0; h < kHead; ++h)
        for (int k = 0; k < kHeadDim / 2; ++k) {
            const double th = p * std::pow(10000.0, -2.0 * k / kHeadDim);
            double & a = x[h * kHeadDim + 2 * k];
            double & b = x[h * kHeadDim + 2 * k + 1];
            // Both results are computed before either is stored, because a and b refer into x and
            // the second formula still needs the old a.
            const double na = a * std::cos(th) - b * std::sin(th), nb = a * std::sin(th) + b * std::cos(th);
            a = na;
            b = nb;
        }
}

// Same forward pass in doubles, one token at a time. The first loop prepares q, k and v for each
// token; the second attends only to j <= t, which takes the place of the graph's mask.
std::vector<double> reference_block(const Weights & w, const std::vector<int32_t> & tokens) {
    std::vector<std::vector<double>> inp(kTokens), q(kTokens), k(kTokens), v(kTokens);
    for (int t = 0; t < kTokens; ++t) {
        // Selects the token's row of the table: token 3 covers values 192 to 255. Ids must lie in
        // 0 to kVocab - 1.
        inp[t].assign(w.tok.begin() + tokens[t] * kEmbd, w.tok.begin() + (tokens[t] + 1) * kEmbd);
        const auto x = rmsnorm(inp[t], w.attn_norm);
        q[t] = matvec(w.wq, kEmbd, kEmbd, x);
        k[t] = matvec(w.wk, kEmbd, kEmbd, x);
        v[t] = matvec(w.wv, kEmbd, kEmbd, x);
        rope(q[t], t);
        rope(k[t], t);
    }
    std::vector<double> out(kEmbd * kTokens);
    for (int t = 0; t < kTokens; ++t) {
        std::vector<double> att(kEmbd, 0.0);
        for (int h = 0; h < kHead; ++h) {
            std::vector<double> s(t + 1);
            double mx = -INFINITY, sum = 0;
            for (int j = 0; j <= t; ++j) {
                double d = 0;
                for (int i = 0; i < kHeadDim; ++i) d += q[t][h * kHeadDim + i] * k[j][h * kHeadDim + i];
                s[j] = d / std::sqrt((double)kHeadDim);
                mx = std::max(mx, s[j]);
            }
            // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows and
            // sum is at least 1. The assignment inside the expression also replaces each score
            // with its exponential.
            for (double & e : s) sum += (e = std::exp(e - mx));
            for (int j = 0; j <= t; ++j)
                for (int i = 0; i < kHeadDim; ++i) att[h * kHeadDim + i] += s[j] / sum * v[j][h * kHeadDim + i];
        }
        auto sa = matvec(w.wo, kEmbd, kEmbd, att);
        for (int i = 0; i < kEmbd; ++i) sa[i] += inp[t][i];
        const auto x = rmsnorm(sa, w.ffn_norm);
        const auto g = matvec(w.w1, kEmbd, kFF, x);
        const auto u = matvec(w.w3, kEmbd, kFF, x);
        std::vector<double> hh(kFF);
        // SiLU is g times the sigmoid of g, written here as g / (1 + exp(-g)), and u gates it
        // element by element.
        for (int i = 0; i < kFF; ++i) hh[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
        const auto o = matvec(w.w2, kFF, kEmbd, hh);
        // The second residual adds sa, the attention output with its own residual, and not the raw
        // embedding.
        for (int i = 0; i < kEmbd; ++i) out[t * kEmbd + i] = o[i] + sa[i];
    }
    return out;
}

TEST(KernelDecoderBlock, ThreadCountsAgreeAndMatchDoubleReference) {
    // The fixed seed feeds all the draws below in sequence, so reordering or resizing one changes
    // the weights after it and the measured deviation.
    std::mt19937 rng(2024);
    Weights w;
    w.tok = randv(kEmbd * kVocab, rng, 1.0f);
    w.wq = randv(kEmbd * kEmbd, rng, 0.3f);
    w.wk = randv(kEmbd * kEmbd, rng, 0.3f);
    w.wv = randv(kEmbd * kEmbd, rng, 0.3f);
    w.wo = randv(kEmbd * kEmbd, rng, 0.15f);
    w.w1 = randv(kEmbd * kFF, rng, 0.15f);
    w.w3 = randv(kEmbd * kFF, rng, 0.15f);
    w.w2 = randv(kFF * kEmbd, rng, 0.15f);
    w.attn_norm = randv(kEmbd, rng, 0.2f);
    w.ffn_norm = randv(kEmbd, rng, 0.2f);
    for (float & x : w.attn_norm) x += 1.0f;
    for (float & x : w.ffn_norm) x += 1.0f;
    // Repeats token 3 at positions 0 and 2 for the last check, and includes the table's first and
    // last rows, 0 and 49.
    const std::vector<int32_t> tokens = {3, 17, 3, 49, 0, 25, 8};

    Weights stored;
    const auto one = run_block(w, tokens, 1, &stored);
    for (int n : {2, 4, 7}) {
        const auto many = run_block(w, tokens, n, nullptr);
        EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * 4), 0) << n << " threads";
    }

    // Activations are quantized to 8 bits for the q4_0 products (about 1% of the output's scale
    // here) and to halves for the f16 ones; SiLU and the soft-max exponential come from
    // half-precision tables (with f16 weights alone the deviation is below 0.1%).
    const auto ref = reference_block(stored, tokens);
    // The tolerance is relative to the largest reference output: a scale of 4 would allow a
    // deviation below 0.06.
    double scale = 0;
    for (double x : ref) scale = std::max(scale, std::abs(x));
    double worst = 0;
    for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(one[i] - ref[i]));
    EXPECT_LT(worst, 1.5e-2 * scale) << "scale " << scale;
    // Tokens 0 and 2 share an embedding row but not a position: their outputs differ.
    EXPECT_NE(std::memcmp(one.data(), one.data() + 2 * kEmbd, kEmbd * 4), 0);
}

}  // namespace
