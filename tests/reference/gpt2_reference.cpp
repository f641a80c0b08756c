/*
 * Scores a token sequence one position at a time in plain loops. The embedding of a position goes
 * through the layers in order, each adding an attention result and then a feed-forward result to
 * the running state, which is finally normalised and multiplied by the output matrix. The keys and
 * values of earlier positions are kept per layer for the length of one call, so positions must be
 * run in order and separate calls share nothing.
 */
#include "reference/gpt2_reference.h"

#include <cmath>

#include "reference/gpt_math.h"

namespace lectern_reference {

namespace {

using vec = std::vector<double>;
using gpt_ref_math::gelu;
using gpt_ref_math::half;
using gpt_ref_math::layer_norm;

// rows of outputs over x.size() inputs, plus the bias.
vec affine(const std::vector<float> & m, const std::vector<float> & bias, const vec & x) {
    // The row width comes from x and the row count from bias, so m must hold their product, row
    // after row.
    const size_t in = x.size(), outs = bias.size();
    vec y(outs);
    for (size_t o = 0; o < outs; o++) {
        double s = bias[o];
        for (size_t k = 0; k < in; k++) s += double(m[o * in + k]) * x[k];
        y[o] = s;
    }
    return y;
}

}  // namespace

std::vector<std::vector<double>> gpt2_logits(const lectern_fixture::gpt2_weights & w, const std::vector<int> & tokens) {
    const size_t E = size_t(w.n_embd), H = size_t(w.n_head), d = E / H, V = size_t(w.n_vocab);
    const size_t L = w.layers.size();
    std::vector<std::vector<vec>> keys(L), values(L);
    std::vector<std::vector<double>> out;
    for (size_t p = 0; p < tokens.size(); p++) {
        vec x(E);
        for (size_t i = 0; i < E; i++) x[i] = double(w.wte[size_t(tokens[p]) * E + i]) + double(w.wpe[p * E + i]);
        for (size_t l = 0; l < L; l++) {
            const auto & ly = w.layers[l];
            const vec qkv = affine(ly.c_attn_w, ly.c_attn_b, layer_norm(x, ly.ln_1_g, ly.ln_1_b));
            vec k(E), v(E);
            for (size_t i = 0; i < E; i++) {
                // The projection yields three runs of E values: query, key, value. The query stays
                // in double; the two cached parts are rounded.
                k[i] = half(qkv[E + i]);
                v[i] = half(qkv[2 * E + i]);
            }
            keys[l].push_back(k);
            values[l].push_back(v);
            vec att(E, 0.0);
            const double scale = 1.0 / std::sqrt(double(float(E) / float(H)));
            for (size_t h = 0; h < H; h++) {
                vec s(p + 1);
                double mx = -1e300;
                // The current key is already cached, so a position attends to itself and to what
                // came before.
                for (size_t j = 0; j <= p; j++) {
                    double dot = 0;
                    for (size_t i = 0; i < d; i++) dot += qkv[h * d + i] * keys[l][j][h * d + i];
                    s[j] = dot * scale;
                    mx = std::max(mx, s[j]);
                }
                double sum = 0;
                // Subtracting the maximum keeps exp from overflowing and makes sum at least 1:
                // scores 1000 and 999 become 1 and 0.368.
                for (double & e : s) sum += (e = std::exp(e - mx));
                for (size_t j = 0; j <= p; j++) {
                    for (size_t i = 0; i < d; i++) att[h * d + i] += s[j] / sum * values[l][j][h * d + i];
                }
            }
            const vec proj = affine(ly.c_proj_w, ly.c_proj_b, att);
            vec y(E);
            for (size_t i = 0; i < E; i++) y[i] = proj[i] + x[i];
            vec f = affine(ly.c_fc_w, ly.c_fc_b, layer_norm(y, ly.ln_2_g, ly.ln_2_b));
            for (double & e : f) e = gelu(e);
            const vec m = affine(ly.mlp_proj_w, ly.mlp_proj_b, f);
            for (size_t i = 0; i < E; i++) x[i] = m[i] + y[i];
        }
        const vec t = layer_norm(x, w.ln_f_g, w.ln_f_b);
        vec logits(V);
        for (size_t r = 0; r < V; r++) {
            double s = 0;
            for (size_t i = 0; i < E; i++) s += double(w.lm_head[r * E + i]) * t[i];
            logits[r] = s;
        }
        out.push_back(std::move(logits));
    }
    return out;
}

}  // namespace lectern_reference
