/*
 * Turns a loaded model into double-precision matrices plus a description of its architecture, then
 * evaluates a token sequence from them with plain loops. One forward routine serves the supported
 * architectures: it branches on the description and on which matrices are empty, an empty one
 * meaning that the model lacks that tensor. The arithmetic is done in double, but inputs of matrix
 * products, and table-based functions when asked for, are rounded the way the library's own
 * kernels round them, so that results stay comparable. Keys and values are cached per layer within
 * one call, unrounded.
 */
#include "reference/llama_reference.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "core/fp16.h"
#include "ggml.h"
#include "llama/llama-model.h"

namespace lectern_test {

namespace {

// Expands a tensor of whatever type into doubles and records how a product with it must round its
// other operand. A null tensor gives an empty matrix, which add_to, normalise and ref_forward take
// as absent. Rows are found by stepping nb[1] through the data, also across the higher dimensions,
// so those must be packed.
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
    // The library converts the input vector to the partner type of the weights before multiplying:
    // half-precision weights get half-precision inputs, and Q4_0 weights get Q8_0 inputs. With any
    // partner other than these two the input is left as it is.
    const ggml_type vec_dot_type = traits.vec_dot_type;
    out.act = vec_dot_type == GGML_TYPE_F16 ? ActRounding::f16
              : vec_dot_type == GGML_TYPE_Q8_0 ? ActRounding::q8_0
                                               : ActRounding::none;
    return out;
}

// Rounds to the nearest half-precision value, as the library's conversion does.
double half(double x) { return double(lectern::core::fp16_to_fp32(lectern::core::fp32_to_fp16(float(x)))); }

Vec round_activations(const Vec & x, ActRounding how) {
    if (how == ActRounding::none) return x;
    Vec y(x.size());
    if (how == ActRounding::f16) {
        for (size_t i = 0; i < x.size(); ++i) y[i] = half(x[i]);
        return y;
    }
    // Q8_0 works in blocks of 32 values with one scale per block. The length must be a multiple of
    // 32, because a shorter tail is not visited and would stay zero.
    for (size_t b = 0; b + 32 <= x.size(); b += 32) {
        float amax = 0.0f;
        for (size_t i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(float(x[b + i])));
        const float d = amax / 127.0f;
        // A block of zeros has d = 0; an inverse of 0 then gives zeros instead of a division by
        // zero.
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        const double dh = half(d);
        // Values are divided by the full float scale but multiplied back by its half-precision
        // form, as that is what a block stores. With amax = 63.5, d is 0.5 and id is 2, so 1.3
        // becomes 2.6, rounds to 3 and returns as 1.5.
        for (size_t i = 0; i < 32; ++i) y[b + i] = double(std::nearbyint(float(x[b + i]) * id)) * dh;
    }
    return y;
}

// The number of rows follows from the input's length, so x_in must be non-empty and exactly one
// row of w wide. A wrong length would not be reported but would shift where the rows begin.
Vec matvec(const Matrix & w, const Vec & x_in) {
    const Vec x = round_activations(x_in, w.act);
    const size_t cols = x.size();
    const size_t rows = w.size() / cols;
    Vec y(rows, 0.0);
    for (size_t r = 0; r < rows; ++r) {
        double s = 0.0;
        for (size_t c = 0; c < cols; ++c) s += w[r * cols + c] * x[c];
        y[r] = s;
    }
    return y;
}

// The loop runs over b, so an empty bias changes nothing and callers need not test for it. b must
// not be longer than y.
void add_to(Vec & y, const Vec & b) {
    for (size_t i = 0; i < b.size(); ++i) y[i] += b[i];
}

// Normalises x (RMS or mean and variance), then applies the weight and bias when present.
Vec normalise(const Vec & x, RefNorm kind, const Vec & w, const Vec & b, double eps) {
    const double n = double(x.size());
    double mean = 0.0;
    if (kind == RefNorm::mean_var) {
        for (double v : x) mean += v;
        mean /= n;
    }
    // For the RMS kind the mean is still 0, so the same loop sums plain squares.
    double ss = 0.0;
    for (double v : x) ss += (v - mean) * (v - mean);
    // eps sits inside the root, so a positive eps keeps the scale finite even when x is constant
    // or zero.
    const double scale = 1.0 / std::sqrt(ss / n + eps);
    Vec y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        y[i] = (x[i] - mean) * scale;
        if (!w.empty()) y[i] *= w[i];
        if (!b.empty()) y[i] += b[i];
    }
    return y;
}

