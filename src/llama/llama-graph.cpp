// The graph framework: input filling, naming, and the sub-graphs every builder shares.
#define GGML_ASSERT_FILE "llama"
#include "llama/llama-graph.h"

#include <cmath>
#include <cstring>

#include "ggml-alloc.h"
#include "ggml/masked_scores.h"

// Turns a batch into a ggml compute graph for the model's architecture, and fills the input
// tensors that the graph reads. The free functions build shared pieces such as norm, feed-forward,
// cache write and attention, and llm_build_context wraps them with the sizes, cache position and
// rope settings of one build. Within a layer, keys and values are copied into the cache before
// attention reads them back through views. llama_set_output_rows has to run first, because
// building, input filling and reuse read the rows it picks. llama_graph_keep and
// llama_graph_reuse_for let a later batch of the same shape run the last graph again.
struct ggml_tensor * llm_graph_input_embd(struct ggml_context * ctx, const llama_hparams & hparams,
                                          const llama_batch & batch, struct ggml_tensor * tok_embd,
                                          struct ggml_tensor * inp_tokens, struct ggml_tensor * inp_embd,
                                          const llm_graph_cb & cb) {
    const int64_t n_embd = hparams.n_embd;
    if (batch.token) {
        // The view takes the first n_tokens entries, so one input tensor serves batches of
        // different sizes.
        struct ggml_tensor * inp_tokens_v = ggml_view_1d(ctx, inp_tokens, batch.n_tokens, 0);
        cb(inp_tokens, "inp_tokens", -1);
        return ggml_get_rows(ctx, tok_embd, inp_tokens_v);
    }
    return ggml_view_2d(ctx, inp_embd, n_embd, batch.n_tokens, inp_embd->nb[1], 0);
}

// The normalised tensor is scaled by mw and shifted by mb, and either may be null. The last
// operation is left without a name here, because the caller names the result.
struct ggml_tensor * llm_graph_norm(struct ggml_context * ctx, struct ggml_tensor * cur, const llama_hparams & hparams,
                                    struct ggml_tensor * mw, struct ggml_tensor * mb, llm_norm_kind type,
                                    const llm_graph_cb & cb, int il) {
    switch (type) {
        case NORM_MEAN_VAR: cur = ggml_norm(ctx, cur, hparams.f_norm_eps); break;
        case NORM_RMS: cur = ggml_rms_norm(ctx, cur, hparams.f_norm_rms_eps); break;
    }
    // A step is named here only if another follows it. With mw alone, the bare norm becomes "norm"
    // and the product is returned unnamed. With both, the product also gets "norm_w" and the sum
    // is left to the caller.
    if (mw || mb) cb(cur, "norm", il);
    if (mw) {
        cur = ggml_mul(ctx, cur, mw);
        if (mb) cb(cur, "norm_w", il);
    }
    if (mb) cur = ggml_add(ctx, cur, mb);
    return cur;
}

// Expands with up, applies the activation and projects back with down. Without a gate, the
// activation works on the up product directly. As in llm_graph_norm, the final node is returned
// unnamed.
struct ggml_tensor * llm_graph_ffn(struct ggml_context * ctx, struct ggml_tensor * cur, struct ggml_tensor * up,
                                   struct ggml_tensor * up_b, struct ggml_tensor * gate, struct ggml_tensor * down,
                                   struct ggml_tensor * down_b, struct ggml_tensor * act_scales, llm_ffn_act type_op,
                                   llm_ffn_gating type_gate, const llm_graph_cb & cb, int il) {
    struct ggml_tensor * tmp = ggml_mul_mat(ctx, up, cur);
    cb(tmp, "ffn_up", il);
    if (up_b) {
        tmp = ggml_add(ctx, tmp, up_b);
        cb(tmp, "ffn_up_b", il);
    }
    if (gate) {
        // A sequential gate multiplies the up product, chaining the two matrices. A parallel gate
        // multiplies the original input, and its activated result is later multiplied element by
        // element with the up product kept in tmp.
        cur = type_gate == FFN_GATE_SEQUENTIAL ? ggml_mul_mat(ctx, gate, tmp) : ggml_mul_mat(ctx, gate, cur);
        cb(cur, "ffn_gate", il);
    } else {
        cur = tmp;
    }
    switch (type_op) {
        case FFN_ACT_SILU:
            cur = ggml_silu(ctx, cur);
            cb(cur, "ffn_silu", il);
            break;
        case FFN_ACT_GELU:
            cur = ggml_gelu(ctx, cur);
            cb(cur, "ffn_gelu", il);
            // The optional scales divide the activated values element by element. This branch
            // alone looks at them, so passing act_scales with another activation has no effect.
            if (act_scales != nullptr) {
                cur = ggml_div(ctx, cur, act_scales);
                cb(cur, "ffn_act", il);
            }
            break;
        case FFN_ACT_RELU:
            cur = ggml_relu(ctx, cur);
            cb(cur, "ffn_relu", il);
            break;
        case FFN_ACT_RELU_SQR:
            cur = ggml_relu(ctx, cur);
            cb(cur, "ffn_relu", il);
            cur = ggml_sqr(ctx, cur);
            cb(cur, "ffn_sqr(relu)", il);
            break;
    }
    if (type_gate == FFN_GATE_PARALLEL) {
        // The up product as the first operand puts it next to the gate product in the graph
        // (operands are visited in order), so the two products over one input share a round.
        // The product of two floats does not depend on their order.
        cur = ggml_mul(ctx, tmp, cur);
        cb(cur, "ffn_gate_par", il);
    }
    cur = ggml_mul_mat(ctx, down, cur);
    if (down_b) {
        cb(cur, "ffn_down", il);
        cur = ggml_add(ctx, cur, down_b);
    }
    return cur;
}

