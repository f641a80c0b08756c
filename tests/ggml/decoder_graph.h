// A small transformer decoder block over seeded weights, built either in ordinary contexts
// (computed directly) or in no-alloc contexts whose weights live in backend buffers.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace lectern_test {

// Builds the same seeded decoder layers for direct computation and for backends, so that results
// from the two can be compared. The constructor creates the tensors, places them in a backend
// buffer if one is given, and only then fills them in pool order; build later strings attention
// and feed-forward operations over them in a separate graph context. Graph nodes refer to these
// tensors without copying them, so the object has to outlive any graph built from it.
struct DecoderWeights {
    static constexpr int n_embd = 64, n_head = 4, n_ff = 96, n_tokens = 8;
    struct layer {
        ggml_tensor *attn_norm, *wq, *wk, *wv, *wo, *ffn_norm, *w1, *w2, *w3;
    };
    ggml_context * ctx = nullptr;
    std::vector<layer> layers;
    ggml_tensor * x = nullptr;    // input activations
    ggml_tensor * pos = nullptr;  // token positions
    // Stays null without a backend, where the tensor data sits in ctx itself.
    ggml_backend_buffer_t buffer = nullptr;

    // With a backend the weights are placed in one of its buffers (usage "weights" when asked).
    DecoderWeights(int n_layers, uint64_t seed, ggml_backend_t backend = nullptr, bool weights_usage = false) {
        ggml_init_params ip = {64 * 1024 * 1024, nullptr, backend != nullptr};
        ctx = ggml_init(ip);
        // A second extent of 0 asks for a one-dimensional tensor, as the norm weights need.
        auto mk = [&](int64_t a, int64_t b, const char * name, int l) {
            ggml_tensor * t = b ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a, b) : ggml_new_tensor_1d(ctx, GGML_TYPE_F32, a);
            ggml_format_name(t, "blk.%d.%s", l, name);
            return t;
        };
        for (int l = 0; l < n_layers; ++l) {
            layer L;
            L.attn_norm = mk(n_embd, 0, "attn_norm", l);
            L.wq = mk(n_embd, n_embd, "wq", l);
            L.wk = mk(n_embd, n_embd, "wk", l);
            L.wv = mk(n_embd, n_embd, "wv", l);
            L.wo = mk(n_embd, n_embd, "wo", l);
            L.ffn_norm = mk(n_embd, 0, "ffn_norm", l);
            L.w1 = mk(n_embd, n_ff, "w1", l);
            L.w2 = mk(n_ff, n_embd, "w2", l);
            L.w3 = mk(n_embd, n_ff, "w3", l);
            layers.push_back(L);
        }
        x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_embd, n_tokens);
        ggml_set_name(x, "x");
        pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens);
        ggml_set_name(pos, "pos");
        if (backend) {
            // Has to follow the creation of every tensor, since it gives storage to those already
            // in ctx, and to precede the fill loop, which writes to that storage.
            buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
            if (weights_usage) ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        }
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<float> dist(-0.25f, 0.25f);
        for (ggml_tensor * t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
            const int64_t n = ggml_nelements(t);
            std::vector<float> vals(n);
            std::vector<int32_t> ints(n);
            for (int64_t i = 0; i < n; ++i) {
                // Drawn for integer tensors as well, so the sequence depends only on the seed and
                // the tensor order. Equal seeds and layer counts therefore give equal weights with
                // or without a backend; another layer count also changes x, which is filled after
                // the layers.
                vals[i] = dist(rng);
                ints[i] = (int32_t) i;
            }
            const void * src = t->type == GGML_TYPE_I32 ? (const void *) ints.data() : (const void *) vals.data();
            if (backend) {
                ggml_backend_tensor_set(t, src, 0, ggml_nbytes(t));
            } else {
                memcpy(t->data, src, ggml_nbytes(t));
            }
        }
    }
    ~DecoderWeights() {
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
    }

    // The forward graph of every layer; the result is the last node.
    ggml_cgraph * build(ggml_context * gctx, int first_layer = 0, int n = -1) const {
        const int hd = n_embd / n_head;
        ggml_cgraph * gf = ggml_new_graph_custom(gctx, 4096, false);
        ggml_tensor * cur = x;
        const int last = n < 0 ? (int) layers.size() : first_layer + n;
        for (int l = first_layer; l < last; ++l) {
            const layer & L = layers[l];
            ggml_tensor * inp = cur;
            ggml_tensor * h = ggml_mul(gctx, ggml_rms_norm(gctx, inp, 1e-5f), L.attn_norm);
            // Splits the 64 values of each token into 4 heads of 16, giving {16, 4, 8}.
            ggml_tensor * q = ggml_reshape_3d(gctx, ggml_mul_mat(gctx, L.wq, h), hd, n_head, n_tokens);
            ggml_tensor * k = ggml_reshape_3d(gctx, ggml_mul_mat(gctx, L.wk, h), hd, n_head, n_tokens);
            ggml_tensor * v = ggml_reshape_3d(gctx, ggml_mul_mat(gctx, L.wv, h), hd, n_head, n_tokens);
            // Rotation comes before the permute because it expects the token positions in
            // dimension 2.
            q = ggml_rope(gctx, q, pos, hd, 0, 0);
            k = ggml_rope(gctx, k, pos, hd, 0, 0);
            q = ggml_permute(gctx, q, 0, 2, 1, 3);
            k = ggml_permute(gctx, k, 0, 2, 1, 3);
            ggml_tensor * kq = ggml_mul_mat(gctx, k, q);
            // The usual 1/sqrt(head size), here 1/sqrt(16).
            kq = ggml_scale(gctx, kq, 1.0f / 4.0f);
            // Must precede the softmax: minus infinity becomes weight 0, so a token gets nothing
            // from later ones.
            kq = ggml_diag_mask_inf(gctx, kq, 0);
            kq = ggml_soft_max(gctx, kq);
            // Tokens move to dimension 0, giving {8, 16, 4}. The copy is needed because
            // ggml_mul_mat does not accept a transposed first operand.
            ggml_tensor * vt = ggml_cont(gctx, ggml_permute(gctx, v, 1, 2, 0, 3));
            ggml_tensor * kqv = ggml_mul_mat(gctx, vt, kq);
            kqv = ggml_permute(gctx, kqv, 0, 2, 1, 3);
            // Copying into a 64 x 8 tensor joins the heads again; the permuted result is not
            // contiguous and cannot simply be reshaped.
            ggml_tensor * attn = ggml_cpy(gctx, kqv, ggml_new_tensor_2d(gctx, GGML_TYPE_F32, n_embd, n_tokens));
            attn = ggml_mul_mat(gctx, L.wo, attn);
            ggml_tensor * ffn_inp = ggml_add(gctx, attn, inp);
            h = ggml_mul(gctx, ggml_rms_norm(gctx, ffn_inp, 1e-5f), L.ffn_norm);
            ggml_tensor * g = ggml_silu(gctx, ggml_mul_mat(gctx, L.w1, h));
            ggml_tensor * u = ggml_mul_mat(gctx, L.w3, h);
            // The SiLU branch gates the plain one element by element at width 96, and w2 brings
            // the product back to 64 for the residual sum.
            cur = ggml_add(gctx, ggml_mul_mat(gctx, L.w2, ggml_mul(gctx, g, u)), ffn_inp);
        }
        ggml_set_name(cur, "out");
        ggml_build_forward_expand(gf, cur);
        return gf;
    }
};

// Result of the block computed directly in an allocating context.
inline std::vector<float> decoder_reference(int n_layers, uint64_t seed, int n_threads = 2) {
    DecoderWeights w(n_layers, seed);
    ggml_init_params ip = {16 * 1024 * 1024, nullptr, false};
    ggml_context * gctx = ggml_init(ip);
    ggml_cgraph * gf = w.build(gctx);
    ggml_graph_compute_with_ctx(gctx, gf, n_threads);
    ggml_tensor * out = gf->nodes[gf->n_nodes - 1];
    // The values are copied out first because the result's memory belongs to gctx.
    std::vector<float> r((const float *) out->data, (const float *) out->data + ggml_nelements(out));
    ggml_free(gctx);
    return r;
}

// Reads through the backend interface, so the tensor need not be in host memory. It must be F32
// and contiguous for the byte count to match the vector.
inline std::vector<float> read_f32(const ggml_tensor * t) {
    std::vector<float> r(ggml_nelements(t));
    ggml_backend_tensor_get(t, r.data(), 0, ggml_nbytes(t));
    return r;
}

}  // namespace lectern_test
