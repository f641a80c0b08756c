/*
 * Evaluates the tokens one at a time through all layers, pushing each token's key and value onto
 * per-layer lists before its attention reads them. Attention is causal because those lists hold
 * nothing beyond the current token. Every matrix product goes through product(), which first
 * rounds its input the way the stored weight type demands, and the token embedding serves again as
 * the output matrix. The lists last for one call, so each sequence starts empty.
 */
#include "reference/mpt_reference.h"

#include <algorithm>
#include <cmath>

#include "reference/gpt_math.h"
#include "ggml_v3.h"

namespace lectern_reference {

namespace {

using Vec = std::vector<double>;

using gpt_ref_math::half;

// How the library rounds the activations a weight of this type multiplies.
enum class Rounding { none, f16, q8_0 };

Rounding rounding_of(int ttype) {
    if (ttype == GGML_V3_TYPE_F32) return Rounding::none;
    if (ttype == GGML_V3_TYPE_F16) return Rounding::f16;
    return Rounding::q8_0;  // the 32-wide block types multiply 8-bit activations
}

// For q8_0, each block of 32 gets its own scale, its largest magnitude over 127. With a largest
// magnitude of 127 the scale is 1, so 3.4 becomes 3. Codes are computed with the float scale but
// expanded with its half-precision value, so both errors appear. A tail shorter than 32 stays as
// it is.
Vec rounded(const Vec & x, Rounding how) {
    Vec y = x;
    if (how == Rounding::f16) {
        for (double & v : y) v = half(v);
    } else if (how == Rounding::q8_0) {
        for (size_t b = 0; b + 32 <= x.size(); b += 32) {
            float amax = 0.0f;
            for (size_t i = 0; i < 32; i++) amax = std::max(amax, std::fabs(float(x[b + i])));
            const float d = amax / 127.0f;
            // An all-zero block has scale 0; an inverse of 0 keeps its codes 0 instead of dividing
            // by zero.
            const float id = d != 0.0f ? 1.0f / d : 0.0f;
            for (size_t i = 0; i < 32; i++) y[b + i] = double(std::nearbyint(float(x[b + i]) * id)) * half(d);
        }
    }
    return y;
}

// w: rows of x.size() values.
Vec product(const std::vector<float> & w, const Vec & x_in, Rounding how) {
    const Vec x = rounded(x_in, how);
    // The row count follows from the input length, so x must not be empty and must match the width
    // of the matrix.
    const size_t cols = x.size(), rows = w.size() / cols;
    Vec y(rows, 0.0);
    for (size_t r = 0; r < rows; r++) {
        double s = 0.0;
        for (size_t c = 0; c < cols; c++) s += double(w[r * cols + c]) * x[c];
        y[r] = s;
    }
    return y;
}

Vec layer_norm(const Vec & x, const std::vector<float> & w) { return gpt_ref_math::layer_norm(x, w, {}); }

double gelu(double x) {
    // Both the argument and the result pass through half precision, as a table lookup would give;
    // the formula is the tanh approximation, not the exact error function.
    const double in = half(x);
    return half(0.5 * in * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (in + 0.044715 * in * in * in))));
}

}  // namespace

double mpt_reference_alibi_slope(int h, int n_head, double max_bias) {
    // m is the largest power of two not above n_head. With 6 heads and a bias of 8, m is 4: heads
    // 0 to 3 get 1/4, 1/16, 1/64 and 1/256, and heads 4 and 5 take the odd powers of 1/2, giving
    // 1/2 and 1/8.
    int m = 1;
    while (m * 2 <= n_head) m *= 2;
    const double m0 = std::pow(2.0, -max_bias / m);
    const double m1 = std::pow(2.0, -max_bias / (2.0 * m));
    return h < m ? std::pow(m0, h + 1) : std::pow(m1, 2 * (h - m) + 1);
}

std::vector<std::vector<double>> mpt_reference_forward(const lectern_fixture::mpt_fixture & fx,
                                                       const std::vector<int> & tokens) {
    const lectern_fixture::mpt_spec & s = fx.spec;
    const size_t d = size_t(s.d_model), H = size_t(s.n_heads), dh = d / H;
    // The type of the token embedding decides the rounding for every matrix, so the fixture's
    // matrices have to share one type.
    const Rounding wr = rounding_of(fx.stored.at("transformer.wte.weight").ttype);
    const double kq_scale = double(1.0f / std::sqrt(float(d) / float(H)));
    // Per layer: every position's key and value, as stored (half precision).
    std::vector<std::vector<Vec>> keys(fx.w.layers.size()), values(fx.w.layers.size());
    std::vector<std::vector<double>> out;

    for (size_t t = 0; t < tokens.size(); t++) {
        Vec x(fx.w.wte.begin() + long(size_t(tokens[t]) * d), fx.w.wte.begin() + long(size_t(tokens[t] + 1) * d));
        for (size_t il = 0; il < fx.w.layers.size(); il++) {
            const lectern_fixture::mpt_layer_weights & L = fx.w.layers[il];
            Vec qkv = product(L.wqkv, layer_norm(x, L.norm_1), wr);
            // Clamping comes before the split, so it reaches queries, keys and values alike; a
            // limit of 0 turns it off.
            if (s.clip_qkv > 0.0f) {
                for (double & v : qkv) v = std::min(std::max(v, -double(s.clip_qkv)), double(s.clip_qkv));
            }
            Vec k(qkv.begin() + long(d), qkv.begin() + long(2 * d)), v(qkv.begin() + long(2 * d), qkv.end());
            for (double & e : k) e = half(e);
            for (double & e : v) e = half(e);
            keys[il].push_back(k);
            values[il].push_back(v);

            Vec attn(d, 0.0);
            for (size_t h = 0; h < H; h++) {
                const double slope = mpt_reference_alibi_slope(int(h), int(H), s.alibi_bias_max);
                Vec score(t + 1);
                for (size_t j = 0; j <= t; j++) {
                    double dot = 0.0;
                    for (size_t i = 0; i < dh; i++) dot += half(qkv[h * dh + i]) * keys[il][j][h * dh + i];
                    // The bias uses the key position j alone. Counting from the current token
                    // instead would shift every score by slope * t, which the softmax cancels.
                    score[j] = dot * kq_scale + slope * double(j);
                }
                const double mx = *std::max_element(score.begin(), score.end());
                double sum = 0.0;
                for (double & e : score) {
                    // With the maximum subtracted, exponents are at most 0, so the exponential
                    // can't overflow and the largest term is 1.
                    e = half(std::exp(half(e - mx)));
                    sum += e;
                }
                for (size_t j = 0; j <= t; j++) {
                    const double p = half(score[j] / sum);
                    for (size_t i = 0; i < dh; i++) attn[h * dh + i] += p * values[il][j][h * dh + i];
                }
            }
            const Vec o = product(L.out_proj, attn, wr);
            // Attention is added before the second norm reads x, so the feed-forward sees its
            // result.
            for (size_t i = 0; i < d; i++) x[i] += o[i];

            Vec u = product(L.up, layer_norm(x, L.norm_2), wr);
            for (double & e : u) e = gelu(e);
            const Vec f = product(L.down, u, wr);
            for (size_t i = 0; i < d; i++) x[i] += f[i];
        }
        out.push_back(product(fx.w.wte, layer_norm(x, fx.w.norm_f), wr));
    }
    return out;
}

}  // namespace lectern_reference