// Stores the batch's keys and values in cells kv_head to kv_head + n_tokens - 1 of layer il. Keys
// lie cell by cell, one row of n_embd_k_gqa per cell. Values lie transposed, one row of n_ctx
// cells per value component, so attention can multiply along the cells without transposing them on
// every read.
void llm_graph_kv_write(struct ggml_context * ctx, const llama_hparams & hparams, const llama_kv_cache & kv,
                        struct ggml_cgraph * graph, struct ggml_tensor * k_cur, struct ggml_tensor * v_cur,
                        int64_t n_ctx, int32_t n_tokens, int32_t kv_head, const llm_graph_cb & cb, int64_t il) {
    const int64_t n_embd_k_gqa = hparams.n_embd_head_k * hparams.n_head_kv;
    const int64_t n_embd_v_gqa = hparams.n_embd_head_v * hparams.n_head_kv;

    struct ggml_tensor * v_cur_t = ggml_transpose(ctx, ggml_reshape_2d(ctx, v_cur, n_embd_v_gqa, n_tokens));
    cb(v_cur_t, "v_cur_t", int(il));

    // The offset skips kv_head whole rows. With 4096 f16 elements per row and kv_head 10, a row is
    // 8192 bytes and the view starts at byte 81920.
    struct ggml_tensor * k_cache_view =
        ggml_view_1d(ctx, kv.k_l[size_t(il)], n_tokens * n_embd_k_gqa,
                     ggml_row_size(kv.k_l[size_t(il)]->type, n_embd_k_gqa) * size_t(kv_head));
    cb(k_cache_view, "k_cache_view", int(il));

    // In the transposed layout a cell is one element further along each row, so the offset is
    // kv_head elements and the stride is n_ctx elements. With f16, n_ctx 512 and kv_head 10, rows
    // are 1024 bytes apart and the view starts at byte 20. This needs a value type whose elements
    // can be addressed one by one.
    struct ggml_tensor * v_cache_view =
        ggml_view_2d(ctx, kv.v_l[size_t(il)], n_tokens, n_embd_v_gqa,
                     size_t(n_ctx) * ggml_element_size(kv.v_l[size_t(il)]),
                     size_t(kv_head) * ggml_element_size(kv.v_l[size_t(il)]));
    cb(v_cache_view, "v_cache_view", int(il));

    // The copies go into the graph at once because nothing later takes them as an operand.
    // Attention reads the cache through its own views, so only the order of nodes makes it see the
    // new cells.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, k_cur, k_cache_view));
    ggml_build_forward_expand(graph, ggml_cpy(ctx, v_cur_t, v_cache_view));
}

