// The LLaMA forward pass on the v2 tensor library: one graph per batch, keys and values stored in
// the context's cache, logits (and the last hidden state) copied out.
#include "otherarch/llama_v2/llama_v2-impl.h"

#include <cmath>
#include <cstring>

namespace {

// A constructor that yields no tensor (its pool or scratch buffer is full; the library said
// which) ends the build of this pass.
struct no_tensor {};

// Wraps each constructor call so that a null never becomes an operand of the next one. The throw
// is caught in llama_v2_eval_internal, which returns false.
ggml_v2_tensor * need(ggml_v2_tensor * t) {
    if (t == nullptr) {
        throw no_tensor();
    }
    return t;
}

// Frees the graph's context on each way out, the throw of need included.
struct ctx0_guard {
    ggml_v2_context * ctx;
    ~ctx0_guard() { ggml_v2_free(ctx); }
};

// Checks the call, records the whole pass as a graph in ctx0, computes it once and copies the
// results out. The constructors only record work, so a build that fails leaves the cached keys and
// values as they were.
bool llama_v2_eval_internal(llama_v2_context & lctx, const llama_v2_token * tokens, const int n_tokens,
                            const int n_past, const int n_threads) {
    const int64_t t_start_us = ggml_v2_time_us();
    const int N = n_tokens;
    const auto & model = lctx.model;
    const auto & hparams = model.hparams;
    const auto & kv_self = model.kv_self;
    LLAMA_V2_ASSERT(!!kv_self.ctx);

    const int n_embd = (int) hparams.n_embd;
    const int n_layer = (int) hparams.n_layer;
    const int n_ctx = (int) hparams.n_ctx;
    const int n_head = (int) hparams.n_head;
    const int n_vocab = (int) hparams.n_vocab;
    // The rotation covers the whole width of a head: 4096 / 32 = 128.
    const int n_rot = (int) (hparams.n_embd / hparams.n_head);

    // Calls the cache views cannot serve, or ids outside the embedding table, are refused.
    if (N < 1 || n_past < 0 || (int64_t) n_past + N > n_ctx || tokens == nullptr) {
        return false;
    }
    // The ids index the rows of the embedding table directly, so each is checked before any graph
    // is built.
    for (int i = 0; i < N; i++) {
        if (tokens[i] < 0 || tokens[i] >= n_vocab) {
            return false;
        }
    }

    auto & buf_compute = lctx.buf_compute;
    // The pool is the context's own compute buffer, reused by each pass. Tensors of one pass are
    // gone in the next, which is why the results are copied out, and one context cannot run two
    // passes at a time.
    struct ggml_v2_init_params params = {buf_compute.size, buf_compute.addr, false};
    ggml_v2_context * ctx0 = ggml_v2_init(params);
    if (!ctx0) {
        return false;
    }
    ctx0_guard guard{ctx0};
    std::unique_ptr<ggml_v2_cgraph> gf(new ggml_v2_cgraph());
    // Batches of 32 or more tokens run the graph on one thread when BLAS works on the CPU; shorter
    // ones, GPU BLAS and builds without BLAS use n_threads.
    gf->n_threads = N >= 32 && ggml_v2_cpu_has_blas() && !ggml_v2_cpu_has_gpublas() ? 1 : n_threads;

    // Chooses where the data of the following tensors goes: scratch buffer i from its beginning,
    // or ctx0's pool for a negative i. Going back to a buffer reuses its memory, so a result must
    // have had its last reader before its buffer is filled again.
    auto use_scratch = [&](int i) {
        if (i < 0) {
            ggml_v2_set_scratch(ctx0, {0, 0, nullptr});
        } else {
            ggml_v2_set_scratch(ctx0, {0, lctx.buf_scratch[i].size, lctx.buf_scratch[i].addr});
        }
    };

    ggml_v2_tensor * embeddings = nullptr;
    try {
        ggml_v2_tensor * embd = need(ggml_v2_new_tensor_1d(ctx0, GGML_V2_TYPE_I32, N));
        ggml_v2_set_name(embd, "embd");
        memcpy(embd->data, tokens, N * ggml_v2_element_size(embd));
        ggml_v2_tensor * inpL = need(ggml_v2_get_rows(ctx0, model.tok_embeddings, embd));

        for (int il = 0; il < n_layer; ++il) {
            const auto & layer = model.layers[il];
            // Kept for the residual addition after the attention. From the second layer on it lies
            // in scratch buffer 1, which the attention, working in buffer 0, does not overwrite.
            ggml_v2_tensor * inpSA = inpL;
            use_scratch(0);

            ggml_v2_tensor * cur = need(ggml_v2_rms_norm(ctx0, inpL));
            // The norm's weights are one vector of n_embd values, repeated over the N tokens.
            cur = need(ggml_v2_mul(ctx0, cur, need(ggml_v2_repeat(ctx0, layer.attention_norm, cur))));

            // self-attention
            ggml_v2_tensor * Qcur = need(ggml_v2_rope_inplace(
                ctx0, need(ggml_v2_reshape_3d(ctx0, need(ggml_v2_mul_mat(ctx0, layer.wq, cur)), n_embd / n_head, n_head, N)),
                n_past, n_rot, 0));
            ggml_v2_set_name(Qcur, "Qcur");
            ggml_v2_tensor * Kcur = need(ggml_v2_rope_inplace(
                ctx0, need(ggml_v2_reshape_3d(ctx0, need(ggml_v2_mul_mat(ctx0, layer.wk, cur)), n_embd / n_head, n_head, N)),
                n_past, n_rot, 0));
            ggml_v2_set_name(Kcur, "Kcur");
            {
                // Values are cached transposed, the positions of one component side by side, so
                // that the product with the attention weights below can read them from a plain
                // view.
                ggml_v2_tensor * Vcur = need(ggml_v2_transpose(
                    ctx0, need(ggml_v2_reshape_2d(ctx0, need(ggml_v2_mul_mat(ctx0, layer.wv, cur)), n_embd, N))));
                // Keys lie position after position, n_embd values each. With n_embd 4096, n_ctx
                // 512, layer 1 and n_past 10 the view starts at element 4096 * (512 + 10) =
                // 2138112.
                ggml_v2_tensor * k = need(ggml_v2_view_1d(
                    ctx0, kv_self.k, (int64_t) N * n_embd,
                    ggml_v2_element_size(kv_self.k) * (size_t) n_embd * ((size_t) il * n_ctx + n_past)));
                // In the transposed layout a row holds n_ctx positions of one component, so n_past
                // moves the start by single elements: with the same numbers, 512 * 4096 + 10 =
                // 2097162.
                ggml_v2_tensor * v = need(ggml_v2_view_2d(
                    ctx0, kv_self.v, N, n_embd, (size_t) n_ctx * ggml_v2_element_size(kv_self.v),
                    ((size_t) il * n_ctx * ggml_v2_element_size(kv_self.v) * n_embd) +
                        (size_t) n_past * ggml_v2_element_size(kv_self.v)));
                // The cache is written before the attention below reads it.
                ggml_v2_build_forward_expand(gf.get(), need(ggml_v2_cpy(ctx0, Kcur, k)));
                // Both copies are put into the graph by hand. The attention reads the cache
                // through views of its own, so nothing else would pull the copies in.
                ggml_v2_build_forward_expand(gf.get(), need(ggml_v2_cpy(ctx0, Vcur, v)));
            }

            ggml_v2_tensor * Q = need(ggml_v2_permute(ctx0, Qcur, 0, 2, 1, 3));
            ggml_v2_set_name(Q, "Q");
            // Spans the layer's cache from position 0 to n_past + N, the keys of this batch
            // included, then puts the heads outermost as in Q.
            ggml_v2_tensor * K = need(ggml_v2_permute(
                ctx0,
                need(ggml_v2_reshape_3d(
                    ctx0,
                    need(ggml_v2_view_1d(ctx0, kv_self.k, (int64_t) (n_past + N) * n_embd,
                                         (size_t) il * n_ctx * ggml_v2_element_size(kv_self.k) * n_embd)),
                    n_embd / n_head, n_head, n_past + N)),
                0, 2, 1, 3));
            ggml_v2_set_name(K, "K");
            ggml_v2_tensor * KQ = need(ggml_v2_mul_mat(ctx0, K, Q));
            ggml_v2_set_name(KQ, "KQ");
            ggml_v2_tensor * KQ_scale = need(ggml_v2_new_f32(ctx0, 1.0f / sqrtf((float) n_embd / (float) n_head)));
            ggml_v2_set_name(KQ_scale, "1/sqrt(n_embd/n_head)");
            ggml_v2_tensor * KQ_scaled = need(ggml_v2_scale_inplace(ctx0, KQ, KQ_scale));
            ggml_v2_set_name(KQ_scaled, "KQ_scaled");
            // Hides later positions: with n_past 10 the batch's first token sees positions 0 to
            // 10, the second 0 to 11.
            ggml_v2_tensor * KQ_masked = need(ggml_v2_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past));
            ggml_v2_set_name(KQ_masked, "KQ_masked");
            ggml_v2_tensor * KQ_soft_max = need(ggml_v2_soft_max_inplace(ctx0, KQ_masked));
            ggml_v2_set_name(KQ_soft_max, "KQ_soft_max");

            // The strides use n_ctx although only n_past + N positions are read, because rows lie
            // that far apart in the cache.
            const size_t v_elt = ggml_v2_element_size(kv_self.v);
            ggml_v2_tensor * V = need(ggml_v2_view_3d(ctx0, kv_self.v, n_past + N, n_embd / n_head, n_head,
                                                      (size_t) n_ctx * v_elt, (size_t) n_ctx * v_elt * (n_embd / n_head),
                                                      (size_t) il * n_ctx * v_elt * n_embd));
            ggml_v2_set_name(V, "V");
            ggml_v2_tensor * KQV = need(ggml_v2_mul_mat(ctx0, V, KQ_soft_max));
            ggml_v2_set_name(KQV, "KQV");
            ggml_v2_tensor * KQV_merged = need(ggml_v2_permute(ctx0, KQV, 0, 2, 1, 3));
            ggml_v2_set_name(KQV_merged, "KQV_merged");
            // The permuted tensor is not contiguous; the copy lays the heads of each token side by
            // side as one row of n_embd values for the output matrix.
            cur = need(ggml_v2_cpy(ctx0, KQV_merged, need(ggml_v2_new_tensor_2d(ctx0, GGML_V2_TYPE_F32, n_embd, N))));
            ggml_v2_set_name(cur, "KQV_merged_contiguous");
            cur = need(ggml_v2_mul_mat(ctx0, layer.wo, cur));

            // The attention's result stays in buffer 0 until the next layer starts there, while
            // this layer's output goes to buffer 1 and outlives that switch.
            use_scratch(1);
            ggml_v2_tensor * inpFF = need(ggml_v2_add(ctx0, cur, inpSA));

            // feed-forward
            cur = need(ggml_v2_rms_norm(ctx0, inpFF));
            cur = need(ggml_v2_mul(ctx0, cur, need(ggml_v2_repeat(ctx0, layer.ffn_norm, cur))));
            // Computed before cur is replaced: both w3 and w1 work on the same normalised input,
            // and their product goes through w2.
            ggml_v2_tensor * tmp = need(ggml_v2_mul_mat(ctx0, layer.w3, cur));
            cur = need(ggml_v2_mul_mat(ctx0, layer.w1, cur));
            cur = need(ggml_v2_silu(ctx0, cur));
            cur = need(ggml_v2_mul(ctx0, cur, tmp));
            cur = need(ggml_v2_mul_mat(ctx0, layer.w2, cur));
            inpL = need(ggml_v2_add(ctx0, cur, inpFF));
        }

        use_scratch(0);
        inpL = need(ggml_v2_rms_norm(ctx0, inpL));
        inpL = need(ggml_v2_mul(ctx0, inpL, need(ggml_v2_repeat(ctx0, model.norm, inpL))));
        embeddings = inpL;

        // The logits go to the pool, so the embeddings in buffer 0 are still intact when they are
        // copied after the computation.
        use_scratch(-1);
        inpL = need(ggml_v2_mul_mat(ctx0, model.output, inpL));

        ggml_v2_build_forward_expand(gf.get(), inpL);
        ggml_v2_graph_compute(ctx0, gf.get());

        // Set, not added to: evaluating from a smaller n_past drops the positions behind the new
        // batch.
        lctx.model.kv_self.n = n_past + N;
        {
            auto & logits_out = lctx.logits;
            const float * src = (const float *) ggml_v2_get_data(inpL);
            if (lctx.logits_all) {
                logits_out.resize((size_t) n_vocab * N);
                memcpy(logits_out.data(), src, sizeof(float) * (size_t) n_vocab * N);
            } else {
                logits_out.resize(n_vocab);
                // Only the last token's row is kept: for N = 4 it starts at 3 * n_vocab.
                memcpy(logits_out.data(), src + (size_t) n_vocab * (N - 1), sizeof(float) * n_vocab);
            }
        }
        // The size acts as the switch; an empty array stays empty. The row taken is the last
        // token's, after the final norm.
        if (!lctx.embedding.empty()) {
            auto & embedding_out = lctx.embedding;
            embedding_out.resize(n_embd);
            memcpy(embedding_out.data(), (const float *) ggml_v2_get_data(embeddings) + (size_t) n_embd * (N - 1),
                   sizeof(float) * n_embd);
        }
    } catch (const no_tensor &) {
        return false;
    }