// Rotates the first n_dims values of every head. Pair k turns by pos * scale * base^(-2k/n_dims);
// normal pairing joins values 2k and 2k+1, NeoX pairing joins k and k + n_dims/2.
void rotate(Vec & x, int n_heads, int head_dim, RefRope kind, int n_dims, int pos, double base, double scale) {
    if (kind == RefRope::none) return;
    for (int h = 0; h < n_heads; ++h) {
        double * v = x.data() + size_t(h) * size_t(head_dim);
        for (int k = 0; k < n_dims / 2; ++k) {
            const double theta = double(pos) * scale * std::pow(base, -2.0 * double(k) / double(n_dims));
            const double c = std::cos(theta), s = std::sin(theta);
            // With n_dims = 8 and k = 1, normal pairing joins elements 2 and 3, NeoX pairing 1 and
            // 5. Elements from n_dims on are left unturned.
            const int i0 = kind == RefRope::normal ? 2 * k : k;
            const int i1 = kind == RefRope::normal ? 2 * k + 1 : k + n_dims / 2;
            const double x0 = v[i0], x1 = v[i1];
            v[i0] = x0 * c - x1 * s;
            v[i1] = x0 * s + x1 * c;
        }
    }
}

// With tables set, input and output are both rounded to half precision, which is what a lookup
// table indexed by half-precision values yields. relu_sqr returns early from the unrounded x, so
// tables has no effect on it.
double act_value(RefAct a, double x, bool tables) {
    const double in = tables ? half(x) : x;
    double y = 0.0;
    switch (a) {
        case RefAct::silu: y = in / (1.0 + std::exp(-in)); break;
        case RefAct::gelu:
            y = 0.5 * in * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (in + 0.044715 * in * in * in)));
            break;
        case RefAct::relu_sqr: {
            const double r = std::max(x, 0.0);
            return r * r;
        }
    }
    return tables ? half(y) : y;
}

// Softmax over the finite scores; masked entries (-inf) get weight 0.
void softmax(Vec & s, bool tables) {
    // At least one score must be finite. The largest one then maps to exp(0) = 1, which keeps sum
    // at 1 or more and rules out overflow.
    const double mx = *std::max_element(s.begin(), s.end());
    double sum = 0.0;
    for (double & v : s) {
        if (std::isinf(v) && v < 0) {
            v = 0.0;
            continue;
        }
        // The table form rounds both the difference and its exponential. A score 20 below the
        // maximum gives about 2e-9, under the smallest half-precision step, and so gets weight 0
        // exactly. The sum and the division stay in double.
        v = tables ? half(std::exp(half(v - mx))) : std::exp(v - mx);
        sum += v;
    }
    for (double & v : s) v /= sum;
}

// With a gate matrix the activation is applied to the gate's output, which then scales the up
// projection element by element; without one the activation acts on the up projection itself.
// Empty biases and an empty act_scales drop out without a branch.
Vec ffn(const RefModel & m, const Matrix & gate, const Matrix & up, const Matrix & down, const Vec & up_b,
        const Vec & down_b, const Vec & act_scales, const Vec & x) {
    Vec u = matvec(up, x);
    add_to(u, up_b);
    Vec y;
    if (!gate.empty()) {
        y = matvec(gate, x);
        for (size_t i = 0; i < y.size(); ++i) y[i] = act_value(m.arch.act, y[i], m.half_tables) * u[i];
    } else {
        y = u;
        for (double & v : y) v = act_value(m.arch.act, v, m.half_tables);
    }
    for (size_t i = 0; i < act_scales.size(); ++i) y[i] /= act_scales[i];
    Vec d = matvec(down, y);
    add_to(d, down_b);
    return d;
}