// Computes the softmax of q times k over the first n_kv cells, applies those weights to the
// values, joins the heads and projects with wo. It reads keys and values from the cache, not from
// the batch, so llm_graph_kv_write must already have added its copies to the graph.
struct ggml_tensor * llm_graph_attn_core(struct ggml_context * ctx, const llama_model & model,
                                         const llama_hparams & hparams, const llama_kv_cache & kv,
                                         struct ggml_cgraph * graph, struct ggml_tensor * wo,
                                         struct ggml_tensor * wo_b, struct ggml_tensor * q_cur,
                                         struct ggml_tensor * kq_mask, int64_t n_ctx, int32_t n_tokens,
                                         int32_t n_kv, float max_alibi_bias, float kq_scale,
                                         const llm_graph_cb & cb, int il, bool merge_as_view) {
    const int64_t n_head = hparams.n_head;
    const int64_t n_head_kv = hparams.n_head_kv;
    const int64_t n_embd_head_k = hparams.n_embd_head_k;
    const int64_t n_embd_k_gqa = hparams.n_embd_head_k * hparams.n_head_kv;
    const int64_t n_embd_head_v = hparams.n_embd_head_v;

    // Swaps heads and tokens, giving head size by tokens by heads, so that the product runs
    // separately for each head.
    struct ggml_tensor * q = ggml_permute(ctx, q_cur, 0, 2, 1, 3);
    cb(q, "q", il);

    struct ggml_tensor * k =
        ggml_view_3d(ctx, kv.k_l[size_t(il)], n_embd_head_k, n_kv, n_head_kv,
                     ggml_row_size(kv.k_l[size_t(il)]->type, n_embd_k_gqa),
                     ggml_row_size(kv.k_l[size_t(il)]->type, n_embd_head_k), 0);
    cb(k, "k", il);

    // The result is n_kv by n_tokens by n_head. If there are fewer key heads than query heads,
    // ggml repeats them across the product: with 32 query heads and 8 key heads, each key head
    // serves 4. n_head must therefore be a multiple of n_head_kv.
    struct ggml_tensor * kq = ggml_mul_mat(ctx, k, q);
    cb(kq, "kq", il);
    // This architecture has its attention product computed in 32-bit floats instead of the default
    // precision for the operand types.
    if (model.arch == LLM_ARCH_PHI2) ggml_mul_mat_set_prec(kq, GGML_PREC_F32);

    // The position bias has to go in between scaling and softmax, so the steps are spelled out
    // here. Scaling comes first, which keeps the bias itself unscaled. The other branch leaves
    // scale and mask to the combined softmax node.
    if (max_alibi_bias > 0.0f) {
        kq = ggml_scale(ctx, kq, kq_scale);
        cb(kq, "kq_scaled", il);
        kq = ggml_alibi(ctx, kq, /*n_past*/ 0, int(n_head), max_alibi_bias);
        cb(kq, "kq_scaled_alibi", il);
        kq = ggml_add(ctx, kq, kq_mask);
        cb(kq, "kq_masked", il);
        kq = ggml_soft_max(ctx, kq);
        cb(kq, "kq_soft_max", il);
    } else {
        // Nobody reads the scores but the soft-max (no device, no eval callback): the blocks the
        // causal mask hides need not be computed.
        if (merge_as_view && n_tokens > 1) ggml_mul_mat_skip_masked(kq, kq_mask, kq_scale);
        kq = ggml_soft_max_ext(ctx, kq, kq_mask, kq_scale);
        cb(kq, "kq_soft_max_ext", il);
    }

    // A row of the view is n_kv cells wide, but the stride is still the full n_ctx, since that is
    // how llm_graph_kv_write laid the values out. Using n_kv as the stride would read the wrong
    // components whenever the cache is partly filled.
    struct ggml_tensor * v =
        ggml_view_3d(ctx, kv.v_l[size_t(il)], n_kv, n_embd_head_v, n_head_kv,
                     ggml_element_size(kv.v_l[size_t(il)]) * size_t(n_ctx),
                     ggml_element_size(kv.v_l[size_t(il)]) * size_t(n_ctx) * size_t(n_embd_head_v), 0);
    cb(v, "v", il);

    struct ggml_tensor * kqv = ggml_mul_mat(ctx, v, kq);
    cb(kqv, "kqv", il);

    struct ggml_tensor * cur;
    if (merge_as_view && n_tokens == 1 && ggml_is_contiguous(kqv) && ggml_nelements(kqv) == n_embd_head_k * n_head) {
        // One token: the heads already lie one after another, so the merged row is kqv itself
        // and the copy can go (where the caller has no device to hand the row to and nobody
        // watches the nodes).
        cur = ggml_reshape_2d(ctx, kqv, n_embd_head_k * n_head, 1);
    } else {
        // The product holds each head's tokens together. The permute puts the heads of one token
        // side by side, and the copy makes them contiguous so they can be joined into one row per
        // token.
        struct ggml_tensor * kqv_merged = ggml_permute(ctx, kqv, 0, 2, 1, 3);
        cb(kqv_merged, "kqv_merged", il);
        cur = ggml_cont_2d(ctx, kqv_merged, n_embd_head_k * n_head, n_tokens);
    }
    cb(cur, "kqv_merged_cont", il);
    // Everything up to the joined heads enters the graph before the output projection is created.
    ggml_build_forward_expand(graph, cur);

    cur = ggml_mul_mat(ctx, wo, cur);
    if (wo_b) {
        cb(cur, "kqv_wo", il);
        cur = ggml_add(ctx, cur, wo_b);
    }
    return cur;
}

struct ggml_tensor * llm_graph_attention(struct ggml_context * ctx, const llama_model & model,
                                         const llama_hparams & hparams, const llama_kv_cache & kv,
                                         struct ggml_cgraph * graph, struct ggml_tensor * wo,
                                         struct ggml_tensor * wo_b, struct ggml_tensor * k_cur,
                                         struct ggml_tensor * v_cur, struct ggml_tensor * q_cur,
                                         struct ggml_tensor * kq_mask, int64_t n_ctx, int32_t n_tokens,
                                         int32_t kv_head, int32_t n_kv, float max_alibi_bias, float kq_scale,
                                         const llm_graph_cb & cb, int il, bool merge_as_view) {
    // The three projections enter the graph together, before the cache writes.
    ggml_build_forward_expand(graph, q_cur);
    // Expanding a tensor that is already in the graph adds nothing, so callers may have expanded
    // the projections beforehand.
    ggml_build_forward_expand(graph, k_cur);
    ggml_build_forward_expand(graph, v_cur);
    // This must stay ahead of llm_graph_attn_core. The cache views there have no graph edge to
    // these copies, so with the order reversed attention would read the cells' old contents.
    llm_graph_kv_write(ctx, hparams, kv, graph, k_cur, v_cur, n_ctx, n_tokens, kv_head, cb, il);
    struct ggml_tensor * cur = llm_graph_attn_core(ctx, model, hparams, kv, graph, wo, wo_b, q_cur, kq_mask, n_ctx,
                                                   n_tokens, n_kv, max_alibi_bias, kq_scale, cb, il, merge_as_view);
    cb(cur, "kqv_out", il);
    return cur;
}

