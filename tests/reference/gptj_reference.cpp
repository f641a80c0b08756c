/*
 * Runs a token sequence through a decoder whose attention and feed-forward branches both read the
 * same normalised input and are added to the state together. Positions enter through the rotation
 * of queries and keys, and the rotated keys and the values are cached per layer so that later
 * tokens can attend to them. The greedy picker sits on top: it runs the forward pass over the
 * whole sequence again for each new token, which keeps it free of state between steps.
 */
#include "reference/gptj_reference.h"

#include <algorithm>
#include <cmath>

#include "reference/gpt_math.h"

namespace lectern_test {

namespace {

using Vec = std::vector<double>;
using gpt_ref_math::gelu;
using gpt_ref_math::half;
using gpt_ref_math::layer_norm;

Vec matvec(const std::vector<float> & m, const Vec & x, size_t n_out) {
    Vec y(n_out, 0.0);
    const size_t n_in = x.size();
    for (size_t o = 0; o < n_out; o++) {
        double s = 0.0;
        for (size_t i = 0; i < n_in; i++) s += double(m[o * n_in + i]) * x[i];
        y[o] = s;
    }
    return y;
}

void rope(Vec & x, int n_head, int d_head, int n_rot, int pos, const gptj_ref_options & opt) {
    // With n_rot = 4 and d_head = 8, within_rot turns elements 0 to 3, while every_pair turns 0 to
    // 7. The pair at i0 = 4 then has exponent -4/4, so its angle is pos * freq_scale / freq_base.
    const int limit = opt.rope == gptj_rope::within_rot ? std::min(n_rot, d_head) : d_head;
    for (int h = 0; h < n_head; h++) {
        for (int i0 = 0; i0 < limit && i0 + 1 < d_head; i0 += 2) {
            const double theta = double(pos) * opt.freq_scale * std::pow(opt.freq_base, -double(i0) / double(n_rot));
            const double c = std::cos(theta), s = std::sin(theta);
            double & a = x[size_t(h * d_head + i0)];
            double & b = x[size_t(h * d_head + i0 + 1)];
            // a and b refer into x, so both old values are copied before either is overwritten.
            const double x0 = a, x1 = b;
            a = x0 * c - x1 * s;
            b = x0 * s + x1 * c;
        }
    }
}

}  // namespace

std::vector<std::vector<double>> gptj_ref_forward(const lectern_fixture::gptj_fixture & fx,
                                                  const std::vector<int> & tokens, const gptj_ref_options & opt) {
    const auto & sp = fx.spec;
    const int E = sp.n_embd, H = sp.n_head, D = E / H, V = sp.n_vocab;
    const size_t n_layer = fx.layers.size();
    std::vector<std::vector<Vec>> keys(n_layer), values(n_layer);
    std::vector<std::vector<double>> all;
    for (size_t t = 0; t < tokens.size(); t++) {
        const int pos = int(t);
        Vec x(fx.wte.begin() + size_t(tokens[t]) * E, fx.wte.begin() + size_t(tokens[t] + 1) * E);
        for (size_t il = 0; il < n_layer; il++) {
            const auto & L = fx.layers[il];
            const Vec h = layer_norm(x, L.ln_1_w, L.ln_1_b);
            Vec q = matvec(L.q, h, size_t(E)), k = matvec(L.k, h, size_t(E)), v = matvec(L.v, h, size_t(E));
            if (opt.rope == gptj_rope::within_rot) {
                // Stored in half precision first, then turned in the memory.
                for (double & e : k) e = half(e);
            }
            rope(q, H, D, sp.n_rot, pos, opt);
            rope(k, H, D, sp.n_rot, pos, opt);
            // In within_rot mode this is the second rounding of k, since turning rounded values
            // gives results between half-precision steps. The query is not rounded in either mode.
            for (double & e : k) e = half(e);
            for (double & e : v) e = half(e);
            keys[il].push_back(k);
            values[il].push_back(v);

            Vec merged(size_t(E), 0.0);
            for (int hh = 0; hh < H; hh++) {
                std::vector<double> score(t + 1);
                double mx = -INFINITY;
                for (size_t j = 0; j <= t; j++) {
                    double s = 0.0;
                    for (int d = 0; d < D; d++) s += q[size_t(hh * D + d)] * keys[il][j][size_t(hh * D + d)];
                    score[j] = s / std::sqrt(double(E) / double(H));
                    mx = std::max(mx, score[j]);
                }
                double sum = 0.0;
                for (double & s : score) sum += (s = std::exp(s - mx));
                for (size_t j = 0; j <= t; j++) {
                    for (int d = 0; d < D; d++) {
                        merged[size_t(hh * D + d)] += score[j] / sum * values[il][j][size_t(hh * D + d)];
                    }
                }
            }
            const Vec attn = matvec(L.out_proj, merged, size_t(E));
            // The feed-forward branch reads h, not the attention result, so the order of the two
            // branches does not matter.
            Vec ff = matvec(L.fc_in, h, size_t(4 * E));
            for (size_t i = 0; i < ff.size(); i++) ff[i] = gelu(ff[i] + L.fc_in_b[i]);
            const Vec out = matvec(L.fc_out, ff, size_t(E));
            for (int i = 0; i < E; i++) x[size_t(i)] = (out[size_t(i)] + L.fc_out_b[size_t(i)] + attn[size_t(i)]) + x[size_t(i)];
        }
        const Vec y = layer_norm(x, fx.ln_f_w, fx.ln_f_b);
        Vec logits = matvec(fx.lm_head, y, size_t(V));
        for (int i = 0; i < V; i++) logits[size_t(i)] += fx.lm_head_b[size_t(i)];
        all.push_back(std::move(logits));
    }
    return all;
}

std::vector<int> gptj_ref_greedy(const lectern_fixture::gptj_fixture & fx, std::vector<int> prompt, int n,
                                 const gptj_ref_options & opt, int banned) {
    std::vector<int> picked;
    for (int i = 0; i < n; i++) {
        // Only the scores of the last position choose the next token. The prompt must hold at
        // least one token when n is above zero, or there is no last position.
        const std::vector<double> last = gptj_ref_forward(fx, prompt, opt).back();
        int best = -1;
        for (int id = 0; id < int(last.size()); id++) {
            // The strict comparison keeps the lowest id on a tie, and best < 0 lets the first id
            // that is not banned start the search.
            if (id != banned && (best < 0 || last[size_t(id)] > last[size_t(best)])) best = id;
        }
        picked.push_back(best);
        // prompt is a copy, so growing it here leaves the caller's sequence alone.
        prompt.push_back(best);
    }
    return picked;
}

}  // namespace lectern_test