    // Single tokens count as evaluation runs, longer batches as prompt tokens: a batch of 8 adds 8
    // to n_p_eval and nothing to n_eval.
    if (N == 1) {
        lctx.t_eval_us += ggml_v2_time_us() - t_start_us;
        lctx.n_eval++;
    } else if (N > 1) {
        lctx.t_p_eval_us += ggml_v2_time_us() - t_start_us;
        lctx.n_p_eval += N;
    }
    return true;
}

}  // namespace

// Returns 0 on success and 1 on failure, and lets no exception reach the caller. A null context is
// refused before it is dereferenced, since the && stops there.
int llama_v2_eval(struct llama_v2_context * ctx, const llama_v2_token * tokens, int n_tokens, int n_past,
                  int n_threads) {
    bool ok = false;
    try {
        ok = ctx != nullptr && llama_v2_eval_internal(*ctx, tokens, n_tokens, n_past, n_threads);
    } catch (...) {
        // Growing the output arrays can fail; the caller sees a failed evaluation.
        ok = false;
    }
    if (!ok) {
        fprintf(stderr, "%s: failed to eval\n", "llama_v2_eval");
        return 1;
    }
    // The first evaluation finishes the load: its time counts as loading.
    if (!ctx->has_evaluated_once) {
        ctx->t_load_us = ggml_v2_time_us() - ctx->t_start_us;
        ctx->has_evaluated_once = true;
    }
    return 0;
}