// Rotates the stored keys of every layer by the per-cell amounts in K_shift, so cells whose
// position changed need not be evaluated again. Values are left alone, since rope is applied to
// keys and queries. The nodes are added to the graph immediately and so run before any attention
// built afterwards.
void llm_graph_k_shift(struct ggml_context * ctx, const llama_hparams & hparams, const llama_cparams & cparams,
                       const llama_kv_cache & kv, struct ggml_cgraph * graph, struct ggml_tensor * K_shift,
                       llm_rope_kind type, int64_t n_ctx, float freq_base, float freq_scale,
                       const llm_graph_cb & cb) {
    const int64_t n_layer = hparams.n_layer;
    const int64_t n_head_kv = hparams.n_head_kv;
    const int64_t n_embd_head_k = hparams.n_embd_head_k;
    const int64_t n_embd_k_gqa = n_embd_head_k * n_head_kv;
    const int32_t n_rot = int32_t(hparams.n_rot);
    const int32_t n_orig_ctx = int32_t(cparams.n_yarn_orig_ctx);
    for (int il = 0; il < n_layer; ++il) {
        // The view covers all n_ctx cells, not just the used ones, because K_shift supplies one
        // amount per cell of the whole cache.
        struct ggml_tensor * view = ggml_view_3d(ctx, kv.k_l[size_t(il)], n_embd_head_k, n_head_kv, n_ctx,
                                                 ggml_row_size(kv.k_l[size_t(il)]->type, n_embd_head_k),
                                                 ggml_row_size(kv.k_l[size_t(il)]->type, n_embd_k_gqa), 0);
        // The rotation works on floats: a block-quantized cache is rotated in an f32 copy that is
        // quantized back into the cells.
        const bool quantized = ggml_is_quantized(view->type);
        struct ggml_tensor * src = quantized ? ggml_cast(ctx, view, GGML_TYPE_F32) : view;
        // Without quantization src is the cache view itself, so the in-place rotation already
        // updates the cells and no copy back is needed.
        struct ggml_tensor * tmp = ggml_rope_custom_inplace(ctx, src, K_shift, n_rot, int(type), 0, n_orig_ctx,
                                                            freq_base, freq_scale, cparams.yarn_ext_factor,
                                                            cparams.yarn_attn_factor, cparams.yarn_beta_fast,
                                                            cparams.yarn_beta_slow);
        if (quantized) tmp = ggml_cpy(ctx, tmp, view);
        cb(tmp, "K_shifted", il);
        ggml_build_forward_expand(graph, tmp);
    }
}

// Copies the sizes and settings the builders use into short names. For a worst-case build the
// cache is taken as full and the batch as sitting at its end: n_ctx 512 with 32 tokens gives n_kv
// 512 and kv_head 480. The shift is switched on as well, so that the measured graph includes its
// nodes.
llm_build_context::llm_build_context(llama_context & lctx, const llama_batch & batch, const llm_graph_cb & cb,
                                     bool worst_case)
    : model(lctx.model),
      lctx(lctx),
      hparams(model.hparams),
      cparams(lctx.cparams),
      batch(batch),
      kv_self(lctx.kv_self),
      n_embd(hparams.n_embd),
      n_layer(hparams.n_layer),
      n_ctx(cparams.n_ctx),
      n_head(hparams.n_head),
      n_head_kv(hparams.n_head_kv),
      n_embd_head_k(hparams.n_embd_head_k),
      n_embd_k_gqa(int64_t(hparams.n_embd_head_k) * hparams.n_head_kv),
      n_embd_head_v(hparams.n_embd_head_v),
      n_embd_v_gqa(int64_t(hparams.n_embd_head_v) * hparams.n_head_kv),
      n_expert(hparams.n_expert),
      n_expert_used(hparams.n_expert_used),
      freq_base(cparams.rope_freq_base),
      freq_scale(cparams.rope_freq_scale),
      ext_factor(cparams.yarn_ext_factor),
      attn_factor(cparams.yarn_attn_factor),
      beta_fast(cparams.yarn_beta_fast),
      beta_slow(cparams.yarn_beta_slow),
      norm_eps(hparams.f_norm_eps),
      norm_rms_eps(hparams.f_norm_rms_eps),
      n_tokens(batch.n_tokens),
      n_kv(worst_case ? int32_t(cparams.n_ctx) : int32_t(lctx.kv_self.n)),
      kv_head(worst_case ? int32_t(cparams.n_ctx) - batch.n_tokens : int32_t(lctx.kv_self.head)),
      n_orig_ctx(int32_t(cparams.n_yarn_orig_ctx)),
      do_rope_shift(worst_case || lctx.kv_self.has_shift),
      worst_case(worst_case),
      cb(cb),
      buf_compute_meta(lctx.buf_compute_meta) {}

void llm_build_context::init() {
    // With no_alloc the context holds only tensor and graph records, placed in a buffer owned by
    // lctx. Tensor data gets its memory elsewhere.
    struct ggml_init_params params = {
        /*.mem_size   =*/buf_compute_meta.size(),
        /*.mem_buffer =*/buf_compute_meta.data(),
        /*.no_alloc   =*/true,
    };
    ctx0 = ggml_init(params);
}

// Frees the context but not the records, since the buffer was handed to ggml_init from outside. A
// graph built here therefore stays usable after release. Clearing the pointer makes a second call
// harmless.
void llm_build_context::release() {
    if (ctx0) {
        ggml_free(ctx0);
        ctx0 = nullptr;
    }
}