// ALiBi slope of head h: the first p heads (p the largest power of two not above n_head) take
// powers of 2^(-max/p), the others odd powers of 2^(-max/(2p)).
double alibi_slope(int h, int n_head, double max_bias) {
    // For 12 heads and max_bias 8, p is 8. Heads 0 to 7 get 2^-1 down to 2^-8, and m1 is 2^-0.5,
    // so heads 8 and 9 get 2^-0.5 and 2^-1.5, which fall between the first slopes.
    int p = 1;
    while (p * 2 <= n_head) p *= 2;
    const double m0 = std::pow(2.0, -max_bias / p);
    const double m1 = std::pow(2.0, -(max_bias / 2.0) / p);
    return h < p ? std::pow(m0, h + 1) : std::pow(m1, 2 * (h - p) + 1);
}

// Starts from the defaults of RefArch and lets each case set what differs, so a change to those
// defaults reaches every architecture that does not override the field. An architecture without a
// case throws, so that it cannot be compared against a wrong description.
RefArch arch_of(const llama_model & model) {
    const auto & hp = model.hparams;
    const int head = int(hp.n_embd_head_k);
    RefArch a;
    a.rope_dims = int(hp.n_rot);
    switch (model.arch) {
        case LLM_ARCH_LLAMA:
            break;
        case LLM_ARCH_BAICHUAN:
            // The two position schemes exclude each other here: the 13B size drops the rotation
            // and takes the ALiBi bias, while other sizes keep the default rotation.
            if (model.type == MODEL_13B) {
                a.rope = RefRope::none;
                a.alibi_max_bias = 8.0;
            }
            break;
        case LLM_ARCH_FALCON:
            a.norm = RefNorm::mean_var;
            a.rope = RefRope::neox;
            a.qkv = RefQKV::fused;
            a.act = RefAct::gelu;
            a.parallel = true;
            break;
        case LLM_ARCH_GPT2:
        case LLM_ARCH_STARCODER:
            a.norm = RefNorm::mean_var;
            a.rope = RefRope::none;
            a.qkv = RefQKV::fused;
            a.act = RefAct::gelu;
            a.learned_pos = true;
            break;
        case LLM_ARCH_PERSIMMON:
            a.norm = RefNorm::mean_var;
            a.rope = RefRope::neox;
            a.qkv = RefQKV::fused_per_head;
            a.act = RefAct::relu_sqr;
            break;
        case LLM_ARCH_REFACT:
            a.rope = RefRope::none;
            a.alibi_max_bias = 8.0;
            break;
        case LLM_ARCH_BLOOM:
            a.norm = RefNorm::mean_var;
            a.rope = RefRope::none;
            a.alibi_max_bias = 8.0;
            a.qkv = RefQKV::fused;
            a.act = RefAct::gelu;
            break;
        case LLM_ARCH_MPT:
            a.norm = RefNorm::mean_var;
            a.rope = RefRope::none;
            a.alibi_max_bias = hp.f_max_alibi_bias;
            a.qkv = RefQKV::fused;
            a.act = RefAct::gelu;
            a.clamp_kqv = hp.f_clamp_kqv;
            break;
        case LLM_ARCH_STABLELM:
            a.norm = RefNorm::mean_var;
            a.rope = RefRope::neox;
            break;
        case LLM_ARCH_QWEN:
            a.rope = RefRope::neox;
            a.qkv = RefQKV::fused;
            break;
        case LLM_ARCH_QWEN2:
            a.rope = RefRope::neox;
            break;
        case LLM_ARCH_PHI2:
            a.norm = RefNorm::mean_var;
            a.rope = RefRope::neox;
            // The layout is read from the tensors, since either form can occur. The test for an
            // empty layer list comes first because layers[0] does not exist in that case.
            a.qkv = model.layers.empty() || model.layers[0].wqkv ? RefQKV::fused : RefQKV::separate;
            a.act = RefAct::gelu;
            a.parallel = true;
            break;
        case LLM_ARCH_PLAMO:
            a.rope = RefRope::neox;
            // Replaces the n_rot set above, so the whole head is rotated.
            a.rope_dims = head;
            a.parallel = true;
            break;
        case LLM_ARCH_CODESHELL:
            a.norm = RefNorm::mean_var;
            a.rope = RefRope::neox;
            a.qkv = RefQKV::fused;
            a.act = RefAct::gelu;
            break;
        default:
            throw std::runtime_error("no reference for this architecture");
    }
    return a;
}

}  // namespace

