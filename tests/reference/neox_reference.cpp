/*
 * Computes the whole sequence layer by layer. Within a layer, queries, keys and values are built
 * for all positions first, then each position attends to itself and earlier ones, and last the
 * feed-forward updates the hidden vectors in place. Weights are looked up by tensor name as they
 * are needed, so a missing one ends the run with an exception. The model's flags choose the
 * rotation scheme, the residual wiring and where half-precision rounding applies.
 */
#include "reference/neox_reference.h"

#include <cmath>
#include <stdexcept>

#include "reference/gpt_math.h"

namespace lectern_test {

namespace {

using Vec = std::vector<double>;
using gpt_ref_math::gelu;
using gpt_ref_math::half;
using gpt_ref_math::layer_norm;

// Returns a reference into the model's map, so no weights are copied and the model must outlive
// its use. The exception names the absent tensor.
const std::vector<float> & get(const NeoxRefModel & m, const std::string & name) {
    const auto it = m.w.find(name);
    if (it == m.w.end()) throw std::invalid_argument("reference model lacks " + name);
    return it->second;
}

// y = W x + b with W stored as rows of x.size() values.
Vec linear(const std::vector<float> & W, const std::vector<float> & b, Vec x, bool round_x) {
    // The length of b sets the number of output rows, so even a product without bias needs a
    // vector of zeros. x is taken by value, which keeps the rounding away from the caller's data.
    const size_t in = x.size(), out = b.size();
    if (round_x) for (double & v : x) v = half(v);
    Vec y(out);
    for (size_t o = 0; o < out; o++) {
        double s = 0;
        for (size_t i = 0; i < in; i++) s += double(W[o * in + i]) * x[i];
        y[o] = s + b[o];
    }
    return y;
}

// Rotates one head's values in place for position pos.
void rotate(const NeoxRefModel & m, double * h, int d, int pos) {
    const int r = m.n_rot;
    // Zero rotated values means no rotation, and leaving here also avoids dividing by r below.
    if (r == 0) return;
    auto pair = [&](int a, int b, double theta) {
        const double c = std::cos(theta), s = std::sin(theta);
        // Both old values are read before either is written, since each output needs both.
        const double x0 = h[a], x1 = h[b];
        h[a] = x0 * c - x1 * s;
        h[b] = x0 * s + x1 * c;
    };
    if (m.rope == NeoxRope::first_dims) {
        // With r = 4 and base 10000, the pairs are (0,2) and (1,3), turned by pos and pos/100 at
        // scale 1. Values from r onward stay unrotated.
        for (int i = 0; i < r / 2; i++) {
            pair(i, i + r / 2, m.rope_scale * pos * std::pow(m.rope_base, -2.0 * i / r));
        }
    } else {
        // With d = 8 and r = 4, k runs 0, 1 in the first block and 2, 3 in the second, whose
        // angles are pos/10000 and pos/1000000. This branch keeps base 10000 and ignores rope_base
        // and rope_scale.
        int k = 0;  // the angle index runs on across blocks
        for (int blk = 0; blk < d / r; blk++) {
            for (int i = 0; i < r / 2; i++, k++) pair(blk * r + i, blk * r + i + r / 2, pos * std::pow(10000.0, -2.0 * k / r));
        }
    }
}

}  // namespace

std::vector<std::vector<double>> neox_ref_forward(const NeoxRefModel & m, const std::vector<int> & tokens) {
    // n_embd must be a multiple of n_head, and token ids must lie below the embedding's row count;
    // no tokens gives an empty result.
    const int n = m.n_embd, H = m.n_head, d = n / H, T = int(tokens.size());
    const std::vector<float> & emb = get(m, "gpt_neox.embed_in.weight");
    std::vector<Vec> x(T, Vec(n));
    for (int t = 0; t < T; t++)
        for (int i = 0; i < n; i++) x[t][i] = emb[size_t(tokens[t]) * n + i];

    for (int il = 0; il < m.n_layer; il++) {
        const std::string p = "gpt_neox.layers." + std::to_string(il);
        auto W = [&](const char * s) -> const std::vector<float> & { return get(m, p + s); };
        // Keys, values and queries per token, head-interleaved in the fused projection.
        std::vector<Vec> q(T, Vec(n)), k(T, Vec(n)), v(T, Vec(n)), attn(T);
        for (int t = 0; t < T; t++) {
            const Vec h = layer_norm(x[t], W(".input_layernorm.weight"), W(".input_layernorm.bias"));
            const Vec qkv = linear(W(".attention.query_key_value.weight"), W(".attention.query_key_value.bias"), h,
                                   m.f16_matmul);
            for (int hd = 0; hd < H; hd++) {
                for (int j = 0; j < d; j++) {
                    // Each head owns 3 * d consecutive values: query, key, value. With d = 2, head
                    // 1 reads its query at 6 and 7, its key at 8 and 9, and its value at 10 and
                    // 11.
                    q[t][hd * d + j] = qkv[size_t(hd * 3 * d + j)];
                    k[t][hd * d + j] = qkv[size_t(hd * 3 * d + d + j)];
                    v[t][hd * d + j] = qkv[size_t(hd * 3 * d + 2 * d + j)];
                }
                rotate(m, &q[t][hd * d], d, t);
                rotate(m, &k[t][hd * d], d, t);
            }
            // Rounding follows rotation because the rotated keys are what the memory holds; the
            // query is rounded too, as it multiplies them.
            if (m.f16_memory) {
                for (double & e : k[t]) e = half(e);
                for (double & e : v[t]) e = half(e);
                for (double & e : q[t]) e = half(e);
            }
        }
        const double scale = 1.0 / std::sqrt(double(float(n) / float(H)));
        for (int t = 0; t < T; t++) {
            Vec merged(n, 0.0);
            for (int hd = 0; hd < H; hd++) {
                std::vector<double> s(t + 1);
                // Starts below any realistic score so that the first one replaces it.
                double mx = -1e300;
                for (int u = 0; u <= t; u++) {
                    double dot = 0;
                    for (int j = 0; j < d; j++) dot += q[t][hd * d + j] * k[u][hd * d + j];
                    s[u] = dot * scale;
                    mx = std::max(mx, s[u]);
                }
                double sum = 0;
                // Each score is replaced by its exponential while being summed; subtracting the
                // maximum keeps every term at or below 1.
                for (double & e : s) sum += (e = std::exp(e - mx));
                for (double & e : s) e = m.f16_memory ? half(e / sum) : e / sum;
                for (int j = 0; j < d; j++) {
                    double acc = 0;
                    for (int u = 0; u <= t; u++) acc += s[u] * v[u][hd * d + j];
                    merged[hd * d + j] = acc;
                }
            }
            attn[t] = linear(W(".attention.dense.weight"), W(".attention.dense.bias"), merged, m.f16_matmul);
        }
        auto ff = [&](const Vec & in) {
            Vec h = layer_norm(in, W(".post_attention_layernorm.weight"), W(".post_attention_layernorm.bias"));
            h = linear(W(".mlp.dense_h_to_4h.weight"), W(".mlp.dense_h_to_4h.bias"), h, m.f16_matmul);
            for (double & e : h) e = gelu(e);
            return linear(W(".mlp.dense_4h_to_h.weight"), W(".mlp.dense_4h_to_h.bias"), h, m.f16_matmul);
        };
        for (int t = 0; t < T; t++) {
            // The parallel form feeds the layer's input to the feed-forward and adds attention
            // afterwards; the sequential form adds attention first and feeds that sum. All
            // attention outputs are finished by now, so overwriting x[t] can't disturb other
            // positions.
            if (m.par_res) {
                const Vec f = ff(x[t]);
                for (int i = 0; i < n; i++) x[t][i] = f[i] + attn[t][i] + x[t][i];
            } else {
                Vec y(n);
                for (int i = 0; i < n; i++) y[i] = attn[t][i] + x[t][i];
                const Vec f = ff(y);
                for (int i = 0; i < n; i++) x[t][i] = f[i] + y[i];
            }
        }
    }
    const std::vector<float> & out = get(m, "embed_out.weight");
    std::vector<std::vector<double>> logits(T);
    for (int t = 0; t < T; t++) {
        const Vec h = layer_norm(x[t], get(m, "gpt_neox.final_layer_norm.weight"), get(m, "gpt_neox.final_layer_norm.bias"));
        // The output matrix has no bias, so zeros stand in, and their count gives the n_vocab
        // logits.
        logits[t] = linear(out, std::vector<float>(size_t(m.n_vocab), 0.0f), h, m.f16_matmul);
    }
    return logits;
}

}  // namespace lectern_test