struct ggml_tensor * llm_build_context::inp_pos() {
    struct ggml_tensor * pos = ggml_view_1d(ctx0, lctx.inp_pos, n_tokens, 0);
    cb(pos, "inp_pos", -1);
    return pos;
}

// The rows are packed n_kv floats apart, not n_ctx. llama_set_inputs writes the mask with the same
// spacing, so the two must agree on n_kv.
struct ggml_tensor * llm_build_context::kq_mask() {
    struct ggml_tensor * mask = ggml_view_2d(ctx0, lctx.inp_KQ_mask, n_kv, n_tokens, size_t(n_kv) * sizeof(float), 0);
    cb(mask, "KQ_mask", -1);
    return mask;
}

// Call this once the graph exists, before rope and before the first attention. It records the rope
// kind that rope checks for, and puts any pending key shift at the front, so the layers read keys
// that are already shifted.
void llm_build_context::use_rope(struct ggml_cgraph * gf, llm_rope_kind kind) {
    rope_kind = kind;
    rope_stated = true;
    if (do_rope_shift) {
        llm_graph_k_shift(ctx0, hparams, cparams, kv_self, gf, lctx.inp_K_shift, kind, n_ctx, freq_base, freq_scale,
                          cb);
    }
}

struct ggml_tensor * llm_build_context::rope(struct ggml_tensor * x, struct ggml_tensor * pos, int n_dims) {
    GGML_ASSERT(rope_stated);
    return ggml_rope_custom(ctx0, x, pos, n_dims, int(rope_kind), 0, n_orig_ctx, freq_base, freq_scale, ext_factor,
                            attn_factor, beta_fast, beta_slow);
}

// Splits each token's row into heads before rotating, because rope takes positions along the third
// dimension, one per token. head_dim times n_heads has to equal the row length of x.
struct ggml_tensor * llm_build_context::rope_heads(struct ggml_tensor * x, int64_t head_dim, int64_t n_heads,
                                                  struct ggml_tensor * pos, int n_dims, const char * name, int il) {
    struct ggml_tensor * cur = rope(ggml_reshape_3d(ctx0, x, head_dim, n_heads, n_tokens), pos, n_dims);
    cb(cur, name, il);
    return cur;
}

struct ggml_cgraph * llm_build_context::new_graph() {
    // Every architecture gets the same node budget: the metadata buffer is sized for it, and a
    // deep model must not run out of nodes.
    return ggml_new_graph_custom(ctx0, 8192, false);
}

struct ggml_tensor * llm_build_context::input_embd() {
    struct ggml_tensor * inpL = llm_graph_input_embd(ctx0, hparams, batch, model.tok_embd, lctx.inp_tokens,
                                                     lctx.inp_embd, cb);
    cb(inpL, "inp_embd", -1);
    return inpL;
}

struct ggml_tensor * llm_build_context::norm(struct ggml_tensor * cur, struct ggml_tensor * w, struct ggml_tensor * b,
                                             llm_norm_kind kind, const char * name, int il) {
    cur = llm_graph_norm(ctx0, cur, hparams, w, b, kind, cb, il);
    cb(cur, name, il);
    return cur;
}

// Multiplies by w and adds b if there is one. Without name_b both nodes get the same name: for
// "Qcur" in layer 3, product and sum are both called "Qcur-3".
struct ggml_tensor * llm_build_context::proj(struct ggml_tensor * w, struct ggml_tensor * b, struct ggml_tensor * cur,
                                             const char * name, int il, const char * name_b) {
    cur = ggml_mul_mat(ctx0, w, cur);
    cb(cur, name, il);
    if (b) {
        cur = ggml_add(ctx0, cur, b);
        cb(cur, name_b ? name_b : name, il);
    }
    return cur;
}

llm_build_context::llm_qkv llm_build_context::qkv_proj(struct ggml_cgraph * gf, const llama_layer & layer,
                                                       struct ggml_tensor * cur, int il) {
    llm_qkv r;
    r.q = proj(layer.wq, layer.bq, cur, "Qcur", il);
    r.k = proj(layer.wk, layer.bk, cur, "Kcur", il);
    r.v = proj(layer.wv, layer.bv, cur, "Vcur", il);
    // Adding the three results here fixes their order in the graph and keeps the projections
    // together, ahead of whatever the builder derives from them.
    ggml_build_forward_expand(gf, r.q);
    ggml_build_forward_expand(gf, r.k);
    ggml_build_forward_expand(gf, r.v);
    return r;
}

// Whether the layer has a gate tensor decides the form. With one, the gate runs in parallel on the
// input; without one, the sequential setting simply passes the up product on to the activation.
struct ggml_tensor * llm_build_context::ffn(struct ggml_tensor * cur, const llama_layer & layer, llm_ffn_act act,
                                            int il) {
    cur = llm_graph_ffn(ctx0, cur, layer.ffn_up, layer.ffn_up_b, layer.ffn_gate, layer.ffn_down, layer.ffn_down_b,
                        layer.ffn_act, act, layer.ffn_gate ? FFN_GATE_PARALLEL : FFN_GATE_SEQUENTIAL, cb, il);
    cb(cur, "ffn_out", il);
    return cur;
}