// Copies the hyperparameters and expands the tensors. Tensors the model does not have come through
// as empty matrices, so no architecture needs its own list here, and a new optional tensor needs
// just a copy here and a test for emptiness where it is used.
RefModel ref_model_from(const llama_model & model) {
    const auto & hp = model.hparams;
    RefModel m;
    m.arch = arch_of(model);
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
    m.norm_eps = hp.f_norm_eps;
    // Rotation settings come from the model's training values, so overrides given to a context
    // have no influence on the reference.
    m.rope_base = hp.rope_freq_base_train;
    m.rope_scale = hp.rope_freq_scale_train;
    m.tok_embd = to_double(model.tok_embd);
    m.pos_embd = to_double(model.pos_embd);
    m.tok_norm = to_double(model.tok_norm);
    m.tok_norm_b = to_double(model.tok_norm_b);
    m.output_norm = to_double(model.output_norm);
    m.output_norm_b = to_double(model.output_norm_b);
    m.output = to_double(model.output);
    m.output_b = to_double(model.output_b);
    for (const llama_layer & l : model.layers) {
        RefLayer r;
        r.attn_norm = to_double(l.attn_norm);
        r.attn_norm_b = to_double(l.attn_norm_b);
        r.attn_norm_2 = to_double(l.attn_norm_2);
        r.attn_norm_2_b = to_double(l.attn_norm_2_b);
        r.q_norm = to_double(l.attn_q_norm);
        r.q_norm_b = to_double(l.attn_q_norm_b);
        r.k_norm = to_double(l.attn_k_norm);
        r.k_norm_b = to_double(l.attn_k_norm_b);
        r.wq = to_double(l.wq);
        r.wk = to_double(l.wk);
        r.wv = to_double(l.wv);
        r.wqkv = to_double(l.wqkv);
        r.wo = to_double(l.wo);
        r.bq = to_double(l.bq);
        r.bk = to_double(l.bk);
        r.bv = to_double(l.bv);
        r.bqkv = to_double(l.bqkv);
        r.bo = to_double(l.bo);
        r.ffn_norm = to_double(l.ffn_norm);
        r.ffn_norm_b = to_double(l.ffn_norm_b);
        r.gate = to_double(l.ffn_gate);
        r.up = to_double(l.ffn_up);
        r.down = to_double(l.ffn_down);
        r.up_b = to_double(l.ffn_up_b);
        r.down_b = to_double(l.ffn_down_b);
        r.act_scales = to_double(l.ffn_act);
        r.gate_inp = to_double(l.ffn_gate_inp);
        // Without experts the three lists stay empty, and ref_forward goes by gate_inp to decide
        // which feed-forward form to run.
        for (int e = 0; e < m.n_expert; ++e) {
            r.gate_exp.push_back(to_double(l.ffn_gate_exp[e]));
            r.up_exp.push_back(to_double(l.ffn_up_exp[e]));
            r.down_exp.push_back(to_double(l.ffn_down_exp[e]));
        }
        m.layers.push_back(std::move(r));
    }
    return m;
}

