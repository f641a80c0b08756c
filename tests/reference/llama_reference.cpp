#include "reference/llama_reference.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/fp16.h"
#include "ggml.h"
#include "llama/llama-model.h"

namespace lectern_test {

namespace {

Matrix to_double(const ggml_tensor * t) {
    Matrix out;
    if (t == nullptr) return out;
    const int64_t n = ggml_nelements(t);
    std::vector<float> f(static_cast<size_t>(n));
    const int64_t row = t->ne[0];
    const int64_t rows = n / row;
    const auto traits = ggml_internal_get_type_traits(t->type);
    for (int64_t r = 0; r < rows; ++r) {
        const char * src = static_cast<const char *>(t->data) + size_t(r) * t->nb[1];
        float * dst = f.data() + r * row;
        if (t->type == GGML_TYPE_F32) {
            std::copy_n(reinterpret_cast<const float *>(src), row, dst);
        } else {
            traits.to_float(src, dst, int(row));
        }
    }
    out.assign(f.begin(), f.end());
    const ggml_type vec_dot_type = traits.vec_dot_type;
    out.act = vec_dot_type == GGML_TYPE_F16 ? ActRounding::f16
              : vec_dot_type == GGML_TYPE_Q8_0 ? ActRounding::q8_0
                                               : ActRounding::none;
    return out;
}

double round_f16(double x) { return double(lectern::core::fp16_to_fp32(lectern::core::fp32_to_fp16(float(x)))); }

std::vector<double> round_activations(const std::vector<double> & x, ActRounding how) {
    if (how == ActRounding::none) return x;
    std::vector<double> y(x.size());
    if (how == ActRounding::f16) {
        for (size_t i = 0; i < x.size(); ++i) y[i] = round_f16(float(x[i]));
        return y;
    }
    for (size_t b = 0; b + 32 <= x.size(); b += 32) {
        float amax = 0.0f;
        for (size_t i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(float(x[b + i])));
        const float d = amax / 127.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        const double dh = round_f16(d);
        for (size_t i = 0; i < 32; ++i) y[b + i] = double(std::nearbyint(float(x[b + i]) * id)) * dh;
    }
    return y;
}

std::vector<double> matvec(const Matrix & w, const std::vector<double> & x_in) {
    const std::vector<double> x = round_activations(x_in, w.act);
    const size_t cols = x.size();
    const size_t rows = w.size() / cols;
    std::vector<double> y(rows, 0.0);
    for (size_t r = 0; r < rows; ++r) {
        double s = 0.0;
        for (size_t c = 0; c < cols; ++c) s += w[r * cols + c] * x[c];
        y[r] = s;
    }
    return y;
}

void add_bias(std::vector<double> & y, const std::vector<double> & b) {
    for (size_t i = 0; i < b.size(); ++i) y[i] += b[i];
}

std::vector<double> rms_norm(const std::vector<double> & x, const std::vector<double> & w, double eps) {
    double ss = 0.0;
    for (double v : x) ss += v * v;
    const double scale = 1.0 / std::sqrt(ss / double(x.size()) + eps);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * scale * w[i];
    return y;
}

// Adjacent pairs rotated by pos * base^(-2i/n_rot), scaled linearly by rope_scale.
void rope(std::vector<double> & x, int n_heads, int head_dim, int n_rot, int pos, double base, double scale) {
    for (int h = 0; h < n_heads; ++h) {
        double * v = x.data() + size_t(h) * size_t(head_dim);
        for (int i = 0; i < n_rot; i += 2) {
            const double theta = double(pos) * scale * std::pow(base, -double(i) / double(n_rot));
            const double c = std::cos(theta), s = std::sin(theta);
            const double x0 = v[i], x1 = v[i + 1];
            v[i] = x0 * c - x1 * s;
            v[i + 1] = x0 * s + x1 * c;
        }
    }
}

double silu(double x) { return x / (1.0 + std::exp(-x)); }

std::vector<double> ffn(const Matrix & gate, const Matrix & up, const Matrix & down, const std::vector<double> & x) {
    std::vector<double> g = matvec(gate, x), u = matvec(up, x);
    for (size_t i = 0; i < g.size(); ++i) g[i] = silu(g[i]) * u[i];
    return matvec(down, g);
}

}  // namespace

RefModel ref_model_from(const llama_model & model) {
    const auto & hp = model.hparams;
    RefModel m;
    m.n_vocab = int(hp.n_vocab);
    m.n_embd = int(hp.n_embd);
    m.n_head = int(hp.n_head);
    m.n_head_kv = int(hp.n_head_kv);
    m.n_layer = int(hp.n_layer);
    m.n_ff = int(hp.n_ff);
    m.n_rot = int(hp.n_rot);
    m.n_expert = int(hp.n_expert);
    m.n_expert_used = int(hp.n_expert_used);
    m.rms_eps = hp.f_norm_rms_eps;
    m.rope_base = hp.rope_freq_base_train;
    m.rope_scale = hp.rope_freq_scale_train;
    m.tok_embd = to_double(model.tok_embd);
    m.output_norm = to_double(model.output_norm);
    m.output = to_double(model.output);
    for (const llama_layer & l : model.layers) {
        RefLayer r;
        r.attn_norm = to_double(l.attn_norm);
        r.ffn_norm = to_double(l.ffn_norm);
        r.wq = to_double(l.wq);
        r.wk = to_double(l.wk);
        r.wv = to_double(l.wv);
        r.wo = to_double(l.wo);
        r.bq = to_double(l.bq);
        r.bk = to_double(l.bk);
        r.bv = to_double(l.bv);
        r.bo = to_double(l.bo);
        r.gate = to_double(l.ffn_gate);
        r.up = to_double(l.ffn_up);
        r.down = to_double(l.ffn_down);
        r.gate_inp = to_double(l.ffn_gate_inp);
        for (int e = 0; e < m.n_expert; ++e) {
            r.gate_exp.push_back(to_double(l.ffn_gate_exp[e]));
            r.up_exp.push_back(to_double(l.ffn_up_exp[e]));
            r.down_exp.push_back(to_double(l.ffn_down_exp[e]));
        }
        m.layers.push_back(std::move(r));
    }
    return m;
}

std::vector<std::vector<double>> ref_llama_forward(const RefModel & m, const std::vector<int> & tokens) {
    const int head_dim = m.n_embd / m.n_head;
    const int kv_dim = head_dim * m.n_head_kv;
    const int group = m.n_head / m.n_head_kv;
    std::vector<std::vector<std::vector<double>>> kcache(size_t(m.n_layer)), vcache(size_t(m.n_layer));
    std::vector<std::vector<double>> all_logits;

    for (size_t t = 0; t < tokens.size(); ++t) {
        const int pos = int(t);
        std::vector<double> x(m.tok_embd.begin() + long(tokens[t]) * m.n_embd,
                              m.tok_embd.begin() + long(tokens[t] + 1) * m.n_embd);
        for (int il = 0; il < m.n_layer; ++il) {
            const RefLayer & L = m.layers[size_t(il)];
            const std::vector<double> h = rms_norm(x, L.attn_norm, m.rms_eps);
            std::vector<double> q = matvec(L.wq, h), k = matvec(L.wk, h), v = matvec(L.wv, h);
            add_bias(q, L.bq);
            add_bias(k, L.bk);
            add_bias(v, L.bv);
            rope(q, m.n_head, head_dim, m.n_rot, pos, m.rope_base, m.rope_scale);
            rope(k, m.n_head_kv, head_dim, m.n_rot, pos, m.rope_base, m.rope_scale);
            kcache[size_t(il)].push_back(k);
            vcache[size_t(il)].push_back(v);

            std::vector<double> attn(size_t(m.n_embd), 0.0);
            const double scale = 1.0 / std::sqrt(double(head_dim));
            for (int hq = 0; hq < m.n_head; ++hq) {
                const int hk = hq / group;
                std::vector<double> scores(t + 1);
                for (size_t s = 0; s <= t; ++s) {
                    double d = 0.0;
                    for (int i = 0; i < head_dim; ++i) {
                        d += q[size_t(hq * head_dim + i)] * kcache[size_t(il)][s][size_t(hk * head_dim + i)];
                    }
                    scores[s] = d * scale;
                }
                const double mx = *std::max_element(scores.begin(), scores.end());
                double sum = 0.0;
                for (double & sc : scores) {
                    sc = std::exp(sc - mx);
                    sum += sc;
                }
                for (size_t s = 0; s <= t; ++s) {
                    const double w = scores[s] / sum;
                    for (int i = 0; i < head_dim; ++i) {
                        attn[size_t(hq * head_dim + i)] += w * vcache[size_t(il)][s][size_t(hk * head_dim + i)];
                    }
                }
            }
            (void)kv_dim;
            std::vector<double> o = matvec(L.wo, attn);
            add_bias(o, L.bo);
            for (int i = 0; i < m.n_embd; ++i) x[size_t(i)] += o[size_t(i)];

            const std::vector<double> hn = rms_norm(x, L.ffn_norm, m.rms_eps);
            std::vector<double> f(size_t(m.n_embd), 0.0);
            if (L.gate_inp.empty()) {
                f = ffn(L.gate, L.up, L.down, hn);
            } else {
                std::vector<double> logits = matvec(L.gate_inp, hn);
                const double mx = *std::max_element(logits.begin(), logits.end());
                double sum = 0.0;
                for (double & l : logits) {
                    l = std::exp(l - mx);
                    sum += l;
                }
                for (double & l : logits) l /= sum;
                std::vector<int> order(size_t(m.n_expert));
                std::iota(order.begin(), order.end(), 0);
                std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return logits[size_t(a)] > logits[size_t(b)]; });
                double wsum = 0.0;
                for (int i = 0; i < m.n_expert_used; ++i) wsum += logits[size_t(order[size_t(i)])];
                for (int i = 0; i < m.n_expert_used; ++i) {
                    const int e = order[size_t(i)];
                    const std::vector<double> y = ffn(L.gate_exp[size_t(e)], L.up_exp[size_t(e)], L.down_exp[size_t(e)], hn);
                    const double w = logits[size_t(e)] / wsum;
                    for (int j = 0; j < m.n_embd; ++j) f[size_t(j)] += w * y[size_t(j)];
                }
            }
            for (int i = 0; i < m.n_embd; ++i) x[size_t(i)] += f[size_t(i)];
        }
        all_logits.push_back(matvec(m.output, rms_norm(x, m.output_norm, m.rms_eps)));
    }
    return all_logits;
}

}  // namespace lectern_test