// Adds the attention output and its residual, then runs norm and feed-forward on the sum. The
// unnormalised sum is kept in ffn_inp and added back at the end as the second residual.
struct ggml_tensor * llm_build_context::sequential_ffn(struct ggml_tensor * first, struct ggml_tensor * second,
                                                       const llama_layer & layer, llm_norm_kind kind,
                                                       llm_ffn_act act, int il) {
    struct ggml_tensor * ffn_inp = ggml_add(ctx0, first, second);
    cb(ffn_inp, "ffn_inp", il);
    struct ggml_tensor * cur = norm(ffn_inp, layer.ffn_norm, layer.ffn_norm_b, kind, "ffn_norm", il);
    cur = ffn(cur, layer, act, il);
    cur = ggml_add(ctx0, cur, ffn_inp);
    cb(cur, "l_out", il);
    return cur;
}

// For layers whose two branches work side by side: both outputs are summed first, and the layer
// input is added once, where sequential_ffn has a residual around the feed-forward alone.
struct ggml_tensor * llm_build_context::parallel_residual(struct ggml_tensor * first, struct ggml_tensor * second,
                                                          struct ggml_tensor * inpL, int il) {
    struct ggml_tensor * cur = ggml_add(ctx0, first, second);
    cb(cur, "l_out", il);
    cur = ggml_add(ctx0, cur, inpL);
    cb(cur, "l_out", il);
    return cur;
}

// Cuts one combined projection into query, key and value, stored in that order along each row.
// With n_embd, width_k and width_v all 768, a row has 2304 floats, the key starts at byte 3072 and
// the value at byte 6144. Offsets are counted in floats, so cur must be f32.
llm_build_context::llm_qkv llm_build_context::split_qkv(struct ggml_tensor * cur, int64_t width_k, int64_t width_v,
                                                        const char * name_q, const char * name_k,
                                                        const char * name_v, int il) {
    GGML_ASSERT(cur->ne[0] == n_embd + width_k + width_v);
    const size_t es = sizeof(float);
    llm_qkv r;
    // Each slice keeps the stride of the combined row and so has gaps between its rows. ggml_cont
    // packs it, which a later reshape into heads requires.
    r.q = ggml_cont(ctx0, ggml_view_2d(ctx0, cur, n_embd, n_tokens, cur->nb[1], 0));
    r.k = ggml_cont(ctx0, ggml_view_2d(ctx0, cur, width_k, n_tokens, cur->nb[1], es * size_t(n_embd)));
    r.v = ggml_cont(ctx0, ggml_view_2d(ctx0, cur, width_v, n_tokens, cur->nb[1], es * size_t(n_embd + width_k)));
    cb(r.q, name_q, il);
    cb(r.k, name_k, il);
    cb(r.v, name_v, il);
    return r;
}

struct ggml_tensor * llm_build_context::attention(struct ggml_cgraph * gf, const llama_layer & layer,
                                                  struct ggml_tensor * wo_b, struct ggml_tensor * k,
                                                  struct ggml_tensor * v, struct ggml_tensor * q,
                                                  struct ggml_tensor * kq_mask, float max_alibi_bias, float kq_scale,
                                                  int il) {
    // The shortcuts in llm_graph_attn_core leave out or merge nodes, so they are allowed only with
    // a single backend and no evaluation callback that might look at them.
    const bool merge_as_view = lctx.backends.size() == 1 && lctx.cparams.cb_eval == nullptr;
    struct ggml_tensor * cur = llm_graph_attention(ctx0, model, hparams, kv_self, gf, layer.wo, wo_b, k, v, q, kq_mask,
                                                   n_ctx, n_tokens, kv_head, n_kv, max_alibi_bias, kq_scale, cb, il,
                                                   merge_as_view);
    cb(cur, "kqv_out", il);
    return cur;
}

// Keeps just the rows whose logits are wanted. Row r of the result is then batch row out_rows[r],
// so indices into the logits have to be mapped. A worst-case build keeps all rows, so that it
// measures the largest head.
struct ggml_tensor * llm_build_context::output_rows(struct ggml_tensor * cur) {
    if (worst_case || !lctx.out_rows_only) return cur;
    // Each row's norm and logits depend on that row alone, so the rows gathered here give the
    // same bytes as the same rows of the whole batch.
    struct ggml_tensor * ids = ggml_view_1d(ctx0, lctx.inp_out_ids, int64_t(lctx.out_rows.size()), 0);
    cur = ggml_get_rows(ctx0, cur, ids);
    cb(cur, "result_rows", -1);
    return cur;
}

struct ggml_tensor * llm_build_context::output_head(struct ggml_cgraph * gf, struct ggml_tensor * cur,
                                                    llm_norm_kind kind) {
    // Rows are dropped before the norm and the output matrix, which saves that work for tokens
    // nobody asked about. If only the last of 512 tokens is wanted, the matrix multiplies one row
    // instead of 512.
    cur = output_rows(cur);
    cur = norm(cur, model.output_norm, model.output_norm_b, kind, "result_norm", -1);
    cur = ggml_mul_mat(ctx0, model.output, cur);
    cb(cur, "result_output", -1);
    ggml_build_forward_expand(gf, cur);
    return cur;
}