// Evaluates the tokens in order, each through the whole stack before the next starts, so the
// caches hold exactly the keys and values a token may see. pos0 shifts the learned and rotary
// positions but brings no earlier context: the caches start empty, and the first token attends to
// itself alone.
std::vector<std::vector<double>> ref_forward(const RefModel & m, const std::vector<int> & tokens, int pos0) {
    const RefArch & A = m.arch;
    const int E = m.n_embd;
    const int hd = E / m.n_head;
    const double eps = A.norm == RefNorm::rms ? m.rms_eps : m.norm_eps;
    auto norm = [&](const Vec & x, const Vec & w, const Vec & b) { return normalise(x, A.norm, w, b, eps); };

    std::vector<std::vector<Vec>> kcache(size_t(m.n_layer)), vcache(size_t(m.n_layer));
    std::vector<std::vector<double>> all_logits;

    for (size_t t = 0; t < tokens.size(); ++t) {
        const int pos = pos0 + int(t);
        Vec x(m.tok_embd.begin() + long(tokens[t]) * E, m.tok_embd.begin() + long(tokens[t] + 1) * E);
        if (A.learned_pos) {
            for (int i = 0; i < E; ++i) x[size_t(i)] += m.pos_embd[size_t(pos) * size_t(E) + size_t(i)];
        }
        // Applied once, before the first layer, and with mean and variance whatever kind the
        // layers use, so it takes norm_eps and not the eps chosen above.
        if (!m.tok_norm.empty()) x = normalise(x, RefNorm::mean_var, m.tok_norm, m.tok_norm_b, m.norm_eps);

        for (int il = 0; il < m.n_layer; ++il) {
            const RefLayer & L = m.layers[size_t(il)];
            const Vec h = norm(x, L.attn_norm, L.attn_norm_b);
            // A second attention norm also starts from x, not from h. It feeds the projections,
            // while h is kept for the parallel feed-forward branch below.
            const Vec h_qkv = L.attn_norm_2.empty() ? h : norm(x, L.attn_norm_2, L.attn_norm_2_b);

            Vec q, k, v;
            if (A.qkv == RefQKV::separate) {
                q = matvec(L.wq, h_qkv);
                k = matvec(L.wk, h_qkv);
                v = matvec(L.wv, h_qkv);
                add_to(q, L.bq);
                add_to(k, L.bk);
                add_to(v, L.bv);
            } else {
                Vec f = matvec(L.wqkv, h_qkv);
                add_to(f, L.bqkv);
                if (A.clamp_kqv > 0) {
                    // The limits act on the projection before it is split, so query, key and value
                    // are clamped alike. A limit of zero or less turns this off.
                    for (double & z : f) z = std::min(std::max(z, -A.clamp_kqv), A.clamp_kqv);
                }
                if (A.qkv == RefQKV::fused) {
                    // The query takes E values, and key and value share the rest equally. With E =
                    // 32 and a head width of 8, an output of 48 leaves kw = 8, one key head for
                    // four query heads; an output of 96 leaves 32, one for each.
                    const size_t kw = (f.size() - size_t(E)) / 2;
                    q.assign(f.begin(), f.begin() + E);
                    k.assign(f.begin() + E, f.begin() + E + long(kw));
                    v.assign(f.begin() + E + long(kw), f.end());
                } else {
                    for (int hh = 0; hh < m.n_head; ++hh) {
                        // Here the three parts lie next to each other within a head: with hd = 8,
                        // head 1 has its query at 24, its key at 32 and its value at 40. They are
                        // regrouped so that the code below sees one layout.
                        const auto base = f.begin() + long(hh) * 3 * hd;
                        q.insert(q.end(), base, base + hd);
                        k.insert(k.end(), base + hd, base + 2 * hd);
                        v.insert(v.end(), base + 2 * hd, base + 3 * hd);
                    }
                }
            }
            // The heads are normalised one by one with shared weights of head width. This must
            // come before the rotation, since scaling and shifting elements separately would
            // disturb the angles. It reads n_head key heads, so k must be as wide as q.
            if (!L.q_norm.empty()) {
                for (int hh = 0; hh < m.n_head; ++hh) {
                    const Vec qh(q.begin() + hh * hd, q.begin() + (hh + 1) * hd);
                    const Vec kh(k.begin() + hh * hd, k.begin() + (hh + 1) * hd);
                    const Vec qn = normalise(qh, RefNorm::mean_var, L.q_norm, L.q_norm_b, m.norm_eps);
                    const Vec kn = normalise(kh, RefNorm::mean_var, L.k_norm, L.k_norm_b, m.norm_eps);
                    std::copy(qn.begin(), qn.end(), q.begin() + hh * hd);
                    std::copy(kn.begin(), kn.end(), k.begin() + hh * hd);
                }
            }
            rotate(q, m.n_head, hd, A.rope, A.rope_dims, pos, m.rope_base, m.rope_scale);
            // The head count comes from the width of k, which may have fewer heads than q. Keys
            // are cached after turning, so a later query needs no further rotation of them.
            rotate(k, int(k.size()) / hd, hd, A.rope, A.rope_dims, pos, m.rope_base, m.rope_scale);
            kcache[size_t(il)].push_back(k);
            vcache[size_t(il)].push_back(v);

            const int n_k_heads = int(k.size()) / hd;
            // Query heads share key heads in equal groups: with 4 query heads and 2 key heads grp
            // is 2, so query heads 0 and 1 read key head 0, and 2 and 3 read key head 1.
            const int grp = m.n_head / n_k_heads;
            Vec attn(size_t(E), 0.0);
            const double scale = 1.0 / std::sqrt(double(hd));
            for (int hq = 0; hq < m.n_head; ++hq) {
                const int hk = hq / grp;
                const double slope = A.alibi_max_bias > 0 ? alibi_slope(hq, m.n_head, A.alibi_max_bias) : 0.0;
                Vec scores(t + 1);
                // Stopping at t makes the attention causal without a mask, because later tokens
                // have no cache entry yet.
                for (size_t s = 0; s <= t; ++s) {
                    double d = 0.0;
                    for (int i = 0; i < hd; ++i) {
                        d += q[size_t(hq * hd + i)] * kcache[size_t(il)][s][size_t(hk * hd + i)];
                    }
                    // The bias grows with the key's index; a query's own row differs from a
                    // position-relative bias only by a constant, which the softmax removes.
                    scores[s] = d * scale + slope * double(s);
                }
                softmax(scores, m.half_tables);
                for (size_t s = 0; s <= t; ++s) {
                    for (int i = 0; i < hd; ++i) {
                        attn[size_t(hq * hd + i)] += scores[s] * vcache[size_t(il)][s][size_t(hk * hd + i)];
                    }
                }
            }
            Vec o = matvec(L.wo, attn);
            add_to(o, L.bo);

            if (A.parallel) {
                // The parallel form feeds h to the feed-forward branch and adds both results to
                // the same x. ffn_norm is not used on this path, and continue skips the sequential
                // steps.
                const Vec f = ffn(m, L.gate, L.up, L.down, L.up_b, L.down_b, L.act_scales, h);
                for (int i = 0; i < E; ++i) x[size_t(i)] += o[size_t(i)] + f[size_t(i)];
                continue;
            }
            for (int i = 0; i < E; ++i) x[size_t(i)] += o[size_t(i)];

            const Vec hn = norm(x, L.ffn_norm, L.ffn_norm_b);
            Vec f(size_t(E), 0.0);
            if (L.gate_inp.empty()) {
                f = ffn(m, L.gate, L.up, L.down, L.up_b, L.down_b, L.act_scales, hn);
            } else {
                Vec logits = matvec(L.gate_inp, hn);
                // Softmax runs over all experts before any are dropped; the weights of those
                // chosen are then divided by their own sum. Weights 0.5, 0.3 and 0.2 with two
                // experts used become 0.625 and 0.375.
                softmax(logits, m.half_tables);
                std::vector<int> order(size_t(m.n_expert));
                std::iota(order.begin(), order.end(), 0);
                // A stable sort puts the lower index first when two experts weigh the same, so the
                // choice is repeatable.
                std::stable_sort(order.begin(), order.end(),
                                 [&](int a, int b) { return logits[size_t(a)] > logits[size_t(b)]; });
                double wsum = 0.0;
                for (int i = 0; i < m.n_expert_used; ++i) wsum += logits[size_t(order[size_t(i)])];
                for (int i = 0; i < m.n_expert_used; ++i) {
                    const int e = order[size_t(i)];
                    const Vec y = ffn(m, L.gate_exp[size_t(e)], L.up_exp[size_t(e)], L.down_exp[size_t(e)], {}, {},
                                      {}, hn);
                    const double w = logits[size_t(e)] / wsum;
                    for (int j = 0; j < E; ++j) f[size_t(j)] += w * y[size_t(j)];
                }
            }
            for (int i = 0; i < E; ++i) x[size_t(i)] += f[size_t(i)];
        }
        // The output norm uses the layers' kind and eps. Scores are produced for each position,
        // not just the last, so callers can compare the full sequence.
        Vec logits = matvec(m.output, norm(x, m.output_norm, m.output_norm_b));
        add_to(logits, m.output_b);
        all_logits.push_back(std::move(logits));
    }
    return all_logits;
}

}  // namespace lectern_test
