/*
 * Advances a recurrent state by one token and produces that token's logits. Each block owns five
 * vectors of the state: two hold the previous token's normalised inputs, and three hold a running
 * weighted average in a scaled form. A caller starts from fresh_state() and passes the same vector
 * to step() for successive tokens, in order, since each call overwrites the state. Attention and
 * feed-forward each add their result to the hidden vector in turn.
 */
#include "reference/rwkv_reference.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace lectern_reference {

using vecd = std::vector<double>;

// Keeps a reference to the fixture, not a copy, so the fixture must outlive this object.
rwkv_ref::rwkv_ref(const lectern_fixture::rwkv_fixture & fixture)
    : n_vocab(fixture.spec.n_vocab), n_embed(fixture.spec.n_embed), n_layer(fixture.spec.n_layer),
      n_ffn(fixture.spec.n_ffn), f(fixture) {}

vecd rwkv_ref::fresh_state() const {
    vecd s((size_t) n_layer * 5 * n_embed, 0.0);
    for (uint32_t i = 0; i < n_layer; i++) {
        // The fifth vector holds the running maximum exponent. Starting it at -1e30 makes the old
        // average's weight vanish, so the first token's average is its own value. With 32 values
        // per vector, block 1's maxima begin at index 288.
        for (uint32_t j = 0; j < n_embed; j++) s[((size_t) i * 5 + 4) * n_embed + j] = -1e30;
    }
    return s;
}

namespace {

const std::vector<float> & w(const lectern_fixture::rwkv_fixture & f, const std::string & name) {
    // at() throws when the fixture lacks the name.
    return f.weights.at(name).values;
}

vecd norm(const vecd & x, const std::vector<float> & g, const std::vector<float> & b) {
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= (double) x.size();
    for (double v : x) var += (v - mean) * (v - mean);
    var /= (double) x.size();
    vecd y(x.size());
    // The small constant inside the root keeps a constant input from dividing by zero; it then
    // yields just the bias.
    for (size_t i = 0; i < x.size(); i++) y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * g[i] + b[i];
    return y;
}

// rows x width matrix (row-major, one row per output) times a width vector.
vecd matvec(const std::vector<float> & m, size_t rows, const vecd & x) {
    vecd y(rows, 0.0);
    for (size_t r = 0; r < rows; r++) {
        double acc = 0;
        for (size_t c = 0; c < x.size(); c++) acc += (double) m[r * x.size() + c] * x[c];
        y[r] = acc;
    }
    return y;
}

vecd mix(const vecd & x, const vecd & prev, const std::vector<float> & m) {
    vecd y(x.size());
    // A factor of 1 takes only the current input and 0 only the previous token's.
    for (size_t i = 0; i < x.size(); i++) y[i] = x[i] * m[i] + prev[i] * (1.0 - m[i]);
    return y;
}

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

}  // namespace

// The state must have the length fresh_state() gives, and the token must be below n_vocab.
vecd rwkv_ref::step(vecd & state, uint32_t token) const {
    const size_t E = n_embed;
    const std::vector<float> & emb = w(f, "emb.weight");
    vecd x(emb.begin() + (size_t) token * E, emb.begin() + (size_t) (token + 1) * E);
    // This extra norm applies once, to the embedding, before the first block.
    x = norm(x, w(f, "blocks.0.ln0.weight"), w(f, "blocks.0.ln0.bias"));

    for (uint32_t i = 0; i < n_layer; i++) {
        const std::string p = "blocks." + std::to_string(i) + ".";
        double * ffn_shift = &state[((size_t) i * 5 + 0) * E];
        double * att_shift = &state[((size_t) i * 5 + 1) * E];
        double * num = &state[((size_t) i * 5 + 2) * E];
        double * den = &state[((size_t) i * 5 + 3) * E];
        double * mx = &state[((size_t) i * 5 + 4) * E];

        // attention
        vecd xa = norm(x, w(f, p + "ln1.weight"), w(f, p + "ln1.bias"));
        // The previous input is copied out before the current one replaces it; all three mixes
        // below need the old one.
        vecd prev(att_shift, att_shift + E);
        std::copy(xa.begin(), xa.end(), att_shift);
        const vecd r = matvec(w(f, p + "att.receptance.weight"), E, mix(xa, prev, w(f, p + "att.time_mix_r")));
        const vecd k = matvec(w(f, p + "att.key.weight"), E, mix(xa, prev, w(f, p + "att.time_mix_k")));
        const vecd v = matvec(w(f, p + "att.value.weight"), E, mix(xa, prev, w(f, p + "att.time_mix_v")));
        const std::vector<float> & first = w(f, p + "att.time_first");
        const std::vector<float> & decay = w(f, p + "att.time_decay");
        vecd rwkv(E);
        for (size_t j = 0; j < E; j++) {
            double ww = first[j] + k[j];
            // The averages are weighted by exponentials of mx and ww. Factoring out the larger
            // exponent q leaves factors of at most 1, and q cancels between numerator and
            // denominator.
            double q = std::max(mx[j], ww);
            double e1 = std::exp(mx[j] - q), e2 = std::exp(ww - q);
            const double wkv = (e1 * num[j] + e2 * v[j]) / (e1 * den[j] + e2);
            // The stored average is decayed and then takes in k without time_first, which thus
            // affects only the current output. From a fresh state this leaves num = v, den = 1 and
            // mx = k. It must follow wkv, which reads the old values.
            ww = mx[j] + decay[j];
            q = std::max(ww, k[j]);
            e1 = std::exp(ww - q);
            e2 = std::exp(k[j] - q);
            num[j] = e1 * num[j] + e2 * v[j];
            den[j] = e1 * den[j] + e2;
            mx[j] = q;
            rwkv[j] = sigmoid(r[j]) * wkv;
        }
        const vecd att = matvec(w(f, p + "att.output.weight"), E, rwkv);
        for (size_t j = 0; j < E; j++) x[j] += att[j];

        // feed-forward
        vecd xf = norm(x, w(f, p + "ln2.weight"), w(f, p + "ln2.bias"));
        // Same order as in attention: save the old input before storing the new one.
        vecd fprev(ffn_shift, ffn_shift + E);
        std::copy(xf.begin(), xf.end(), ffn_shift);
        const vecd fr = matvec(w(f, p + "ffn.receptance.weight"), E, mix(xf, fprev, w(f, p + "ffn.time_mix_r")));
        vecd fk = matvec(w(f, p + "ffn.key.weight"), n_ffn, mix(xf, fprev, w(f, p + "ffn.time_mix_k")));
        // Squared ReLU: 3 becomes 9, and -3 becomes 0.
        for (double & v2 : fk) v2 = v2 > 0 ? v2 * v2 : 0.0;
        const vecd fv = matvec(w(f, p + "ffn.value.weight"), E, fk);
        for (size_t j = 0; j < E; j++) x[j] += sigmoid(fr[j]) * fv[j];
    }

    x = norm(x, w(f, "ln_out.weight"), w(f, "ln_out.bias"));
    return matvec(w(f, "head.weight"), n_vocab, x);
}

}  // namespace lectern_reference