// Picks the batch rows that need logits and decides whether the graph may compute just those.
// Flags in the batch take precedence over logits_all, and with neither the last token is chosen.
void llama_set_output_rows(llama_context & lctx, const llama_batch & batch) {
    const int32_t n_tokens = batch.n_tokens;
    std::vector<int32_t> & rows = lctx.out_rows;
    rows.clear();
    if (batch.logits) {
        // Indices are collected in rising order: flags 0, 1, 0, 1 give rows 1 and 3.
        for (int32_t i = 0; i < n_tokens; ++i) {
            if (batch.logits[i] != 0) rows.push_back(i);
        }
    } else if (lctx.logits_all) {
        for (int32_t i = 0; i < n_tokens; ++i) rows.push_back(i);
    } else {
        rows.push_back(n_tokens - 1);
    }
    // A batch that asks for no row keeps the whole head: the graph still ends in the logits node.
    lctx.out_rows_only = lctx.backends.size() == 1 && lctx.cparams.cb_eval == nullptr && lctx.embedding.empty() &&
                         !rows.empty() && int32_t(rows.size()) < n_tokens;
}

// Writes the batch into the input tensors that belong to lctx. The cache's cells, n and shift
// state must already be set for this batch, since the mask and the shift amounts are derived from
// them.
void llama_set_inputs(llama_context & lctx, const llama_batch & batch) {
    const int64_t n_embd = lctx.model.hparams.n_embd;
    const int64_t n_tokens = batch.n_tokens;
    if (batch.token) {
        ggml_backend_tensor_set(lctx.inp_tokens, batch.token, 0, size_t(n_tokens) * ggml_element_size(lctx.inp_tokens));
    }
    if (batch.embd) {
        ggml_backend_tensor_set(lctx.inp_embd, batch.embd, 0,
                                size_t(n_tokens) * size_t(n_embd) * ggml_element_size(lctx.inp_embd));
    }
    if (batch.pos) {
        ggml_backend_tensor_set(lctx.inp_pos, batch.pos, 0, size_t(n_tokens) * ggml_element_size(lctx.inp_pos));
    }
    {
        const int64_t n_kv = lctx.kv_self.n;
        // The mask is written through a plain pointer, which works only if its buffer is in host
        // memory.
        GGML_ASSERT(ggml_backend_buffer_is_host(lctx.inp_KQ_mask->buffer));
        float * data = static_cast<float *>(lctx.inp_KQ_mask->data);
        for (int64_t j = 0; j < n_tokens; ++j) {
            const llama_pos pos = batch.pos[j];
            // Only the token's first sequence id is used for the mask, even if the batch lists
            // several.
            const llama_seq_id seq_id = batch.seq_id[j][0];
            for (int64_t i = 0; i < n_kv; ++i) {
                const llama_kv_cell & cell = lctx.kv_self.cells[size_t(i)];
                // A token sees cells of its own sequence up to and including its own position. For
                // position 5 in sequence 0, a sequence 0 cell at 5 is visible, one at 6 is hidden,
                // and a cell belonging only to sequence 1 is hidden too.
                const bool visible = cell.has_seq_id(seq_id) && cell.pos <= pos;
                // The mask is added to the scores, so 0 leaves a score unchanged and minus
                // infinity becomes weight 0 in the softmax.
                data[j * n_kv + i] = visible ? 0.0f : -INFINITY;
            }
        }
    }
    if (lctx.out_rows_only) {
        ggml_backend_tensor_set(lctx.inp_out_ids, lctx.out_rows.data(), 0,
                                lctx.out_rows.size() * ggml_element_size(lctx.inp_out_ids));
    }
    if (lctx.kv_self.has_shift) {
        const int64_t n_ctx = lctx.cparams.n_ctx;
        GGML_ASSERT(ggml_backend_buffer_is_host(lctx.inp_K_shift->buffer));
        int32_t * data = static_cast<int32_t *>(lctx.inp_K_shift->data);
        // Each of the n_ctx cells gets an entry, matching the full-cache view in
        // llm_graph_k_shift. A cell that did not move has delta 0, which is a rotation by zero.
        for (int64_t i = 0; i < n_ctx; ++i) data[i] = lctx.kv_self.cells[size_t(i)].delta;
    }
}

// Records what is needed to run this graph again at another cache position. Call it while kv.head,
// kv.n and the output rows still have the values the graph was built with, because offsets are
// stored relative to that head.
void llama_graph_keep(llama_context & lctx, struct ggml_cgraph * graph, const llama_batch & batch) {
    llama_graph_reuse & r = lctx.last_graph;
    // Cleared first, so that the early return below leaves nothing to reuse.
    r.graph = nullptr;
    r.head_views.clear();
    const llama_kv_cache & kv = lctx.kv_self;
    const auto & hp = lctx.model.hparams;
    const size_t head = kv.head;
    // The batch's writes into the cache: copies whose destination is a view of a layer's keys or
    // values. The copy node is itself a view of the same place, so both move.
    for (int i = 0; i < graph->n_nodes; ++i) {
        struct ggml_tensor * node = graph->nodes[i];
        if (node->op != GGML_OP_CPY || node->view_src == nullptr) continue;
        // Bytes by which a write moves when the head advances by one cell: a whole row for keys,
        // one element for the transposed values. Zero means the copy does not target the cache.
        size_t per_cell = 0;
        for (size_t il = 0; il < kv.k_l.size() && per_cell == 0; ++il) {
            if (node->view_src == kv.k_l[il]) {
                per_cell = ggml_row_size(kv.k_l[il]->type, int64_t(hp.n_embd_head_k) * hp.n_head_kv);
            } else if (node->view_src == kv.v_l[il]) {
                per_cell = ggml_element_size(kv.v_l[il]);
            }
        }
        if (per_cell == 0) continue;
        struct ggml_tensor * dst = node->src[1];
        // The offset comparison also protects the unsigned subtraction below, which would wrap if
        // the view began before the head.
        if (dst == nullptr || dst->view_src != node->view_src || dst->view_offs != node->view_offs ||
            node->view_offs < head * per_cell) {
            return;  // not a write laid out as the builders lay it out: keep nothing
        }
        // Stores the offset the view would have at head 0. With 8192 bytes per cell, head 10 and
        // offset 81920, that is 0; at head 11 the view then moves to 90112.
        r.head_views.push_back({node, node->view_offs - head * per_cell, per_cell});
        r.head_views.push_back({dst, dst->view_offs - head * per_cell, per_cell});
    }
    r.graph = graph;
    r.n_tokens = uint32_t(batch.n_tokens);
    r.n_kv = kv.n;
    r.from_embd = batch.embd != nullptr;
    r.n_out_rows = lctx.out_rows_only ? uint32_t(lctx.out_rows.size()) : 0;
}

// Returns the kept graph adjusted to the new batch, or null if a new one must be built. Token
// count, n_kv, input kind and number of output rows are fixed in the graph's tensor shapes, so
// each has to match. A pending shift also forces a build, as that is where the key rotation is
// added.
struct ggml_cgraph * llama_graph_reuse_for(llama_context & lctx, const llama_batch & batch) {
    llama_graph_reuse & r = lctx.last_graph;
    const llama_kv_cache & kv = lctx.kv_self;
    if (r.graph == nullptr || kv.has_shift || r.n_tokens != uint32_t(batch.n_tokens) || r.n_kv != kv.n ||
        r.from_embd != (batch.embd != nullptr) ||
        r.n_out_rows != (lctx.out_rows_only ? uint32_t(lctx.out_rows.size()) : 0)) {
        return nullptr;
    }
    for (const auto & v : r.head_views) {
        // Both offset and data pointer have to change: the pointer was already worked out for the
        // old head, and it is what the computation uses.
        v.t->view_offs = v.offs0 + size_t(kv.head) * v.per_cell;
        v.t->data = static_cast<char *>(v.t->view_src->data) + v.t->view_offs;
    }
    // Shapes match but contents do not, so tokens, positions and mask are written afresh for this
    // batch.
    llama_set_inputs(lctx, batch);
    return r.graph;
}

struct ggml_cgraph * llama_build_graph(llama_context & lctx, const llama_batch & batch) {
    // A measuring allocator only works out how much memory is needed, so the graph is built at its
    // largest and no inputs are filled.
    const bool worst_case = ggml_tallocr_is_measure(lctx.alloc);
    const llm_graph_cb cb = [&](struct ggml_tensor * cur, const char * name, int il) {
        // Layer nodes get the layer number as a suffix, such as "Kcur-3". Nodes outside the layers
        // pass -1 and keep the plain name.
        if (il >= 0) {
            ggml_format_name(cur, "%s-%d", name, il);
        } else {
            ggml_set_name(cur, name);
        }
        // With the cache in host memory, the attention reads of it stay on the CPU.
        if (!lctx.cparams.offload_kqv && strcmp(name, "kqv_merged_cont") == 0) {
            ggml_backend_sched_set_node_backend(lctx.sched, cur, lctx.backend_cpu);
        }
    };

    // The graph is built over the last one's records.
    lctx.last_graph.graph = nullptr;
    llm_build_context llm(lctx, batch, cb, worst_case);
    if (!worst_case) llama_set_inputs(lctx, batch);
    llm.init();

    struct ggml_cgraph * result = nullptr;
    switch (lctx.model.arch) {
        case LLM_ARCH_LLAMA: result = llm.build_llama(); break;
        case LLM_ARCH_BAICHUAN: result = llm.build_baichuan(); break;
        case LLM_ARCH_FALCON: result = llm.build_falcon(); break;
        case LLM_ARCH_STARCODER: result = llm.build_starcoder(); break;
        case LLM_ARCH_GPT2: result = llm.build_gpt2(); break;
        case LLM_ARCH_PERSIMMON: result = llm.build_persimmon(); break;
        case LLM_ARCH_REFACT: result = llm.build_refact(); break;
        case LLM_ARCH_BLOOM: result = llm.build_bloom(); break;
        case LLM_ARCH_MPT: result = llm.build_mpt(); break;
        case LLM_ARCH_STABLELM: result = llm.build_stablelm(); break;
        case LLM_ARCH_QWEN: result = llm.build_qwen(); break;
        case LLM_ARCH_QWEN2: result = llm.build_qwen2(); break;
        case LLM_ARCH_PHI2: result = llm.build_phi2(); break;
        case LLM_ARCH_PLAMO: result = llm.build_plamo(); break;
        case LLM_ARCH_CODESHELL: result = llm.build_codeshell(); break;
        default: GGML_ASSERT(false);
    }
    // The result lives in lctx's metadata buffer, so it outlives the context but is overwritten by
    // the next build.
    llm.release();
    return result;
}
